// Pinning: tyxemu on one of the CPUs it had, a native process on that
// same one, a Linux program on all of them; without pinning nobody moves.
#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "core/cpu_pinning.h"

namespace {

using tyxemu::cpu_pinning;

cpu_set_t affinity_of(pid_t pid) {
    cpu_set_t set;
    CPU_ZERO(&set);
    EXPECT_EQ(sched_getaffinity(pid, sizeof set, &set), 0);
    return set;
}

// A child that waits to be killed, as a process of the machine would run.
struct waiting_child {
    pid_t pid = fork();
    waiting_child() {
        if (pid == 0) {
            pause();
            _exit(0);
        }
    }
    ~waiting_child() {
        if (pid <= 0) return;
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
    }
};

// The test's process gets its CPUs back for the tests after it.
struct affinity_restorer {
    cpu_set_t saved = affinity_of(0);
    ~affinity_restorer() { sched_setaffinity(0, sizeof saved, &saved); }
};

TEST(CpuPinning, NativeProcessesShareTyxemusCpuAndLinuxOnesKeepAll) {
    affinity_restorer restorer;
    const cpu_set_t wide = restorer.saved;
    if (CPU_COUNT(&wide) < 2) GTEST_SKIP() << "one CPU: pinned and wide are the same";
    cpu_pinning pinning;
    pinning.start(true);
    const cpu_set_t own = affinity_of(0);
    ASSERT_EQ(CPU_COUNT(&own), 1);
    cpu_set_t inside;
    CPU_AND(&inside, &own, &wide);
    EXPECT_EQ(CPU_COUNT(&inside), 1) << "tyxemu's CPU is one it had";

    waiting_child child;
    ASSERT_GT(child.pid, 0);
    pinning.place(child.pid, true);
    cpu_set_t native = affinity_of(child.pid);
    EXPECT_TRUE(CPU_EQUAL(&native, &own));
    pinning.place(child.pid, false);
    cpu_set_t linux_program = affinity_of(child.pid);
    EXPECT_TRUE(CPU_EQUAL(&linux_program, &wide));
}

TEST(CpuPinning, WithoutItNothingMoves) {
    const cpu_set_t wide = affinity_of(0);
    cpu_pinning pinning;
    pinning.start(false);
    cpu_set_t own = affinity_of(0);
    EXPECT_TRUE(CPU_EQUAL(&own, &wide));
    waiting_child child;
    ASSERT_GT(child.pid, 0);
    pinning.place(child.pid, true);
    cpu_set_t native = affinity_of(child.pid);
    EXPECT_TRUE(CPU_EQUAL(&native, &wide));
}

}  // namespace
