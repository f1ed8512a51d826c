// What the benchmarks read back: CLOCK_MONOTONIC in nanoseconds (the same
// clock inside tyxemu's machine and outside it), the "restart_job: start NS"
// lines of a log, and the median of a set of times.
#pragma once

#include <time.h>

#include <algorithm>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

constexpr long NS_PER_SECOND = 1000000000L;
constexpr long NS_PER_MS = 1000000L;
constexpr long DEADLINE_NS = 20 * NS_PER_SECOND;  // for anything awaited in a log
constexpr timespec LOOK_EVERY{0, NS_PER_MS};       // how often a log is read again

inline long long now_ns() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<long long>(now.tv_sec) * NS_PER_SECOND + now.tv_nsec;
}

inline std::string slurp(const std::string& path) {
    std::ifstream in(path);
    std::stringstream all;
    all << in.rdbuf();
    return all.str();
}

// The start times of every restart_job run that wrote to this text, in order.
inline std::vector<long long> starts_in(const std::string& text) {
    static const std::regex line("restart_job: start (\\d+)");
    std::vector<long long> out;
    for (std::sregex_iterator it(text.begin(), text.end(), line), done; it != done; ++it)
        out.push_back(std::stoll((*it)[1]));
    return out;
}

inline double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}
