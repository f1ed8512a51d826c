// What the benchmarks read back: the "restart_job: start NS" lines of a
// log, waited for with a deadline.
#pragma once

#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "bench_clock.h"

constexpr long DEADLINE_NS = 20 * NS_PER_SECOND;  // for anything awaited in a log
constexpr timespec LOOK_EVERY{0, NS_PER_MS};       // how often a log is read again

inline std::string slurp(const std::string& path) {
    std::ifstream in(path);
    std::stringstream all;
    all << in.rdbuf();
    return all.str();
}

// Waits until CONDITION holds, looking again every LOOK_EVERY; false at the deadline.
template <typename Condition>
bool within_deadline(Condition condition) {
    long long begun = now_ns();
    while (!condition()) {
        if (now_ns() - begun >= DEADLINE_NS) return false;
        nanosleep(&LOOK_EVERY, nullptr);
    }
    return true;
}

// The start times of every restart_job run that wrote to this text, in order.
inline std::vector<long long> starts_in(const std::string& text) {
    static const std::regex line("restart_job: start (\\d+)");
    std::vector<long long> out;
    for (std::sregex_iterator it(text.begin(), text.end(), line), done; it != done; ++it)
        out.push_back(std::stoll((*it)[1]));
    return out;
}

// The starts in LOG once there are at least COUNT of them, or fewer at the deadline.
inline std::vector<long long> await_starts(const std::string& log, int count) {
    std::vector<long long> starts;
    within_deadline([&] { return static_cast<int>((starts = starts_in(slurp(log))).size()) >= count; });
    return starts;
}
