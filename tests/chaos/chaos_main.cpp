// tyxchaos: the crash-and-fault campaign against the real tyxinit and
// tyxinitd under tyxemu.
//
//   tyxchaos [--seeds FIRST-LAST] [--sweep all|none|1/K] [--rule RULE]
//            [--parallel N] [--tick-us N] [--keep DIR]
//
// --seeds runs one boot per seed with that seed's disruptions (--seeds 17
// runs seed 17 alone); --sweep runs the single-fault sweep, all of it or
// one rule in every K (always the same ones); --rule runs one fault rule. Each run
// prints one line; a failed one prints its seed or rule, what it did, and
// each broken invariant with the trace lines that show it. The summary
// gives the runs, the disruptions by kind and the violations by
// invariant. Exit status: 0 when nothing was violated, 1 otherwise, 2 for
// a usage error.
#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <iostream>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "campaign.h"

namespace {

using namespace chaos;

constexpr int USAGE_ERROR = 2;
constexpr int DEFAULT_PARALLEL = 4;
constexpr const char* SAMPLE_PREFIX = "1/";

struct command_line {
    uint64_t first_seed = 1, last_seed = 0;  // none when last < first
    std::string sweep = "none";
    std::vector<std::string> rules;
    int parallel = DEFAULT_PARALLEL;
    campaign_options options;
};

constexpr const char* USAGE =
    "usage: tyxchaos [--seeds FIRST-LAST] [--sweep all|none|1/K] [--rule RULE] [--parallel N]"
    " [--tick-us N] [--keep DIR]\n";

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
            if (value != "all" && value != "none") {
                if (value.rfind(SAMPLE_PREFIX, 0) != 0) usage("--sweep takes all, none or 1/K");
                if (number_or_usage(value.substr(std::string(SAMPLE_PREFIX).size()), option) == 0) usage("--sweep 1/0");
            }
            c.sweep = value;
        } else if (option == "--rule") {
            c.rules.push_back(value);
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

// FNV-1a: a rule's place in a sample depends on its text alone, so that
// the sample stays the same when the boot's number of calls varies.
uint64_t hash_of(const std::string& text) {
    constexpr uint64_t OFFSET_BASIS = 0xcbf29ce484222325ULL;
    constexpr uint64_t PRIME = 0x100000001b3ULL;
    uint64_t h = OFFSET_BASIS;
    for (unsigned char c : text) h = (h ^ c) * PRIME;
    return h;
}

// The sweep, or one rule in every K of it.
std::vector<std::string> chosen_rules(const command_line& c) {
    if (c.sweep == "none") return {};
    std::vector<std::string> all = sweep_rules(c.options);
    std::cout << "tyxchaos: the sweep has " << all.size() << " rules" << std::endl;
    if (c.sweep == "all") return all;
    uint64_t every = number_or_usage(c.sweep.substr(std::string(SAMPLE_PREFIX).size()), "--sweep 1/K");
    std::vector<std::string> chosen;
    for (const auto& rule : all) {
        if (hash_of(rule) % every == 0) chosen.push_back(rule);
    }
    return chosen;
}

std::string again(const command_line& c, const run_result& r) {
    std::string base = "tyxchaos --tick-us " + std::to_string(c.options.tick_us) + " --keep DIR ";
    if (!r.record.fault_rule.empty()) return base + "--rule '" + r.record.fault_rule + "'";
    return base + "--seeds " + r.name.substr(r.name.find(' ') + 1);
}

int idle_percent(double share) {
    constexpr double PERCENT = 100;
    return static_cast<int>(share * PERCENT + 0.5);
}

struct tally {
    int runs = 0, failed = 0, not_struck = 0, lost_in_crash = 0;
    double most_idle_cpu = 0;
    std::map<std::string, int> disruptions, missed, violations;
};

void count(tally& t, const run_result& r) {
    t.runs++;
    if (!r.violations.empty()) t.failed++;
    if (!r.record.fault_rule.empty() && !r.fault_struck) t.not_struck++;
    for (const auto& job : r.record.trace.jobs()) t.lost_in_crash += job.lost_in_crash;
    if (r.record.idle_cpu_share) t.most_idle_cpu = std::max(t.most_idle_cpu, *r.record.idle_cpu_share);
    for (const auto& d : r.record.disruptions) (d.pid != 0 ? t.disruptions : t.missed)[name_of(d.kind)]++;
    for (const auto& v : r.violations) t.violations[v.invariant]++;
}

void print_tally(const char* what, const tally& t) {
    int violations = 0;
    for (const auto& [name, n] : t.violations) violations += n;
    std::cout << "tyxchaos: " << what << ": " << t.runs << " runs, " << t.failed << " failed, " << violations
              << " violations";
    if (t.not_struck > 0) std::cout << ", " << t.not_struck << " whose fault never struck";
    if (t.most_idle_cpu > 0) std::cout << ", at most " << idle_percent(t.most_idle_cpu) << "% CPU when idle";
    std::cout << "\n";
    if (t.lost_in_crash > 0) {
        std::cout << "  jobs forked just before process 1 died, unknown to the next supervisor: " << t.lost_in_crash
                  << "\n";
    }
    for (const auto& [name, n] : t.disruptions) {
        auto missed = t.missed.find(name);
        std::cout << "  disruption " << name << ": " << n;
        if (missed != t.missed.end()) std::cout << " (and " << missed->second << " with nothing to reach)";
        std::cout << "\n";
    }
    for (const auto& [name, n] : t.violations) std::cout << "  violated " << name << ": " << n << "\n";
}

}  // namespace

int main(int argc, char** argv) {
    command_line c = parse(argc, argv);
    std::vector<std::function<run_result()>> work;
    for (uint64_t seed = c.first_seed; seed <= c.last_seed && c.last_seed >= c.first_seed; seed++) {
        work.push_back([seed, &c] { return run_seed(seed, c.options); });
    }
    std::vector<std::string> rules = chosen_rules(c);
    rules.insert(rules.end(), c.rules.begin(), c.rules.end());
    for (const auto& rule : rules) work.push_back([rule, &c] { return run_fault(rule, c.options); });
    if (work.empty()) usage("nothing to run: give --seeds, --sweep or --rule");

    tally seeded, faults;
    std::mutex lock;
    std::atomic<std::size_t> next{0};
    auto worker = [&] {
        for (std::size_t i = next++; i < work.size(); i = next++) {
            run_result r = work[i]();
            std::lock_guard<std::mutex> hold(lock);
            count(r.record.fault_rule.empty() ? seeded : faults, r);
            if (r.violations.empty()) {
                std::cout << "ok   " << r.name << " (" << r.plan_text << ")";
                if (r.record.idle_cpu_share) std::cout << "; idle CPU " << idle_percent(*r.record.idle_cpu_share) << "%";
                for (const auto& note : r.notes) std::cout << "; " << note;
                std::cout << std::endl;
            } else {
                std::cout << report(r, again(c, r)) << std::flush;
            }
        }
    };
    std::vector<std::thread> threads;
    for (int i = 0; i < std::min<int>(c.parallel, static_cast<int>(work.size())); i++) threads.emplace_back(worker);
    for (auto& t : threads) t.join();
    if (seeded.runs > 0) print_tally("seeded runs", seeded);
    if (faults.runs > 0) print_tally("single-fault runs", faults);
    return seeded.failed + faults.failed == 0 ? 0 : 1;
}
