// A program started for a benchmark: standard input from /dev/null, its
// standard output and error added to one file (/dev/null when it is not
// looked at).
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

constexpr mode_t BENCH_OUTPUT_MODE = 0644;

// args[0] is the program's path. The child's pid, or -1.
inline pid_t start_quietly(const std::vector<std::string>& args, const std::string& output = "/dev/null") {
    std::fflush(nullptr);  // nothing of ours written twice by the child
    pid_t child = fork();
    if (child == 0) {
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
