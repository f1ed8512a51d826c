// tyxchaos: the crash-and-fault campaign against the real tyxinit and
// tyxinitd under tyxemu.
//
//   tyxchaos [--seeds FIRST-LAST] [--sweep all|faults|crash|none[/K]]...
//            [--rule 'RULE [RULE]'] [--parallel N] [--tick-us N] [--keep DIR]
//
// --seeds runs one boot per seed with that seed's disruptions (--seeds 17
// runs seed 17 alone); --sweep runs the single-fault sweep, the crash
// sweep (single crash points, then pairs after a sample of those that
// killed process 1), or both, whole or one rule in every K (always the
// same ones; --sweep faults/11 --sweep crash/40 samples each its own
// way); --rule runs one fault rule, or one or two
// crash points as one run (two: the second counted to strike after the
// first death). Each run prints one line; a failed one prints its seed or
// rules, what it did, and each broken invariant with the trace lines that
// show it. The summary gives the runs, the disruptions by kind, the
// excuses that applied, and the runs and violations by invariant. Exit
// status: 0 when nothing was violated, 1 otherwise, 2 for a usage error.
#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <functional>
#include <iostream>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "campaign.h"

namespace {

using namespace chaos;

constexpr int USAGE_ERROR = 2;
constexpr int DEFAULT_PARALLEL = 4;
// Of the single crash points that killed process 1, one in this many
// (by its rule's text) is followed by pairs, each with this many second
// points in the next incarnation.
constexpr uint64_t PAIR_EVERY = 3;
constexpr std::size_t SECOND_POINTS = 3;

struct command_line {
    uint64_t first_seed = 1, last_seed = 0;  // none when last < first
    uint64_t fault_every = 0, crash_every = 0;  // one rule in every K of each sweep; 0: not swept
    std::vector<std::vector<std::string>> rules;  // each: the rules of one run
    int parallel = DEFAULT_PARALLEL;
    campaign_options options;
};

constexpr const char* USAGE =
    "usage: tyxchaos [--seeds FIRST-LAST] [--sweep all|faults|crash|none[/K]]..."
    " [--rule 'RULE [RULE]'] [--parallel N] [--tick-us N] [--keep DIR]\n";

[[noreturn]] void usage(const std::string& why) {
    std::cerr << "tyxchaos: " << why << "\n" << USAGE;
    std::exit(USAGE_ERROR);
}

uint64_t number_or_usage(const std::string& text, const std::string& option) {
    char* end = nullptr;
    unsigned long long value = std::strtoull(text.c_str(), &end, 10);
    if (text.empty() || *end != '\0') usage(option + " takes a number, not '" + text + "'");
    return value;
}

std::vector<std::string> words_of(const std::string& text) {
    std::istringstream in(text);
    std::vector<std::string> out;
    for (std::string word; in >> word;) out.push_back(word);
    return out;
}

command_line parse(int argc, char** argv) {
    command_line c;
    for (int i = 1; i < argc; i++) {
        std::string option = argv[i];
        if (option == "--help" || option == "-h") {
            std::cout << USAGE;
            std::exit(EXIT_SUCCESS);
        }
        if (i + 1 >= argc) usage(option + " needs a value");
        std::string value = argv[++i];
        if (option == "--seeds") {
            std::size_t dash = value.find('-');
            c.first_seed = number_or_usage(value.substr(0, dash), option);
            c.last_seed = dash == std::string::npos ? c.first_seed : number_or_usage(value.substr(dash + 1), option);
            if (c.last_seed < c.first_seed) usage("--seeds: the last seed comes before the first");
        } else if (option == "--sweep") {
            std::size_t slash = value.find('/');
            std::string set = value.substr(0, slash);
            uint64_t every = slash == std::string::npos ? 1 : number_or_usage(value.substr(slash + 1), option);
            if (every == 0) usage("--sweep " + set + "/0");
            if (set != "all" && set != "faults" && set != "crash" && set != "none")
                usage("--sweep takes all, faults, crash or none, each with /K or not");
            if (set == "all" || set == "faults") c.fault_every = every;
            if (set == "all" || set == "crash") c.crash_every = every;
        } else if (option == "--rule") {
            auto rules = words_of(value);
            bool crash = !rules.empty() && std::all_of(rules.begin(), rules.end(), is_crash_rule);
            if (rules.empty() || rules.size() > 2 || (rules.size() == 2 && !crash))
                usage("--rule takes one fault rule, or one or two crash points");
            c.rules.push_back(rules);
        } else if (option == "--parallel") {
            c.parallel = static_cast<int>(std::max<uint64_t>(1, number_or_usage(value, option)));
        } else if (option == "--tick-us") {
            c.options.tick_us = static_cast<int>(number_or_usage(value, option));
        } else if (option == "--keep") {
            c.options.keep_dir = value;
        } else {
            usage("unknown option " + option);
        }
    }
    return c;
}

bool sampled(uint64_t every, const std::string& rule) { return text_hash(rule) % every == 0; }

std::string again(const command_line& c, const run_result& r) {
    std::string base = "tyxchaos --tick-us " + std::to_string(c.options.tick_us) + " --keep DIR ";
    if (!r.record.fault_rules.empty()) {
        std::string rules;
        for (const auto& rule : r.record.fault_rules) rules += (rules.empty() ? "" : " ") + rule;
        return base + "--rule '" + rules + "'";
    }
    return base + "--seeds " + r.name.substr(r.name.find(' ') + 1);
}

int idle_percent(double share) {
    constexpr double PERCENT = 100;
    return static_cast<int>(share * PERCENT + 0.5);
}

struct tally {
    int runs = 0, failed = 0, not_struck = 0, pairs = 0, pairs_landed = 0;
    double most_idle_cpu = 0;
    std::map<std::string, int> disruptions, missed, violations, excuses;  // excuses: runs where each applied
};

void count(tally& t, const run_result& r) {
    t.runs++;
    if (!r.violations.empty()) t.failed++;
    if (!r.record.fault_rules.empty() && !r.fault_struck) t.not_struck++;
    if (r.record.fault_rules.size() == 2) {
        t.pairs++;
        t.pairs_landed += r.pair_landed;
    }
    if (r.record.idle_cpu_share) t.most_idle_cpu = std::max(t.most_idle_cpu, *r.record.idle_cpu_share);
    for (const auto& d : r.record.disruptions) (d.pid != 0 ? t.disruptions : t.missed)[name_of(d.kind)]++;
    for (const auto& v : r.violations) t.violations[v.invariant]++;
    std::map<std::string, bool> excused;
    for (const auto& v : r.excused) excused[v.excuse] = true;
    for (const auto& [excuse, applied] : excused) t.excuses[excuse] += applied;
}

void print_tally(const char* what, const tally& t) {
    int violations = 0;
    for (const auto& [name, n] : t.violations) violations += n;
    std::cout << "tyxchaos: " << what << ": " << t.runs << " runs, " << t.failed << " failed, " << violations
              << " violations";
    if (t.not_struck > 0) std::cout << ", " << t.not_struck << " whose fault never struck";
    if (t.pairs > 0) std::cout << ", " << t.pairs_landed << " of " << t.pairs << " pairs struck again after the first death";
    if (t.most_idle_cpu > 0) std::cout << ", at most " << idle_percent(t.most_idle_cpu) << "% CPU when idle";
    std::cout << "\n";
    for (const auto& [name, n] : t.disruptions) {
        auto missed = t.missed.find(name);
        std::cout << "  disruption " << name << ": " << n;
        if (missed != t.missed.end()) std::cout << " (and " << missed->second << " with nothing to reach)";
        std::cout << "\n";
    }
    for (const auto& [excuse, n] : t.excuses) std::cout << "  excused in " << n << " runs: " << excuse << "\n";
    for (const auto& [name, n] : t.violations) std::cout << "  violated " << name << ": " << n << "\n";
}

// The work of the campaign: runs that may add runs (a crash point that
// killed process 1 adds its pairs), taken by a fixed number of workers.
class work_queue {
public:
    void add(std::function<run_result()> job) {
        std::lock_guard<std::mutex> hold(lock_);
        jobs_.push_back(std::move(job));
        more_.notify_one();
    }
    // Runs jobs until none is left and none running could add one.
    template <typename Done>
    void serve(Done done) {
        std::unique_lock<std::mutex> hold(lock_);
        for (;;) {
            more_.wait(hold, [&] { return !jobs_.empty() || running_ == 0; });
            if (jobs_.empty()) {
                more_.notify_all();
                return;
            }
            auto job = std::move(jobs_.front());
            jobs_.pop_front();
            running_++;
            hold.unlock();
            run_result r = job();
            hold.lock();
            done(r);  // under the lock: it may add jobs and print
            running_--;
            more_.notify_all();
        }
    }
    // From within serve's done, which holds the lock.
    void add_locked(std::function<run_result()> job) { jobs_.push_back(std::move(job)); }

private:
    std::mutex lock_;
    std::condition_variable more_;
    std::deque<std::function<run_result()>> jobs_;
    int running_ = 0;
};

const char* kind_of(const run_result& r) {
    if (r.record.kind == run_kind::seeded) return "seeded runs";
    if (r.record.kind == run_kind::fault) return "single-fault runs";
    return r.record.fault_rules.size() == 2 ? "crash-pair runs" : "single-crash runs";
}

}  // namespace

