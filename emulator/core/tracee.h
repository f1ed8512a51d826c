// Every raw ptrace call and every access to a tracee's memory lives in
// this file and its .cpp, nowhere else. Each function reports failure by
// its result; none throws, so a vanished tracee can never harm tyxemu.
#pragma once

#include <sys/types.h>
#include <sys/user.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "core/unique_fd.h"

namespace tyxemu {

using registers = user_regs_struct;
using fp_registers = user_fpregs_struct;  // the FXSAVE area: x87 and SSE

// ptrace requests and memory accesses made so far, for --stats.
uint64_t tracee_operations();

enum class resume_mode { cont, syscall, listen, step };

// Options every tracee of the machine gets at seize; auto-attached
// children inherit them.
long tracing_options();

bool seize(pid_t pid);
bool get_registers(pid_t pid, registers& regs);
bool set_registers(pid_t pid, const registers& regs);
bool set_result(pid_t pid, int64_t value);  // rax only
bool get_fp_registers(pid_t pid, fp_registers& regs);
bool set_fp_registers(pid_t pid, const fp_registers& regs);
// One word of the tracee's code, as a debugger reads and patches it (the
// tracee must be in a ptrace stop).
std::optional<uint64_t> peek_text(pid_t pid, uint64_t address);
bool poke_text(pid_t pid, uint64_t address, uint64_t word);
// The six argument registers in call order: rdi, rsi, rdx, r10, r8, r9.
constexpr std::size_t ARGUMENT_REGISTERS = 6;
using argument_values = std::array<uint64_t, ARGUMENT_REGISTERS>;
// Writes back the argument registers whose bit (1 << index) is in mask.
bool set_arguments(pid_t pid, const argument_values& values, unsigned mask);
bool resume(pid_t pid, resume_mode mode, int signal);
bool interrupt(pid_t pid);
std::optional<unsigned long> event_message(pid_t pid);
bool set_signal_mask(pid_t pid, uint64_t mask);
// At a signal-delivery-stop: whether a process of the tracee's own PID
// namespace sent the signal (a kill, not a fault and not from outside).
bool sent_from_inside(pid_t pid);

enum class syscall_stop { entry, exit, seccomp, other };
struct syscall_stop_info {
    syscall_stop kind = syscall_stop::other;
    int64_t result = 0;  // exit stops
};
std::optional<syscall_stop_info> syscall_info(pid_t pid);
// Whether a tracee in a ptrace stop stands inside a system call: at its
// entry, at the filter's stop, or at an event the call raised (fork,
// exec); not at its exit, nor at a signal or an interrupt.
bool inside_system_call(pid_t pid);

// Syscall user dispatch, set from outside (Linux 6.4 and later): while it
// is on, a system call made from anywhere but [from, from + length) does not
// reach Linux but raises SIGSYS, which stops the tracee. The kernel clears
// it at every exec, and a fork child starts without it. It costs nothing to
// any process that does not have it, unlike a seccomp filter, which every
// descendant carries for good.
struct dispatch_range {  // holds the addresses just past the allowed syscall instructions
    uint64_t from = 0;
    uint64_t length = 0;
};
// Nothing: off.
bool set_call_dispatch(pid_t pid, std::optional<dispatch_range> allowed);
// Whether this kernel lets a tracer set it (the tracee must be stopped).
bool call_dispatch_available(pid_t pid);
// At a signal-delivery-stop of SIGSYS: whether dispatch raised it, so that
// the tracee stands just past a system call that was not made.
bool stopped_by_dispatch(pid_t pid);

// Whether this kernel lets tyxemu set dispatch, tried on a child of its own.
bool host_sets_call_dispatch();

// Whether this process may trace at all (ptrace can be forbidden).
// Returns an explanation when it may not.
std::optional<std::string> ptrace_refusal();

// A tracee's memory. Reads go through process_vm_readv, writes through
// process_vm_writev where the memory is the process's to write; what that
// cannot reach, read-only code and pages and below the stack's mapped
// area, through /proc/PID/mem, which is opened at its first use (an open
// that each fork child of a native process would otherwise pay).
class tracee_memory {
public:
    explicit tracee_memory(pid_t pid = 0) : pid_(pid) {}

    void rebind(pid_t pid);   // the process got another id (exec by a thread)
    void forget_image();      // after exec: the old address space is gone

    bool read(uint64_t address, void* out, std::size_t size);
    bool write(uint64_t address, const void* data, std::size_t size);
    // A write into what the process may not write itself (its code, the
    // routine's pages): straight through /proc/PID/mem.
    bool patch(uint64_t address, const void* data, std::size_t size);
    // A NUL-terminated string of at most max_size bytes; nothing when the
    // pointer is bad or no NUL comes in time.
    std::optional<std::string> read_string(uint64_t address, std::size_t max_size);

private:
    pid_t pid_;
    unique_fd mem_fd_;
};

// Places data for one call below a tracee's stack, past the red zone.
class scratch_space {
public:
    scratch_space(tracee_memory& memory, uint64_t stack_pointer);
    // The tracee address of the copy, or nothing when it cannot be written.
    std::optional<uint64_t> place(const void* data, std::size_t size);
    std::optional<uint64_t> place_string(const std::string& text);

private:
    tracee_memory& memory_;
    uint64_t next_;
};

}  // namespace tyxemu
