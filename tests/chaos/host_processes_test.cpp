// The campaign's look at the machine from the host: CPU time of a process
// tree, and processes left in a root, on processes of the test's own.
#include <gtest/gtest.h>

#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <thread>

#include "host_processes.h"
#include "invariants.h"
#include "job_mix.h"
#include "temp_folder.h"
#include "tyxemu_runner.h"

namespace {

using namespace std::chrono_literals;
using chaos::cpu_seconds_between;
using chaos::leftovers;
using chaos::processes_under;

constexpr auto STRETCH = 400ms;

// A child that spins or sleeps, with a grandchild that sleeps, working in dir.
pid_t start_child(bool spin, const std::string& dir) {
    pid_t child = fork();
    if (child != 0) return child;
    if (chdir(dir.c_str()) != 0) _exit(1);
    if (fork() == 0) {
        for (;;) pause();
    }
    for (;;) {
        if (!spin) pause();
        asm volatile("" ::: "memory");  // a loop the compiler keeps
    }
}

void end_child(pid_t child) {
    for (const auto& p : processes_under(child)) kill(p.pid, SIGKILL);
    waitpid(child, nullptr, 0);
}

double share_over_stretch(pid_t root) {
    auto before = processes_under(root);
    auto start = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(STRETCH);
    auto after = processes_under(root);
    std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
    return cpu_seconds_between(before, after) / took.count();
}

TEST(HostProcesses, ASpinningTreeUsesItsCpuAndASleepingOneNone) {
    test_support::temp_folder dir("chaos-host");
    pid_t spinning = start_child(true, dir.path());
    pid_t sleeping = start_child(false, dir.path());
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(processes_under(spinning).size(), 2u) << "the child and its child";
    EXPECT_GT(share_over_stretch(spinning), chaos::SPIN_CPU_SHARE);
    EXPECT_LT(share_over_stretch(sleeping), chaos::SPIN_CPU_SHARE);
    end_child(spinning);
    end_child(sleeping);
}

TEST(HostProcesses, WhatOutlivesItsMachineIsLeftOver) {
    test_support::temp_folder root("chaos-host"), elsewhere("chaos-host");
    pid_t inside = start_child(false, root.path());
    pid_t outside = start_child(false, elsewhere.path());
    std::this_thread::sleep_for(50ms);
    auto seen = processes_under(outside);
    // Seen while the machine ran, or working in its root: both are left over.
    EXPECT_EQ(leftovers(seen, root.path()).size(), 2u + 2u);
    // Killed processes take a moment to go, as after a machine's end.
    constexpr auto GRACE = 2s;
    end_child(inside);
    EXPECT_TRUE(tyxemu_test::wait_for([&] { return leftovers(seen, root.path()).size() == 2u; }, GRACE));
    end_child(outside);
    EXPECT_TRUE(tyxemu_test::wait_for([&] { return leftovers(seen, root.path()).empty(); }, GRACE));
}

// The same look at a real machine: while it runs, its processes are found
// under tyxemu and by their root; once it is stopped, none is left.
TEST(HostProcesses, AMachinesProcessesAreFoundAndGoWithIt) {
    tyxemu_test::test_root root;
    chaos::build_root(root);
    tyxemu_test::machine m(root);
    ASSERT_TRUE(m.wait_for_output("tyxinitd", "tyxinitd: ready\n")) << m.output();
    ASSERT_TRUE(m.wait_for_console("sup-job: keep start")) << m.console();
    auto seen = processes_under(m.launcher_pid());
    // tyxemu, process 1, the supervisor, keep, host, stay, quick at least.
    EXPECT_GE(seen.size(), 6u);
    EXPECT_GE(leftovers({}, root.path()).size(), 4u) << "the machine's processes have its root as /";
    EXPECT_EQ(m.stop(), 0);
    constexpr auto GRACE = 2s;
    std::vector<std::string> left;
    EXPECT_TRUE(tyxemu_test::wait_for([&] {
        left = leftovers(seen, root.path());
        return left.empty();
    }, GRACE)) << left.front();
}

cpu_set_t cpus_of(pid_t pid) {
    cpu_set_t set;
    CPU_ZERO(&set);
    sched_getaffinity(pid, sizeof set, &set);
    return set;
}

// Pinned by default, tyxemu and its native processes share one CPU, a
// native one whose exec failed included; a Linux program runs anywhere.
TEST(HostProcesses, NativeProcessesShareTyxemusCpuAndLinuxOnesRunAnywhere) {
    cpu_set_t ours = cpus_of(0);
    if (CPU_COUNT(&ours) < 2) GTEST_SKIP() << "one CPU: nothing to pin to";
    const char* more = std::getenv("TYXEMU_RUNNER_ARGS");
    if (more != nullptr && std::string(more).find("--no-pin") != std::string::npos) GTEST_SKIP() << "--no-pin";
    tyxemu_test::test_root root;
    root.add_program("/bin/emu_fast", "emu_fast");
    tyxemu_test::machine_options opts;
    opts.program = {"/bin/emu_fast", "pins"};
    opts.trace = false;
    tyxemu_test::machine m(root, opts);
    ASSERT_TRUE(m.wait_for_console("emu_fast: exec failed\n")) << m.console() << m.output();
    std::vector<chaos::host_process> seen;
    auto named = [&](const std::string& name) {
        return std::count_if(seen.begin(), seen.end(), [&](const auto& p) { return p.name == name; });
    };
    ASSERT_TRUE(tyxemu_test::wait_for([&] {
        seen = processes_under(m.launcher_pid());
        return named("sleep") == 1 && named("emu_fast") == 2;
    })) << m.output();
    cpu_set_t pinned = cpus_of(m.launcher_pid());
    ASSERT_EQ(CPU_COUNT(&pinned), 1);
    for (const auto& p : seen) {
        SCOPED_TRACE(p.name);
        cpu_set_t cpus = cpus_of(p.pid);
        if (p.name == "emu_fast") {
            EXPECT_TRUE(CPU_EQUAL(&cpus, &pinned));
        }
        if (p.name == "sleep") {
            EXPECT_TRUE(CPU_EQUAL(&cpus, &ours));
        }
    }
    EXPECT_EQ(m.stop(), 0);
}

}  // namespace
