// For the fast path's tests: the routine placed in this process as tyxemu
// places it in a native one, syscall user dispatch on as tyxemu sets it,
// calls into it as a patched stub makes them, and a forked child to run
// them in (the routine's pages stay where they are put).
//
// Without a tracer, a call that dispatch would stop at tyxemu raises
// SIGSYS; a handler here stands in for tyxemu and answers ENOSYS: that is
// how these tests see a call handed over. Dispatch is switched on only
// around each call, so that the test's own code (and the handler's return
// to it) runs as usual.
#pragma once

#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/ucontext.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <string>

#include "fast_path/routine.h"

namespace fast_path_test {

constexpr int64_t HANDED_OVER = -38;  // -ENOSYS: the call went to the (absent) tracer

// Linux's prctl values (linux/prctl.h of 5.11 on).
constexpr int SET_DISPATCH = 59;  // PR_SET_SYSCALL_USER_DISPATCH
constexpr unsigned long DISPATCH_ON = 1;
constexpr char SWITCH_PASS = 0;   // SYSCALL_DISPATCH_FILTER_ALLOW
constexpr char SWITCH_BLOCK = 1;  // SYSCALL_DISPATCH_FILTER_BLOCK

inline volatile char dispatch_switch = SWITCH_PASS;

inline void answer_for_tyxemu(int, siginfo_t*, void* context) {
    static_cast<ucontext_t*>(context)->uc_mcontext.gregs[REG_RAX] = HANDED_OVER;
    dispatch_switch = SWITCH_PASS;  // the handler's rt_sigreturn is made outside the routine
}

// Every call from outside the routine's Linux syscall is dispatched while
// the switch blocks, as tyxemu has it for a native process.
inline bool turn_dispatch_on() {
    struct sigaction action{};
    action.sa_sigaction = answer_for_tyxemu;
    action.sa_flags = SA_SIGINFO;
    if (sigaction(SIGSYS, &action, nullptr) != 0) return false;
    const auto& code = tyxemu::fast_path::routine();
    return prctl(SET_DISPATCH, DISPATCH_ON, code.allowed_from, code.allowed_length, &dispatch_switch) == 0;
}

// Maps the two pages at the routine's address, read and execute, as tyxemu does.
inline bool place_routine(const tyxemu::fast_path::settings& s) {
    using namespace tyxemu::fast_path;
    void* at = mmap(reinterpret_cast<void*>(routine_base), mapped_size, PROT_READ | PROT_WRITE,
                    MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE, -1, 0);
    if (at != reinterpret_cast<void*>(routine_base)) return false;
    auto pages = mapped_pages(s);
    std::memcpy(at, pages.data(), pages.size());
    return mprotect(at, mapped_size, PROT_READ | PROT_EXEC) == 0;
}

// A `syscall; ret` below 4 GiB and away from the routine, where a native
// image's own syscall instructions are; 0 when it cannot be placed.
inline uint64_t place_low_syscall() {
    constexpr uint64_t LOW_CODE = 0x10000000;
    constexpr uint8_t SYSCALL_RET[] = {0x0f, 0x05, 0xc3};
    constexpr std::size_t PAGE = 4096;
    void* at = mmap(reinterpret_cast<void*>(LOW_CODE), PAGE, PROT_READ | PROT_WRITE,
                    MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE, -1, 0);
    if (at != reinterpret_cast<void*>(LOW_CODE)) return 0;
    std::memcpy(at, SYSCALL_RET, sizeof SYSCALL_RET);
    mprotect(at, PAGE, PROT_READ | PROT_EXEC);
    return LOW_CODE;
}

// A call as a patched stub makes it: number in eax, arguments in the
// function registers, a call to the routine's entry.
inline int64_t call_routine(int64_t number, uint64_t a = 0, uint64_t b = 0, uint64_t c = 0, uint64_t d = 0,
                            uint64_t e = 0, uint64_t f = 0) {
    uint64_t entry = tyxemu::fast_path::routine().entry;
    register uint64_t r8 asm("r8") = e;
    register uint64_t r9 asm("r9") = f;
    register uint64_t r10 asm("r10");
    uint64_t result;
    dispatch_switch = SWITCH_BLOCK;
    asm volatile("call *%[entry]"
                 : "=a"(result), "+D"(a), "+S"(b), "+d"(c), "+c"(d), "+r"(r8), "+r"(r9), "=r"(r10)
                 : "a"(number), [entry] "r"(entry)
                 : "r11", "memory", "cc");
    dispatch_switch = SWITCH_PASS;
    return static_cast<int64_t>(result);
}

// A raw system call made from a `syscall; ret` at address.
inline int64_t syscall_at(uint64_t address, int64_t number, uint64_t a = 0, uint64_t b = 0, uint64_t c = 0,
                          uint64_t d = 0, uint64_t e = 0, uint64_t f = 0) {
    register uint64_t r10 asm("r10") = d;
    register uint64_t r8 asm("r8") = e;
    register uint64_t r9 asm("r9") = f;
    uint64_t result;
    dispatch_switch = SWITCH_BLOCK;
    asm volatile("call *%[at]"
                 : "=a"(result), "+D"(a), "+S"(b), "+d"(c), "+r"(r10), "+r"(r8), "+r"(r9)
                 : "a"(number), [at] "r"(address)
                 : "rcx", "r11", "memory", "cc");
    dispatch_switch = SWITCH_PASS;
    return static_cast<int64_t>(result);
}

// Runs body in a forked child; returns what it reported as failing ("" when
// nothing did, or a line when the child died).
inline std::string in_child(const std::function<void(std::string& failures)>& body) {
    constexpr std::size_t REPORT_SIZE = 1 << 16;
    void* shared = mmap(nullptr, REPORT_SIZE, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    if (shared == MAP_FAILED) return "no shared memory";
    std::memset(shared, 0, REPORT_SIZE);
    pid_t child = fork();
    if (child == 0) {
        std::string failures;
        body(failures);
        std::strncpy(static_cast<char*>(shared), failures.c_str(), REPORT_SIZE - 1);
        _exit(0);
    }
    int status = 0;
    waitpid(child, &status, 0);
    std::string report(static_cast<const char*>(shared));
    munmap(shared, REPORT_SIZE);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        report += "the child died (status " + std::to_string(status) + ")\n";
    return report;
}

}  // namespace fast_path_test
