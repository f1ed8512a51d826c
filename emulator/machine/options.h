// tyxemu's command line: tyxemu [OPTIONS] [-- PROGRAM [ARG...]]
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/machine_limits.h"
#include "devices/framebuffer_device.h"
#include "instruments/faults.h"

namespace tyxemu {

// Exit statuses of tyxemu itself. A tool run otherwise ends with its
// program's status (0 for a native exit, 128 + N for a fatal signal N).
constexpr int EXIT_USAGE = 2;
constexpr int EXIT_NO_PTRACE = 3;
constexpr int EXIT_START_FAILED = 4;
constexpr int EXIT_NO_NAMESPACES = 5;  // no PID and mount namespace could be made
constexpr int EXIT_NO_PTY = 6;         // no pseudo-terminal for the console
constexpr int EXIT_TIMEOUT = 124;
constexpr int EXIT_SIGNAL_BASE = 128;

constexpr int64_t DEFAULT_TICK_US = 10000;
constexpr const char* DEFAULT_PROGRAM = "/sbin/tyxinit";

// --gdb PORT[:PROGRAM]: gdb's remote protocol on 127.0.0.1:PORT (0: a
// free one, told on standard error), for process 1 or the first process
// that executes PROGRAM, held at its first instruction until gdb comes.
struct gdb_option {
    uint16_t port = 0;
    std::string program;  // a TyxOS path; empty: process 1
};

struct options {
    std::string root;
    int64_t tick_us = DEFAULT_TICK_US;
    std::string console_log;
    std::string trace;
    std::string control;
    std::string until;
    std::vector<fault_rule> faults;
    std::optional<double> timeout_seconds;
    bool reincarnate = false;
    bool pin_cpu = true;
    bool quiet = false;
    bool seccomp = false;    // stop native calls by a filter, not by syscall user dispatch or PTRACE_SYSCALL
    bool fast_path = true;   // the plain native calls translated inside the process
    bool stats = false;  // counts of calls, stops and ptrace operations at the end
    bool share_network = false;  // the host's network namespace instead of one of the machine's own
    machine_limits limits;       // --max-processes, --max-memory
    std::vector<std::string> program;  // PROGRAM and its arguments; empty: boot
    framebuffer_options framebuffer;
    std::optional<gdb_option> gdb;
    bool help = false;
    bool check = false;  // --check: only the host's fitness for a machine

    std::string program_path() const;
    // PROGRAM is /sbin/tyxinit (or none is given): process 1 boots the
    // machine, with no descriptor open and nothing mounted for it.
    bool boots() const;
    // Process 1 is reincarnated when it boots or --reincarnate is given.
    bool reincarnates() const;
};

struct options_parse {
    std::optional<options> opts;
    std::string error;
};
options_parse parse_options(const std::vector<std::string>& args);

// One row of the option table, from which both parse_options and
// help_text are made: an option that the one knows, the other shows.
struct option_spec {
    std::string_view name;        // "--root"
    std::string_view value_name;  // "DIR"; empty for an option that takes no value
    std::string_view help;        // its description, "\n" between lines
    // Takes the value ("" for an option without one) into out; answers ""
    // or why the value is refused.
    std::string (*apply)(options& out, const std::string& value);
    std::string_view alias = {};  // a second name that the help does not show
};
std::span<const option_spec> option_table();

std::string help_text();

}  // namespace tyxemu
