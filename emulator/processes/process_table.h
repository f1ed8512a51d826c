// The processes of the machine by Linux pid, as the wait statuses and the
// ptrace events report them. The table keeps only what those events say:
// which pids are processes and which threads, which pid in the machine
// each shows, which have been named by their parent's event and which
// still wait for it, and which one is process 1. Parents are the kernel's
// business: an orphan comes to process 1 by the kernel's rule, and its
// record stays as it is.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <map>
#include <memory>

#include "processes/process.h"

namespace tyxemu {

// What a fork event's child is, learnt from a pidfd of it rather than
// from /proc/PID/status (which the kernel builds whole, some forty lines,
// for the two that are wanted): a thread, which has no pidfd of its own,
// or a process and its pidfd with its pid in the machine's namespace
// (0 when that could not be read).
struct forked_child {
    bool thread = false;
    unique_fd pidfd;
    int32_t pid_in_machine = 0;
};
// may_be_thread: a clone event (a fork's or vfork's child is a process).
forked_child look_at_forked_child(pid_t child, bool may_be_thread);

class process_table {
public:
    // The launcher, seized before it runs: process 1, named and started.
    process& add_process_one(pid_t pid);
    // A stop of a pid the table does not know: a new child whose first
    // stop came before its parent's event. It waits, parked, to be named.
    process& add_unnamed(pid_t pid);
    // The parent's fork, vfork or clone event names its child: a process
    // that shows pid_in_machine (0 when it could not be read), or a thread
    // of the parent's that shows its process's pid. The child carries on
    // from the parent's personality, name, syscall address, the
    // descriptors that tyxemu answers and its fast-path routine; a record
    // already parked is kept.
    enum class child_kind { process, thread };
    process& name_child(const process& parent, pid_t child, child_kind kind, int32_t pid_in_machine);
    // An exec by a thread other than the leader: the thread takes the
    // leader's pid, and the id it had is gone.
    void exec_by_thread(pid_t former, pid_t leader);
    // The pid has ended: its record leaves the table, for the last words.
    std::unique_ptr<process> remove(pid_t pid);
    void clear() { records_.clear(); }

    process* find(pid_t pid);
    // The named process (no thread) whose pid in the machine is this one.
    process* by_tyx_pid(int32_t tyx_pid);
    // The Linux pid that process 1 was launched as; it keeps it through
    // every reincarnation, as an exec keeps a pid.
    pid_t process_one_pid() const { return process_one_; }
    bool empty() const { return records_.empty(); }
    std::size_t size() const { return records_.size(); }

    template <typename F>
    void for_each(F&& visit) {
        for (auto& [pid, record] : records_) visit(*record);
    }

private:
    process& fresh(pid_t pid);

    std::map<pid_t, std::unique_ptr<process>> records_;
    pid_t process_one_ = 0;
};

}  // namespace tyxemu
