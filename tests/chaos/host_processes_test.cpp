// The campaign's look at the machine from the host: CPU time of a process
// tree, and processes left in a root, on processes of the test's own.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "host_processes.h"
#include "invariants.h"
#include "job_mix.h"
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

struct temp_dir {
    std::string path;
    temp_dir() {
        const char* base = getenv("TMPDIR");
        std::string pattern = std::string(base ? base : "/tmp") + "/chaos-host.XXXXXX";
        path = mkdtemp(pattern.data());
    }
    ~temp_dir() { std::filesystem::remove_all(path); }
};

double share_over_stretch(pid_t root) {
    auto before = processes_under(root);
    auto start = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(STRETCH);
    auto after = processes_under(root);
    std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
    return cpu_seconds_between(before, after) / took.count();
}

TEST(HostProcesses, ASpinningTreeUsesItsCpuAndASleepingOneNone) {
    temp_dir dir;
    pid_t spinning = start_child(true, dir.path);
    pid_t sleeping = start_child(false, dir.path);
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(processes_under(spinning).size(), 2u) << "the child and its child";
    EXPECT_GT(share_over_stretch(spinning), chaos::SPIN_CPU_SHARE);
    EXPECT_LT(share_over_stretch(sleeping), chaos::SPIN_CPU_SHARE);
    end_child(spinning);
    end_child(sleeping);
}

TEST(HostProcesses, WhatOutlivesItsMachineIsLeftOver) {
    temp_dir root, elsewhere;
    pid_t inside = start_child(false, root.path);
    pid_t outside = start_child(false, elsewhere.path);
    std::this_thread::sleep_for(50ms);
    auto seen = processes_under(outside);
    // Seen while the machine ran, or working in its root: both are left over.
    EXPECT_EQ(leftovers(seen, root.path).size(), 2u + 2u);
    // Killed processes take a moment to go, as after a machine's end.
    constexpr auto GRACE = 2s;
    end_child(inside);
    EXPECT_TRUE(tyxemu_test::wait_for([&] { return leftovers(seen, root.path).size() == 2u; }, GRACE));
    end_child(outside);
    EXPECT_TRUE(tyxemu_test::wait_for([&] { return leftovers(seen, root.path).empty(); }, GRACE));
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

}  // namespace
