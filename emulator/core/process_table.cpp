/*
 * Owns one record for each pid the kernel gives, threads included. A child may enter through
 * add_unnamed, parked, before name_child ties it to its parent, or through name_child directly.
 * References handed out stay good until that pid is removed or made afresh.
 */
#include "process_table.h"

#include <utility>

namespace tyxemu {

process& process_table::fresh(pid_t pid) {
    auto& slot = records_[pid];
    // Replaces any record left under a reused pid, so nothing of the old process carries over;
    // pointers to the old one die here.
    slot = std::make_unique<process>();
    slot->pid = pid;
    slot->memory.rebind(pid);
    return *slot;
}

process& process_table::add_process_one(pid_t pid) {
    process& one = fresh(pid);
    one.tyx_pid = 1;
    one.named = one.started = true;
    process_one_ = pid;
    return one;
}

process& process_table::add_unnamed(pid_t pid) {
    process& child = fresh(pid);
    child.parked = true;
    return child;
}

process& process_table::name_child(const process& parent, pid_t child_pid, child_kind kind,
                                   int32_t pid_in_machine) {
    // A record that add_unnamed made is filled in, not replaced, so its parked flag survives for
    // the caller to act on.
    process* known = find(child_pid);
    process& child = known != nullptr ? *known : fresh(child_pid);
    bool thread = kind == child_kind::thread;
    child.named = true;
    child.is_thread = thread;
    child.kind = parent.kind;
    child.program = parent.program;
    child.syscall_ip = parent.syscall_ip;
    child.specials = parent.specials;
    child.fast = parent.fast;  // the routine and the patched stubs are copied with the memory
    child.dispatching = false;  // but not syscall user dispatch: resume_process gives it again
    child.tyx_pid = thread ? parent.tyx_pid : pid_in_machine;
    return child;
}

void process_table::exec_by_thread(pid_t former, pid_t leader) {
    // After an exec by a thread other than the leader, Linux lets it go on under the leader's pid,
    // so its former pid names nothing.
    if (former != leader) records_.erase(former);
}

std::unique_ptr<process> process_table::remove(pid_t pid) {
    auto found = records_.find(pid);
    if (found == records_.end()) return nullptr;
    // Moved out before the erase, so the caller can still use the record.
    std::unique_ptr<process> record = std::move(found->second);
    records_.erase(found);
    return record;
}

process* process_table::find(pid_t pid) {
    auto found = records_.find(pid);
    return found == records_.end() ? nullptr : found->second.get();
}

process* process_table::by_tyx_pid(int32_t tyx_pid) {
    // Threads carry their parent's tyx_pid, so they are skipped to find the process itself.
    for (auto& [pid, record] : records_)
        if (record->tyx_pid == tyx_pid && record->named && !record->is_thread) return record.get();
    return nullptr;
}

}  // namespace tyxemu
