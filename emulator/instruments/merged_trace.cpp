#include "instruments/merged_trace.h"

#include <algorithm>
#include <climits>

#include "core/host_clock.h"

namespace tyxemu {

namespace {

// Longest a line waits for a giving call's record: a writer the scheduler
// put aside makes its record within a few milliseconds.
constexpr int64_t HOLD_LIMIT_NS = 50 * NS_PER_MS;

}  // namespace

void merged_trace::add(int64_t at_ns, uint64_t tick, int32_t pid, const std::string& program, const std::string& body) {
    if (closed_) {
        file_.line(tick, pid, program, body);
        return;
    }
    held_.push_back({at_ns, added_++, tick, pid, program, body});
}

void merged_trace::release(int64_t giving_since, bool everything) {
    if (held_.empty()) return;
    std::stable_sort(held_.begin(), held_.end(), [](const held_line& a, const held_line& b) {
        return a.at_ns != b.at_ns ? a.at_ns < b.at_ns : a.order < b.order;
    });
    int64_t horizon = giving_since == 0 || everything ? INT64_MAX : giving_since;
    int64_t overdue = monotonic_ns() - HOLD_LIMIT_NS;
    std::size_t out = 0;
    while (out < held_.size() && (held_[out].at_ns < horizon || held_[out].at_ns < overdue)) {
        const held_line& line = held_[out++];
        file_.line(line.tick, line.pid, line.program, line.body);
    }
    held_.erase(held_.begin(), held_.begin() + static_cast<std::ptrdiff_t>(out));
    if (everything) closed_ = true;
}

}  // namespace tyxemu
