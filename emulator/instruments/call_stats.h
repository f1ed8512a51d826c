// --stats: the native calls of a run, made by the fast path inside their
// process or at tyxemu, and the stops tyxemu saw, said when the run ends.
// The fast path counts its calls in each process's counter page, which
// tyxemu reads whenever the process stops for another reason.
#pragma once

#include <cstdint>

#include "processes/process.h"

namespace tyxemu {

class call_stats {
public:
    explicit call_stats(bool wanted) : wanted_(wanted) {}

    void count_stop() { stops_++; }
    void count_call_at_tyxemu() { calls_at_tyxemu_++; }
    // What p's routine made since its counter was last read.
    void take_fast_calls(process& p);
    // A forked child's counter page is a copy of its parent's: it counts on
    // from what was read of the parent, which is read first.
    void on_fork(process& parent, process& child);
    // The line on tyxemu's standard error, under --stats.
    void report() const;

private:
    bool wanted_;
    uint64_t calls_at_tyxemu_ = 0;
    uint64_t fast_calls_ = 0;
    uint64_t stops_ = 0;
};

}  // namespace tyxemu