int main(int argc, char** argv) {
    command_line c = parse(argc, argv);
    work_queue work;
    int planned = 0;
    auto add = [&](std::function<run_result()> job) {
        work.add(std::move(job));
        planned++;
    };
    for (uint64_t seed = c.first_seed; seed <= c.last_seed && c.last_seed >= c.first_seed; seed++) {
        add([seed, &c] { return run_seed(seed, c.options); });
    }
    if (c.fault_every != 0) {
        auto all = sweep_rules(c.options);
        int chosen = 0;
        for (const auto& rule : all) {
            if (!sampled(c.fault_every, rule)) continue;
            add([rule, &c] { return run_fault(rule, c.options); });
            chosen++;
        }
        std::cout << "tyxchaos: the fault sweep has " << all.size() << " rules; " << chosen << " chosen" << std::endl;
    }
    if (c.crash_every != 0) {
        auto points = crash_sweep(c.options);
        int chosen = 0;
        for (const auto& point : points) {
            if (!sampled(c.crash_every, point.rule)) continue;
            add([point, &c] { return run_crash({point.rule}, c.options); });
            chosen++;
        }
        std::cout << "tyxchaos: the crash sweep has " << points.size() << " single points; " << chosen << " chosen" << std::endl;
    }
    for (const auto& rules : c.rules) {
        if (is_crash_rule(rules.front())) add([rules, &c] { return run_crash(rules, c.options); });
        else add([rules, &c] { return run_fault(rules.front(), c.options); });
    }
    if (planned == 0) usage("nothing to run: give --seeds, --sweep or --rule");

    std::map<std::string, tally> tallies;
    std::map<std::string, std::pair<int, int>> per_invariant;  // runs checked, violations
    auto done = [&](const run_result& r) {
        count(tallies[kind_of(r)], r);
        unsigned kind = 1u << static_cast<unsigned>(r.record.kind);
        for (const auto& inv : invariants()) {
            if ((inv.runs & kind) != 0) per_invariant[inv.name].first++;
        }
        for (const auto& v : r.violations) per_invariant[v.invariant].second++;
        if (r.violations.empty()) {
            std::cout << "ok   " << r.name << " (" << r.plan_text << ")";
            if (r.record.idle_cpu_share) std::cout << "; idle CPU " << idle_percent(*r.record.idle_cpu_share) << "%";
            for (const auto& s : r.struck) std::cout << "; " << s;
            for (const auto& note : r.notes) {
                if (std::find(r.struck.begin(), r.struck.end(), note) == r.struck.end()) std::cout << "; " << note;
            }
            std::set<std::string> excuses;
            for (const auto& v : r.excused) excuses.insert(v.excuse);
            for (const auto& excuse : excuses) std::cout << "; excused: " << excuse;
            std::cout << std::endl;
        } else {
            std::cout << report(r, again(c, r));
            for (const auto& s : r.struck) std::cout << "  " << s << "\n";
            std::cout << std::flush;
        }
        // A single crash point that killed process 1, in the pair sample:
        // its pairs, counted through its own trace.
        bool single_crash = r.record.kind == run_kind::crash && r.record.fault_rules.size() == 1;
        if (c.crash_every != 0 && single_crash && text_hash(r.record.fault_rules.front()) % PAIR_EVERY == 0) {
            const std::string first = r.record.fault_rules.front();
            for (const auto& second : second_points_after(r.record.trace, first, SECOND_POINTS)) {
                std::vector<std::string> rules{first, second.rule};
                work.add_locked([rules, &c] { return run_crash(rules, c.options); });
            }
        }
    };
    std::vector<std::thread> threads;
    for (int i = 0; i < c.parallel; i++) threads.emplace_back([&] { work.serve(done); });
    for (auto& t : threads) t.join();
    int failed = 0;
    for (const char* kind : {"seeded runs", "single-fault runs", "single-crash runs", "crash-pair runs"}) {
        auto t = tallies.find(kind);
        if (t == tallies.end()) continue;
        print_tally(kind, t->second);
        failed += t->second.failed;
    }
    std::cout << "tyxchaos: runs and violations by invariant\n";
    for (const auto& inv : invariants()) {
        auto& [runs, violations] = per_invariant[inv.name];
        if (runs > 0) std::cout << "  " << inv.name << ": " << runs << " runs, " << violations << " violations\n";
    }
    return failed == 0 ? 0 : 1;
}
