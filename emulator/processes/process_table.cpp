/*
 * Keeps one record for each Linux pid of the machine, and finds out what the child of a fork event
 * is. look_at_forked_child asks a pidfd first and /proc/PID/status when none can be had; it learns
 * what name_child needs, thread or process and the pid in the machine. A child's record is made by
 * whichever comes first, add_unnamed at its first stop or name_child at its parent's event, and
 * its stage notes which it was.
 */
#include "processes/process_table.h"

#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>

#include "core/host_files.h"

namespace tyxemu {

namespace {

constexpr char NAMESPACE_PIDS[] = "NSpid:";
constexpr std::size_t FDINFO_BYTES = 512;  // a pidfd's fdinfo is some eighty bytes

// The last of the NSpid line's numbers: the pid in the innermost namespace.
int32_t last_namespace_pid(const char* text) {
    const char* line = std::strstr(text, NAMESPACE_PIDS);
    if (line == nullptr) return 0;
    const char* at = line + sizeof NAMESPACE_PIDS - 1;
    long last = 0;
    for (;;) {
        char* end = nullptr;
        long value = std::strtol(at, &end, 10);
        // strtol skips white space, newlines included, so without the newline test it could run on
        // into a number that starts the next line. For "NSpid: 4321 7" it reads 4321, then 7, and
        // stops at the newline with 7.
        if (end == at || *at == '\n') break;
        last = value;
        at = end;
    }
    return static_cast<int32_t>(last);
}

int32_t pid_in_machine_of(int pidfd) {
    // Opened once: a fork's look then walks no /proc/self, only the number.
    static unique_fd fdinfo(open("/proc/self/fdinfo", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    std::string name = std::to_string(pidfd);
    unique_fd info(fdinfo ? openat(fdinfo.get(), name.c_str(), O_RDONLY | O_CLOEXEC)
                          : open(("/proc/self/fdinfo/" + name).c_str(), O_RDONLY | O_CLOEXEC));
    if (!info) return 0;
    char text[FDINFO_BYTES];
    // read adds no terminator, so one byte is kept back for the zero that strstr and strtol need.
    ssize_t got = read(info.get(), text, sizeof text - 1);
    if (got <= 0) return 0;
    text[got] = '\0';
    return last_namespace_pid(text);
}

// Where no pidfd can be had (out of descriptors): the kernel's account in
// /proc/PID/status, Tgid and NSpid.
forked_child from_status(pid_t child, bool may_be_thread) {
    const std::string status = read_text("/proc/" + std::to_string(child) + "/status");
    forked_child found;
    for (std::string_view line : lines_of(status)) {
        std::vector<std::string_view> words = words_of(line);
        // Threads of a group share its Tgid, the leader's pid: child 4322 with Tgid 4321 is a
        // thread, with Tgid 4322 a process.
        if (words.size() >= 2 && words[0] == "Tgid:")
            found.thread = may_be_thread && number_in(words[1]) != static_cast<uint64_t>(child);
    }
    found.pid_in_machine = last_namespace_pid(status.c_str());
    return found;
}

}  // namespace

forked_child look_at_forked_child(pid_t child, bool may_be_thread) {
    forked_child found;
    found.pidfd.reset(static_cast<int>(syscall(SYS_pidfd_open, child, 0)));
    if (!found.pidfd) {
        // A thread other than its group's leader has none (EINVAL).
        if (may_be_thread && errno == EINVAL) {
            found.thread = true;
            return found;
        }
        return from_status(child, may_be_thread);
    }
    found.pid_in_machine = pid_in_machine_of(found.pidfd.get());
    return found;
}

process& process_table::fresh(pid_t pid) {
    // A record the pid already had is destroyed here, and references to it die with it; name_child
    // therefore calls this only when find gave nothing.
    auto& slot = records_[pid];
    slot = std::make_unique<process>();
    slot->pid = pid;
    slot->memory.rebind(pid);
    return *slot;
}

process& process_table::add_process_one(pid_t pid) {
    process& one = fresh(pid);
    one.tyx_pid = 1;
    one.stage = lifecycle::running;
    process_one_ = pid;
    return one;
}

process& process_table::add_unnamed(pid_t pid) {
    process& child = fresh(pid);
    child.stage = lifecycle::parked;
    return child;
}

process& process_table::name_child(const process& parent, pid_t child_pid, child_kind kind,
                                   int32_t pid_in_machine) {
    process* known = find(child_pid);
    process& child = known != nullptr ? *known : fresh(child_pid);
    bool thread = kind == child_kind::thread;
    // Named first, the record waits for the first stop; parked first, it becomes named_parked. A
    // record at any other stage keeps the one it has.
    if (known == nullptr) child.stage = lifecycle::named;
    else if (child.stage == lifecycle::parked) child.stage = lifecycle::named_parked;
    child.is_thread = thread;
    child.kind = parent.kind;
    child.program = parent.program;
    child.syscall_ip = parent.syscall_ip;
    child.specials = parent.specials;
    child.fast = parent.fast;  // the routine and the patched stubs are copied with the memory
    child.dispatching = false;  // but not syscall user dispatch: resume_process gives it again
    // A thread shows its process's pid, so the pid_in_machine passed for one is ignored.
    child.tyx_pid = thread ? parent.tyx_pid : pid_in_machine;
    return child;
}

void process_table::exec_by_thread(pid_t former, pid_t leader) {
    // If thread 4322 of process 4321 execs, record 4322 goes and 4321 stays as it was.
    if (former != leader) records_.erase(former);
}

std::unique_ptr<process> process_table::remove(pid_t pid) {
    auto found = records_.find(pid);
    if (found == records_.end()) return nullptr;
    std::unique_ptr<process> record = std::move(found->second);
    records_.erase(found);
    return record;
}

process* process_table::find(pid_t pid) {
    auto found = records_.find(pid);
    return found == records_.end() ? nullptr : found->second.get();
}

process* process_table::by_tyx_pid(int32_t tyx_pid) {
    // Threads carry their process's tyx_pid, and a parked record has none yet, so both are passed
    // over.
    for (auto& [pid, record] : records_)
        if (record->tyx_pid == tyx_pid && record->stage != lifecycle::parked && !record->is_thread) return record.get();
    return nullptr;
}

}  // namespace tyxemu
