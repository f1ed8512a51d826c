#include "core/tracee.h"

#include <fcntl.h>
#include <sys/ptrace.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstddef>
#include <cstring>

namespace tyxemu {

namespace {

// The x86-64 red zone: a leaf function may use this much below rsp.
constexpr uint64_t RED_ZONE = 128;
constexpr uint64_t STACK_ALIGNMENT = 16;
constexpr std::size_t STRING_CHUNK = 256;
constexpr uint64_t TRACEE_PAGE = 4096;

uint64_t operations = 0;

// Linux's ptrace interface to syscall user dispatch (linux/ptrace.h from
// 6.4 on; older headers lack it).
constexpr long GET_DISPATCH_CONFIG = 0x4211;
constexpr long SET_DISPATCH_CONFIG = 0x4210;
constexpr uint64_t DISPATCH_OFF = 0;
constexpr uint64_t DISPATCH_ON = 1;  // calls from inside the range pass
constexpr int SIGSYS_BY_DISPATCH = 2;  // si_code SYS_USER_DISPATCH
struct dispatch_config {
    uint64_t mode;
    uint64_t selector;  // 0: no switch in the tracee's memory, always on
    uint64_t offset;
    uint64_t length;
};
static_assert(sizeof(dispatch_config) == 32 && offsetof(dispatch_config, length) == 24);

long counted(long result) {
    operations++;
    return result;
}

}  // namespace

uint64_t tracee_operations() { return operations; }

long tracing_options() {
    return PTRACE_O_EXITKILL | PTRACE_O_TRACESYSGOOD | PTRACE_O_TRACEFORK | PTRACE_O_TRACEVFORK |
           PTRACE_O_TRACECLONE | PTRACE_O_TRACEEXEC | PTRACE_O_TRACESECCOMP;
}

bool seize(pid_t pid) {
    return counted(ptrace(PTRACE_SEIZE, pid, nullptr, reinterpret_cast<void*>(tracing_options()))) == 0;
}

bool get_registers(pid_t pid, registers& regs) {
    return counted(ptrace(PTRACE_GETREGS, pid, nullptr, &regs)) == 0;
}

bool set_registers(pid_t pid, const registers& regs) {
    return counted(ptrace(PTRACE_SETREGS, pid, nullptr, &regs)) == 0;
}

bool set_result(pid_t pid, int64_t value) {
    return counted(ptrace(PTRACE_POKEUSER, pid, reinterpret_cast<void*>(offsetof(registers, rax)),
                  reinterpret_cast<void*>(value))) == 0;
}

bool get_fp_registers(pid_t pid, fp_registers& regs) {
    return counted(ptrace(PTRACE_GETFPREGS, pid, nullptr, &regs)) == 0;
}

bool set_fp_registers(pid_t pid, const fp_registers& regs) {
    return counted(ptrace(PTRACE_SETFPREGS, pid, nullptr, &regs)) == 0;
}

std::optional<uint64_t> peek_text(pid_t pid, uint64_t address) {
    errno = 0;  // a word of all ones is a result like any other
    long word = counted(ptrace(PTRACE_PEEKTEXT, pid, reinterpret_cast<void*>(address), nullptr));
    if (word == -1 && errno != 0) return std::nullopt;
    return static_cast<uint64_t>(word);
}

bool poke_text(pid_t pid, uint64_t address, uint64_t word) {
    return counted(ptrace(PTRACE_POKETEXT, pid, reinterpret_cast<void*>(address), reinterpret_cast<void*>(word))) == 0;
}

bool set_arguments(pid_t pid, const argument_values& values, unsigned mask) {
    constexpr std::size_t OFFSETS[ARGUMENT_REGISTERS] = {offsetof(registers, rdi), offsetof(registers, rsi),
                                                         offsetof(registers, rdx), offsetof(registers, r10),
                                                         offsetof(registers, r8),  offsetof(registers, r9)};
    // Past two registers, the whole set read and written is fewer
    // operations than one word each (an open's four, at every state-file
    // write of process 1).
    constexpr int WORDS_WORTH_A_SET = 2;
    if (__builtin_popcount(mask) > WORDS_WORTH_A_SET) {
        registers regs;
        if (!get_registers(pid, regs)) return false;
        decltype(&regs.rdi) const fields[ARGUMENT_REGISTERS] = {&regs.rdi, &regs.rsi, &regs.rdx,
                                                                 &regs.r10, &regs.r8,  &regs.r9};
        for (std::size_t i = 0; i < ARGUMENT_REGISTERS; i++)
            if ((mask & (1u << i)) != 0) *fields[i] = values[i];
        return set_registers(pid, regs);
    }
    bool all = true;
    for (std::size_t i = 0; i < ARGUMENT_REGISTERS; i++) {
        if ((mask & (1u << i)) == 0) continue;
        all = counted(ptrace(PTRACE_POKEUSER, pid, reinterpret_cast<void*>(OFFSETS[i]),
                             reinterpret_cast<void*>(values[i]))) == 0 && all;
    }
    return all;
}

bool resume(pid_t pid, resume_mode mode, int signal) {
    long request = PTRACE_CONT;
    if (mode == resume_mode::syscall) request = PTRACE_SYSCALL;
    if (mode == resume_mode::listen) request = PTRACE_LISTEN;
    if (mode == resume_mode::step) request = PTRACE_SINGLESTEP;
    return counted(ptrace(static_cast<__ptrace_request>(request), pid, nullptr,
                  reinterpret_cast<void*>(static_cast<long>(signal)))) == 0;
}

bool interrupt(pid_t pid) {
    return counted(ptrace(PTRACE_INTERRUPT, pid, nullptr, nullptr)) == 0;
}

std::optional<unsigned long> event_message(pid_t pid) {
    unsigned long message = 0;
    if (counted(ptrace(PTRACE_GETEVENTMSG, pid, nullptr, &message)) != 0) return std::nullopt;
    return message;
}

bool sent_from_inside(pid_t pid) {
    siginfo_t info{};
    if (counted(ptrace(PTRACE_GETSIGINFO, pid, nullptr, &info)) != 0) return false;
    // si_pid is the sender's pid as the receiver's namespace sees it: 0
    // for a sender outside. A positive code is the kernel's own (a fault).
    return info.si_code <= 0 && info.si_pid != 0;
}

bool set_call_dispatch(pid_t pid, std::optional<dispatch_range> allowed) {
    dispatch_config config{DISPATCH_OFF, 0, 0, 0};
    if (allowed) config = {DISPATCH_ON, 0, allowed->from, allowed->length};
    return counted(ptrace(static_cast<__ptrace_request>(SET_DISPATCH_CONFIG), pid,
                          reinterpret_cast<void*>(sizeof config), &config)) == 0;
}

bool call_dispatch_available(pid_t pid) {
    dispatch_config config{};
    return counted(ptrace(static_cast<__ptrace_request>(GET_DISPATCH_CONFIG), pid,
                          reinterpret_cast<void*>(sizeof config), &config)) == 0;
}

bool stopped_by_dispatch(pid_t pid) {
    siginfo_t info{};
    if (counted(ptrace(PTRACE_GETSIGINFO, pid, nullptr, &info)) != 0) return false;
    return info.si_signo == SIGSYS && info.si_code == SIGSYS_BY_DISPATCH;
}

bool set_signal_mask(pid_t pid, uint64_t mask) {
    return counted(ptrace(PTRACE_SETSIGMASK, pid, reinterpret_cast<void*>(sizeof(mask)), &mask)) == 0;
}

std::optional<syscall_stop_info> syscall_info(pid_t pid) {
    __ptrace_syscall_info info{};
    long size = counted(ptrace(static_cast<__ptrace_request>(PTRACE_GET_SYSCALL_INFO), pid,
                               reinterpret_cast<void*>(sizeof(info)), &info));
    if (size <= 0) return std::nullopt;
    syscall_stop_info out;
    if (info.op == PTRACE_SYSCALL_INFO_ENTRY) out.kind = syscall_stop::entry;
    if (info.op == PTRACE_SYSCALL_INFO_SECCOMP) out.kind = syscall_stop::seccomp;
    if (info.op == PTRACE_SYSCALL_INFO_EXIT) {
        out.kind = syscall_stop::exit;
        out.result = info.exit.rval;
    }
    return out;
}

bool inside_system_call(pid_t pid) {
    auto stop = syscall_info(pid);
    if (stop && (stop->kind == syscall_stop::entry || stop->kind == syscall_stop::seccomp)) return true;
    if (stop && stop->kind == syscall_stop::exit) return false;
    siginfo_t info{};
    if (counted(ptrace(PTRACE_GETSIGINFO, pid, nullptr, &info)) != 0) return false;  // a group-stop
    constexpr int EVENT_SHIFT = 8;
    int event = info.si_code >> EVENT_SHIFT;
    return info.si_signo == SIGTRAP && event != 0 && event != PTRACE_EVENT_STOP;
}

namespace {

// A child of tyxemu's own that waits for nothing, to try ptrace on; killed
// and reaped when it goes out of scope.
class waiting_child {
public:
    waiting_child() : pid_(fork()) {
        if (pid_ == 0) {
            pause();
            _exit(0);
        }
    }
    ~waiting_child() {
        if (pid_ <= 0) return;
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, __WALL);
    }
    waiting_child(const waiting_child&) = delete;
    waiting_child& operator=(const waiting_child&) = delete;
    pid_t pid() const { return pid_; }

private:
    pid_t pid_;
};

}  // namespace

