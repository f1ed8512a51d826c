// What a shell command printed and the status it ended with: for tests
// that run a program of the project as its users run it.
#pragma once

#include <stdio.h>
#include <sys/wait.h>

#include <string>

namespace test_support {

struct shell_output {
    int status = -1;  // the exit status; -1 when it did not exit
    std::string text;  // its standard output
};

inline shell_output run_shell(const std::string& command) {
    shell_output result;
    FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) return result;
    char buffer[4096];
    size_t got;
    while ((got = fread(buffer, 1, sizeof buffer, pipe)) > 0) result.text.append(buffer, got);
    int status = pclose(pipe);
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return result;
}

}  // namespace test_support
