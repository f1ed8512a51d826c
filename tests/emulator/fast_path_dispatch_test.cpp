// Syscall user dispatch as tyxemu sets it for a native process, run for
// real in a forked child without a tracer: only the routine's Linux
// syscall and tyxemu_call reach Linux; a call from anywhere else is
// handed to tyxemu.
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "fast_path/routine.h"
#include "fast_path_support.h"

namespace {

using namespace fast_path_test;
using tyxemu::fast_path::routine;

constexpr uint64_t SYSCALL_SIZE = 2;

// A call made from tyxemu_call as tyxemu sets it up: the stack pointer on
// the caller's return address and stack pointer.
int64_t call_from_tyxemu_call(int64_t number) {
    uint64_t record[2];
    uint64_t gadget = routine().tyxemu_call;
    int64_t result;
    dispatch_switch = SWITCH_BLOCK;
    asm volatile(
        "lea 1f(%%rip), %%rcx\n"
        "mov %%rcx, (%[record])\n"
        "mov %%rsp, 8(%[record])\n"
        "mov %[record], %%rsp\n"
        "jmp *%[gadget]\n"
        "1:\n"
        : "=a"(result)
        : "a"(number), [record] "r"(record), [gadget] "r"(gadget)
        : "rcx", "r11", "memory", "cc");
    dispatch_switch = SWITCH_PASS;
    return result;
}

TEST(FastPathDispatch, OnlyTheRoutinesLinuxSyscallReachesLinux) {
    std::string report = in_child([](std::string& failures) {
        uint64_t low = place_low_syscall();
        if (low == 0 || !place_routine({}) || !turn_dispatch_on()) {
            failures = "cannot set the routine and dispatch up\n";
            return;
        }
        const pid_t parent = getppid();
        struct call_site {
            const char* name;
            uint64_t address;  // of a syscall instruction
            bool reaches_linux;
        };
        const call_site sites[] = {
            {"the routine's Linux syscall", routine().linux_return - SYSCALL_SIZE, true},
            {"the routine's forward syscall", routine().forward_return - SYSCALL_SIZE, false},
            {"a syscall of the image", low, false},
        };
        for (const auto& site : sites) {
            int64_t result = syscall_at(site.address, SYS_getppid);
            int64_t expected = site.reaches_linux ? parent : HANDED_OVER;
            if (result != expected) failures += std::string(site.name) + ": " + std::to_string(result) + "\n";
        }
        if (call_from_tyxemu_call(SYS_getppid) != parent) failures += "tyxemu_call did not reach Linux\n";
        // A library's syscall (above 4 GiB) is no exception while dispatch is on.
        dispatch_switch = SWITCH_BLOCK;
        long from_library = syscall(SYS_getppid);
        dispatch_switch = SWITCH_PASS;
        if (from_library != HANDED_OVER && !(from_library == -1 && errno == -HANDED_OVER))
            failures += "a library's call reached Linux: " + std::to_string(from_library) + "\n";
    });
    EXPECT_EQ(report, "");
}

}  // namespace
