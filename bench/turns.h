// Contenders that take turns: every one is started, then each round gives
// each one turn, the order moved on by one every round, so that a busy
// moment of this shared machine falls on all of them alike; then all are
// stopped, in their order. Their figures are shown as a median with the
// least and the most beside it, and the median's ratio to each reference.
#pragma once

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

constexpr char NOT_INSTALLED[] = "not installed: skipped";

class contender {
public:
    std::string name;
    std::string column;  // its heading in the ratio columns, when it is a reference
    std::vector<double> figures;
    std::string failure;   // empty while all is well
    bool skipped = false;  // not installed, not a failure

    explicit contender(std::string shown, std::string heading = "")
        : name(std::move(shown)), column(std::move(heading)) {}
    virtual ~contender() = default;
    // Each returns why it failed, or "".
    virtual std::string start() { return ""; }
    virtual std::string measure(int round, double& figure) = 0;
    virtual std::string stop() { return ""; }

    bool usable() const { return failure.empty(); }
    void skip(const std::string& why) {
        failure = why;
        skipped = true;
    }
};

// A bench's command line: [ROUNDS] [--] [TYXEMU-OPTION...].
struct rounds_and_options {
    int rounds;
    std::vector<std::string> tyxemu_options;
};
inline rounds_and_options read_rounds_and_options(int argc, char** argv, int default_rounds) {
    int first_option = 1;
    int rounds = default_rounds;
    if (argc > 1 && argv[1][0] != '-') {
        rounds = std::max(1, std::atoi(argv[1]));
        first_option = 2;
    }
    if (first_option < argc && std::strcmp(argv[first_option], "--") == 0) first_option++;
    return {rounds, std::vector<std::string>(argv + first_option, argv + argc)};
}

// What a bench is doing, on standard error so that the table stays apart.
inline void progress(const char* bench, const char* format, ...) {
    std::fprintf(stderr, "%s: ", bench);
    va_list args;
    va_start(args, format);
    std::vfprintf(stderr, format, args);
    va_end(args);
    std::fprintf(stderr, "\n");
}

inline void take_turns(const char* bench, int rounds, const std::vector<contender*>& all) {
    for (contender* c : all)
        if (c->usable()) c->failure = c->start();
    for (int round = 0; round < rounds; round++) {
        progress(bench, "round %d of %d", round + 1, rounds);
        for (size_t turn = 0; turn < all.size(); turn++) {
            contender& c = *all[(static_cast<size_t>(round) + turn) % all.size()];
            if (!c.usable()) continue;
            double figure = 0;
            c.failure = c.measure(round, figure);
            if (c.usable()) c.figures.push_back(figure);
        }
    }
    for (contender* c : all) {
        if (c->skipped) continue;
        std::string left = c->stop();
        if (c->usable()) c->failure = left;
    }
}

struct summary {
    double median = 0;
    double least = 0;
    double most = 0;
};

inline summary summarize(std::vector<double> values) {
    if (values.empty()) return {};
    std::sort(values.begin(), values.end());
    size_t middle = values.size() / 2;
    double median = values.size() % 2 ? values[middle] : (values[middle - 1] + values[middle]) / 2;
    return {median, values.front(), values.back()};
}

inline double median(const std::vector<double>& values) { return summarize(values).median; }

// "median (least-most)" at PRECISION decimals.
inline std::string shown(const summary& s, int precision) {
    char text[96];
    std::snprintf(text, sizeof text, "%.*f (%.*f-%.*f)", precision, s.median, precision, s.least, precision, s.most);
    return text;
}

constexpr int NAME_WIDTH = 46;
constexpr int FIGURE_WIDTH = 26;
constexpr int RATIO_WIDTH = 14;

// The table: a row for each of ROWS, then one for each reference, the rows
// with a column of ratios to each usable reference.
inline void print_table(const char* unit, const std::vector<contender*>& rows,
                        const std::vector<contender*>& references, int precision) {
    std::string heading = std::string("median (min-max) ") + unit;
    std::printf("%-*s %*s", NAME_WIDTH, "", FIGURE_WIDTH, heading.c_str());
    for (const contender* r : references)
        if (r->usable()) std::printf(" %*s", RATIO_WIDTH, r->column.c_str());
    std::printf("\n");
    auto row = [&](const contender& c, bool with_ratios) {
        if (!c.usable()) {
            std::printf("%-*s %s\n", NAME_WIDTH, c.name.c_str(), c.failure.c_str());
            return;
        }
        summary s = summarize(c.figures);
        std::printf("%-*s %*s", NAME_WIDTH, c.name.c_str(), FIGURE_WIDTH, shown(s, precision).c_str());
        for (const contender* r : references)
            if (with_ratios && r->usable()) std::printf(" %*.2f", RATIO_WIDTH, s.median / median(r->figures));
        std::printf("\n");
    };
    for (const contender* c : rows) row(*c, true);
    for (const contender* r : references) row(*r, false);
}

// 0 when every contender gave its figures or was skipped, else 1.
inline int exit_status(const std::vector<contender*>& all) {
    for (const contender* c : all)
        if (!c->usable() && !c->skipped) return 1;
    return 0;
}
