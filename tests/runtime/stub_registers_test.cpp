// Runs the stub_probe fixture under ptrace and checks, at the register
// level, what its stubs hand the kernel and that they return rax unchanged.
// Every call is skipped at its entry, so nothing reaches the host kernel.
#include <gtest/gtest.h>

#include <csignal>
#include <cstdint>
#include <sys/ptrace.h>
#include <sys/user.h>
#include <sys/wait.h>
#include <unistd.h>

#include <vector>

#include "native.h"

namespace {

struct tracee {
    pid_t pid = -1;
    ~tracee() {
        if (pid > 0) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
    }
    // Resumes to the next syscall stop; false when the process is gone.
    bool next_stop() {
        int status = 0;
        if (ptrace(PTRACE_SYSCALL, pid, nullptr, nullptr) != 0) return false;
        if (waitpid(pid, &status, 0) != pid) return false;
        return WIFSTOPPED(status) && WSTOPSIG(status) == (SIGTRAP | 0x80);
    }
    user_regs_struct regs() {
        user_regs_struct r{};
        ptrace(PTRACE_GETREGS, pid, nullptr, &r);
        return r;
    }
    void set(const user_regs_struct& r) { ptrace(PTRACE_SETREGS, pid, nullptr, &r); }
};

// Stops at the next call's entry, skips it, and answers it with result.
user_regs_struct answer_next_call(tracee& t, uint64_t result) {
    EXPECT_TRUE(t.next_stop());
    user_regs_struct entry = t.regs();
    user_regs_struct skipped = entry;
    skipped.orig_rax = static_cast<uint64_t>(-1);
    t.set(skipped);
    EXPECT_TRUE(t.next_stop());
    user_regs_struct exit = t.regs();
    exit.rax = result;
    t.set(exit);
    return entry;
}

TEST(NativeStub, PassesSixArgumentsAndReturnsRaxUnchanged) {
    tracee t;
    t.pid = fork();
    ASSERT_GE(t.pid, 0);
    if (t.pid == 0) {
        ptrace(PTRACE_TRACEME, 0, nullptr, nullptr);
        execl(STUB_PROBE_PATH, "stub_probe", static_cast<char*>(nullptr));
        _exit(127);
    }
    int status = 0;
    ASSERT_EQ(waitpid(t.pid, &status, 0), t.pid);
    ASSERT_TRUE(WIFSTOPPED(status)) << "the fixture did not start under trace";
    ptrace(PTRACE_SETOPTIONS, t.pid, nullptr, PTRACE_O_TRACESYSGOOD | PTRACE_O_EXITKILL);

    const uint64_t wide_negative = 0xfedcba9876543210ull;
    auto mmap = answer_next_call(t, wide_negative);
    EXPECT_EQ(mmap.orig_rax, uint64_t(native_call::mmap));
    EXPECT_EQ(mmap.rdi, 0x1111u);
    EXPECT_EQ(mmap.rsi, 0x2222u);
    EXPECT_EQ(mmap.rdx & 0xffffffff, 0x3333u);
    EXPECT_EQ(mmap.r10 & 0xffffffff, 0x4444u) << "fourth argument in r10";
    EXPECT_EQ(mmap.r8 & 0xffffffff, 0x5555u) << "fifth argument in r8";
    EXPECT_EQ(mmap.r9, 0x6666u) << "sixth argument in r9";

    auto echo = answer_next_call(t, 0);
    EXPECT_EQ(echo.orig_rax, 3u);
    EXPECT_EQ(echo.rdi, wide_negative) << "sys_mmap returned all 64 bits unchanged";

    auto attr = answer_next_call(t, static_cast<uint64_t>(int64_t{-7}));
    EXPECT_EQ(attr.orig_rax, uint64_t(native_call::attr_set));
    EXPECT_EQ(attr.rdi, 0x10u);
    EXPECT_EQ(attr.rsi, 0x20u);
    EXPECT_EQ(attr.rdx, 0x30u);
    EXPECT_EQ(attr.r10 & 0xffffffff, 0x40u) << "fourth argument in r10";
    EXPECT_EQ(attr.r8 & 0xffffffff, 0x50u) << "fifth argument in r8";

    auto echo2 = answer_next_call(t, 0);
    EXPECT_EQ(static_cast<int64_t>(echo2.rdi), -7) << "a negative result came back unchanged";

    auto last = answer_next_call(t, 0);
    EXPECT_EQ(last.orig_rax, uint64_t(native_call::exit)) << "main's return ends in sys_exit";
}

}  // namespace