// Without a child to try it on (a fork, a kill and a wait at every start):
// a request for no process at all fails with ESRCH where ptrace may be
// used, and with the refusal where a filter forbids the call; Yama's
// settings that refuse every attach, or every one without CAP_SYS_PTRACE,
// are read from its file. What else refuses (an LSM's rule) is told when
// the seize of process 1 fails.
std::optional<std::string> ptrace_refusal() {
    constexpr pid_t NO_PROCESS = 0;
    constexpr char YAMA_SCOPE[] = "/proc/sys/kernel/yama/ptrace_scope";
    constexpr char ADMIN_ONLY = '2';
    constexpr char NO_ATTACH = '3';
    errno = 0;
    if (ptrace(PTRACE_PEEKUSER, NO_PROCESS, nullptr, nullptr) == -1 && errno != ESRCH)
        return std::string(std::strerror(errno));
    unique_fd scope_file(open(YAMA_SCOPE, O_RDONLY | O_CLOEXEC));
    char scope = 0;
    if (!scope_file || read(scope_file.get(), &scope, 1) != 1) return std::nullopt;
    if (scope == NO_ATTACH || (scope == ADMIN_ONLY && geteuid() != 0))
        return std::string("kernel.yama.ptrace_scope is ") + scope;
    return std::nullopt;
}

