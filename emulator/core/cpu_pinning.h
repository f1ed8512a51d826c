// tyxemu and the machine's native processes on one CPU, the one tyxemu
// runs on (unless --no-pin): each stop at tyxemu then hands the CPU over
// instead of waking another, and costs about a third of an unpinned one.
// Linux programs keep every CPU tyxemu had.
#pragma once

#include <sched.h>
#include <sys/types.h>

namespace tyxemu {

class cpu_pinning {
public:
    // Learns the CPUs tyxemu may use and, when wanted, pins tyxemu itself.
    void start(bool wanted);
    // A process after its exec: on tyxemu's CPU when native, else on all.
    void place(pid_t pid, bool native) const;

private:
    cpu_set_t wide_{};
    cpu_set_t pinned_{};
    bool pinning_ = false;
};

}  // namespace tyxemu
