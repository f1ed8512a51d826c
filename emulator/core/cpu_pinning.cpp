/*
 * Saves the full CPU mask before pinning, so that place can widen non-native processes that
 * inherited the pin.
 */
#include "core/cpu_pinning.h"

namespace tyxemu {

void cpu_pinning::start(bool wanted) {
    sched_getaffinity(0, sizeof wide_, &wide_);
    if (!wanted) return;
    int cpu = sched_getcpu();
    if (cpu < 0 || !CPU_ISSET(cpu, &wide_)) {
        // With only CPUs 2 and 3 allowed, this stops at 2.
        for (cpu = 0; cpu < CPU_SETSIZE && !CPU_ISSET(cpu, &wide_); cpu++) {}
    }
    CPU_ZERO(&pinned_);
    CPU_SET(cpu, &pinned_);
    pinning_ = sched_setaffinity(0, sizeof pinned_, &pinned_) == 0;
}

void cpu_pinning::place(pid_t pid, bool native) const {
    // Without a successful pin, no inherited mask needs widening.
    if (!pinning_) return;
    const cpu_set_t& set = native ? pinned_ : wide_;
    sched_setaffinity(pid, sizeof set, &set);
}

}  // namespace tyxemu