bool host_sets_call_dispatch() {
    waiting_child child;
    int status = 0;
    return child.pid() > 0 && ptrace(PTRACE_SEIZE, child.pid(), nullptr, nullptr) == 0 &&
           ptrace(PTRACE_INTERRUPT, child.pid(), nullptr, nullptr) == 0 &&
           waitpid(child.pid(), &status, __WALL) == child.pid() && WIFSTOPPED(status) &&
           call_dispatch_available(child.pid());
}

void tracee_memory::rebind(pid_t pid) {
    forget_image();
    pid_ = pid;
}

void tracee_memory::forget_image() {
    mem_fd_.reset();
}

bool tracee_memory::read(uint64_t address, void* out, std::size_t size) {
    if (size == 0) return true;
    iovec local{out, size};
    iovec remote{reinterpret_cast<void*>(address), size};
    ssize_t got = counted(process_vm_readv(pid_, &local, 1, &remote, 1, 0));
    return got == static_cast<ssize_t>(size);
}

bool tracee_memory::write(uint64_t address, const void* data, std::size_t size) {
    if (size == 0) return true;
    iovec local{const_cast<void*>(data), size};
    iovec remote{reinterpret_cast<void*>(address), size};
    if (counted(process_vm_writev(pid_, &local, 1, &remote, 1, 0)) == static_cast<ssize_t>(size)) return true;
    return patch(address, data, size);
}

bool tracee_memory::patch(uint64_t address, const void* data, std::size_t size) {
    if (size == 0) return true;
    if (!mem_fd_) {
        std::string path = "/proc/" + std::to_string(pid_) + "/mem";
        mem_fd_.reset(open(path.c_str(), O_RDWR | O_CLOEXEC));
        if (!mem_fd_) return false;
    }
    ssize_t put = counted(pwrite(mem_fd_.get(), data, size, static_cast<off_t>(address)));
    return put == static_cast<ssize_t>(size);
}

std::optional<std::string> tracee_memory::read_string(uint64_t address, std::size_t max_size) {
    std::string out;
    char chunk[STRING_CHUNK];
    while (out.size() <= max_size) {
        // Never read across a page end in one go: the next page may be unmapped.
        uint64_t here = address + out.size();
        std::size_t to_page_end = TRACEE_PAGE - (here % TRACEE_PAGE);
        std::size_t size = to_page_end < STRING_CHUNK ? to_page_end : STRING_CHUNK;
        if (!read(here, chunk, size)) return std::nullopt;
        const void* nul = std::memchr(chunk, 0, size);
        if (nul != nullptr) {
            out.append(chunk, static_cast<const char*>(nul) - chunk);
            if (out.size() > max_size) return std::nullopt;
            return out;
        }
        out.append(chunk, size);
    }
    return std::nullopt;
}

scratch_space::scratch_space(tracee_memory& memory, uint64_t stack_pointer)
    : memory_(memory), next_((stack_pointer - RED_ZONE) & ~(STACK_ALIGNMENT - 1)) {}

std::optional<uint64_t> scratch_space::place(const void* data, std::size_t size) {
    uint64_t address = (next_ - size) & ~(STACK_ALIGNMENT - 1);
    if (!memory_.write(address, data, size)) return std::nullopt;
    next_ = address;
    return address;
}

std::optional<uint64_t> scratch_space::place_string(const std::string& text) {
    return place(text.c_str(), text.size() + 1);
}

}  // namespace tyxemu
