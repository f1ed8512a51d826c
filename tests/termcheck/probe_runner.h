// Runs programs for the termcheck tests: on a pseudo-terminal of a chosen
// size, or with their output captured, always with an explicit environment.
#pragma once

#include <sys/ioctl.h>

#include <string>
#include <vector>

namespace probe {

// Where the child's descriptors go.
struct Launch {
    std::vector<std::string> argv;  // argv[0] is the path that is executed
    std::vector<std::string> env;   // the whole environment, nothing inherited
    winsize size{40, 100, 800, 600};
    // Each descriptor is the terminal or not: stdin then reads an empty
    // pipe, stdout and stderr write one file.
    bool stdin_on_terminal = true;
    bool stdout_on_terminal = true;
    bool stderr_on_terminal = true;
};

struct Outcome {
    std::string terminal;     // every byte the child wrote to the terminal
    std::string file;         // what the child wrote to the stdout file
    int exit_status = -1;     // -1 unless the child exited normally
    bool timed_out = false;
};

// Runs launch.argv on a fresh pseudo-terminal in raw mode (no output
// processing, so the bytes are exactly the program's own).
Outcome run_on_terminal(const Launch &launch);

// Why this host gives no pseudo-terminal (no devpts at /dev/pts, as in a
// bare chroot), or empty where it gives one: a test that needs one is
// skipped with it.
std::string no_pseudo_terminal();

// Runs argv with stdout and stderr into one pipe; returns what came out.
Outcome run_captured(const std::vector<std::string> &argv, const std::vector<std::string> &env);

std::string read_file(const std::string &path);
void write_file(const std::string &path, const std::string &text);

}  // namespace probe
