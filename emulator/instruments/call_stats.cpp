/*
 * Adds up the calls that processes made in their fast path and prints the totals; without wanted_
 * no counter page is read.
 */
#include "instruments/call_stats.h"

#include <string>

#include "core/say.h"
#include "core/tracee.h"
#include "fast_path/process_routine.h"

namespace tyxemu {

void call_stats::take_fast_calls(process& p) {
    if (wanted_) fast_calls_ += fast_path::take_fast_calls(p.memory, p.fast);
}

// Without the copied mark, the child's first reading would add the parent's earlier calls a second
// time.
void call_stats::on_fork(process& parent, process& child) {
    if (!wanted_) return;
    take_fast_calls(parent);
    child.fast.fast_calls_seen = parent.fast.fast_calls_seen;
}

void call_stats::report() const {
    if (!wanted_) return;
    say(std::to_string(calls_at_tyxemu_ + fast_calls_) + " native calls (" + std::to_string(fast_calls_) +
        " by the fast path, " + std::to_string(calls_at_tyxemu_) + " at tyxemu), " + std::to_string(stops_) +
        " stops, " + std::to_string(tracee_operations()) + " ptrace operations");
}

}  // namespace tyxemu
