// A program started for a benchmark: standard input from /dev/null, its
// standard output and error added to one file (/dev/null when it is not
// looked at); with ONE_CPU, kept to the CPU it starts on, as tyxemu keeps
// itself and its native processes unless told --no-pin.
#pragma once

#include <fcntl.h>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "bench_clock.h"

constexpr mode_t BENCH_OUTPUT_MODE = 0644;

// args[0] is the program's path. The child's pid, or -1.
inline pid_t start_quietly(const std::vector<std::string>& args, const std::string& output = "/dev/null",
                           bool one_cpu = false) {
    std::fflush(nullptr);  // nothing of ours written twice by the child
    pid_t child = fork();
    if (child == 0) {
        if (one_cpu) {
            cpu_set_t one;
            CPU_ZERO(&one);
            CPU_SET(sched_getcpu(), &one);
            sched_setaffinity(0, sizeof one, &one);
        }
        int null = open("/dev/null", O_RDWR);
        int out = open(output.c_str(), O_WRONLY | O_CREAT | O_APPEND, BENCH_OUTPUT_MODE);
        dup2(null, STDIN_FILENO);
        dup2(out, STDOUT_FILENO);
        dup2(out, STDERR_FILENO);
        std::vector<char*> argv;
        for (const auto& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
        argv.push_back(nullptr);
        execv(argv[0], argv.data());
        _exit(127);
    }
    return child;
}

// A run to its end, its output in OUTPUT (emptied first): the nanoseconds
// from its fork to its reaping, or -1 when it did not exit with 0.
inline long long timed_run(const std::vector<std::string>& args, const std::string& output, bool one_cpu = false) {
    std::remove(output.c_str());
    std::fflush(nullptr);
    long long begun = now_ns();
    pid_t child = start_quietly(args, output, one_cpu);
    int status = 0;
    if (child < 0 || waitpid(child, &status, 0) != child) return -1;
    long long spent = now_ns() - begun;
    return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? spent : -1;
}
