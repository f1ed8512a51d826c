// The system-test runner: a fresh TyxOS root, a tyxemu machine started on
// it (tyxemu makes the machine's own namespaces), and the means to watch
// it: the console log, the trace, control commands.
//
//   tyxemu_test::test_root root;
//   root.add_program("/sbin/tyxinit", "tyxinit");        // from TYXOS_BIN_DIR
//   root.add_symlink("/bin/sh", "/usr/bin/sh");          // a host program, through /usr
//   root.add_file("/etc/tyxinit/a.job", "Program=/bin/x\n");
//
//   tyxemu_test::machine_options opts;                   // tick 1000 us, trace on
//   opts.program = {"/bin/raster", "bars"};              // empty: boot /sbin/tyxinit
//   tyxemu_test::machine m(root, opts);
//   ASSERT_TRUE(m.wait_for_console("tyxinit: ready (pid 1)\n"));
//   m.control("crash 1");                                // any control line
//   EXPECT_TRUE(m.wait_for_trace("sys_sleep(100)"));
//   EXPECT_TRUE(m.wait_for_output({"tyxinit", 1}, "tyxinit: TyxOS process 1, generation 2 (reincarnated)\n"));
//   for (const auto& line : m.parsed_trace())            // tick, pid, program, call, ...
//       if (line.call == "sys_kill") ...
//   int status = m.stop();                               // tyxemu's exit status
//
// TYXEMU_RUNNER_ARGS in the environment adds options to every machine
// (for example "--seccomp" or "--no-pin"), to rerun tests in another mode.
//
// Every wait takes a deadline and returns false when it passes; the
// destructors stop the machine, leave no process behind and remove the
// root. Nothing here sleeps for a fixed time to wait for something.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "trace_format/trace_line.h"

namespace tyxemu_test {

using std::chrono::milliseconds;
// A wait ends as soon as what it waits for is there, so the deadline only
// bounds a test that fails; it is long because a loaded machine (CI runs
// every test at once) can hold a process back for seconds.
constexpr milliseconds DEFAULT_DEADLINE{30000};

// ---- the trace, line by line ----
//
// tyxemu writes one line per native call and one per event
// (trace_format/trace_line.h):
//
//   TICK PID PROGRAM sys_NAME(ARG, ...) = RESULT[ (NOTE)]
//   TICK PID PROGRAM -- EVENT
//
// Strings and buffers are quoted with C escapes; of a buffer the trace
// shows at most the first 64 bytes, then "...". Every system test reads
// the trace through trace_line, so a cut buffer is never taken as whole.
struct trace_line : trace_format::trace_line {
    std::string bytes;  // the first quoted argument, decoded, as far as shown
    bool cut = false;   // that argument was longer than the trace shows
    std::string text;   // the whole line
};

// A line of either shape, or nothing when the line is neither.
std::optional<trace_line> parse_trace_line(const std::string& line);
// The complete lines of a trace text that parse (a last line without
// its newline is still being written, and is left out).
std::vector<trace_line> parse_trace(const std::string& trace);

// ---- what one native program wrote, read from the trace ----
//
// Native programs write a message in pieces, one sys_write each, and every
// process shares the console, so on the console one program's message can
// be cut by another's output. The trace keeps each process's writes apart:
// each "sys_write(1, "...", n) = r" line carries the bytes. The output of
// a writer is the bytes its processes wrote to descriptor 1, write by
// write in trace order (for one process, the order of its calls).
//
// tyxemu shows at most the first 64 bytes of a buffer, then "...". Of a
// write cut so, the output holds the bytes shown, then TRACE_CUT: a text
// that runs past the cut is never found, rather than guessed at.
constexpr int ANY_PID = 0;
extern const std::string TRACE_CUT;

// Processes by program name as the trace shows it, and by TyxOS pid.
struct writer {
    writer(std::string program_name, int tyxos_pid = ANY_PID) : program(std::move(program_name)), pid(tyxos_pid) {}
    writer(const char* program_name, int tyxos_pid = ANY_PID) : program(program_name), pid(tyxos_pid) {}
    std::string program;
    int pid;
};

// One write to descriptor 1, as one trace line shows it.
struct traced_write {
    std::string program;
    int pid = 0;
    std::string bytes;  // what was written, as far as the trace shows it
    bool cut = false;   // more was written than the trace shows
};

// The write that a complete trace line shows, if it shows a write to
// descriptor 1 that wrote something.
std::optional<traced_write> write_in_trace_line(const std::string& line);
// The output of a writer in a whole trace text (its last line only if
// it is complete).
std::string output_in_trace(const std::string& trace, const writer& who);

// Where the build put the native programs and tyxemu (build/bin).
std::string bin_dir();
std::string tyxemu_path();

// A fresh temporary TyxOS root. Paths given are TyxOS paths ("/bin/x").
class test_root {
public:
    test_root();
    ~test_root();
    test_root(const test_root&) = delete;
    test_root& operator=(const test_root&) = delete;

    const std::string& path() const { return path_; }  // the host directory
    std::string host_path(const std::string& tyxos_path) const;

    // Copies a built program: a name is looked up in bin_dir(), a path
    // that starts with "/" is taken as it stands.
    void add_program(const std::string& tyxos_path, const std::string& built);
    void add_file(const std::string& tyxos_path, const std::string& content, int mode = 0644);
    void add_dir(const std::string& tyxos_path);
    void add_symlink(const std::string& tyxos_path, const std::string& target);
    void add_fifo(const std::string& tyxos_path);
    bool exists(const std::string& tyxos_path) const;
    std::string read_file(const std::string& tyxos_path) const;

private:
    std::string path_;
};

struct machine_options {
    int tick_us = 1000;
    std::vector<std::string> program;      // PROGRAM [ARG...]; empty: boot /sbin/tyxinit
    std::vector<std::string> faults;       // --fault rules
    std::vector<std::string> extra_args;   // any other tyxemu options
    bool reincarnate = false;
    bool trace = true;
    std::string until;                     // --until TEXT
    double timeout_seconds = 60;           // --timeout: a safety net, not a test
    std::optional<uid_t> user;             // run tyxemu as this user (and group), from root
};

class machine {
public:
    machine(const test_root& root, const machine_options& opts = {});
    ~machine();
    machine(const machine&) = delete;
    machine& operator=(const machine&) = delete;

    // Waits until the console log holds text (searched from the start).
    // Every wait on the logs also ends, false, when tyxemu has ended
    // without them holding it.
    bool wait_for_console(const std::string& text, milliseconds deadline = DEFAULT_DEADLINE);
    // Waits until the console log holds text at least count times.
    bool wait_for_console_count(const std::string& text, int count, milliseconds deadline = DEFAULT_DEADLINE);
    bool wait_for_trace(const std::string& text, milliseconds deadline = DEFAULT_DEADLINE);
    // Waits until the output of who (see writer) holds text, at least
    // count times.
    bool wait_for_output(const writer& who, const std::string& text, milliseconds deadline = DEFAULT_DEADLINE);
    bool wait_for_output_count(const writer& who, const std::string& text, int count,
                               milliseconds deadline = DEFAULT_DEADLINE);

    std::string console() const;   // the console log so far
    std::string trace() const;     // the trace so far
    std::vector<std::string> trace_lines() const;
    std::vector<trace_line> parsed_trace() const;  // the complete lines so far
    // Those from the first'th on: a long run is read as it goes, without
    // copying again what was read before.
    std::vector<trace_line> parsed_trace_from(std::size_t first) const;
    std::string output() const;    // tyxemu's own stdout and stderr
    std::string output_of(const writer& who) const;  // from the trace so far

    // One control line ("crash 1", "kill 3", "freeze 2", "thaw 2", "stop").
    bool control(const std::string& line);
    // Types text on the console; control escapes are applied to it here.
    bool type(const std::string& text);

    // Waits for tyxemu to end by itself; its exit status, or nothing.
    std::optional<int> wait_exit(milliseconds deadline = DEFAULT_DEADLINE);
    // "stop", then waits; kills everything if it does not end in time.
    std::optional<int> stop(milliseconds deadline = DEFAULT_DEADLINE);
    // Sends a signal to tyxemu itself.
    bool signal_tyxemu(int signal);
    bool running();
    pid_t launcher_pid() const { return child_; }

    const std::string& work_dir() const { return work_; }
    // The control FIFO, for a program the test runs that sends commands itself.
    const std::string& control_path() const { return control_path_; }

private:
    void kill_everything();
    bool wait_on_machine(milliseconds deadline, const std::function<bool()>& ready);
    void read_new_lines() const;

    std::string work_;
    std::string console_path_;
    std::string trace_path_;
    std::string control_path_;
    std::string output_path_;
    pid_t child_ = -1;  // tyxemu
    std::optional<int> status_;
    // The trace's lines, read on from where the last look stopped.
    mutable std::vector<trace_line> lines_;
    mutable std::size_t trace_read_ = 0;
};

// Waits until ready() holds, looking every few milliseconds; false when
// the deadline passes first.
bool wait_for(const std::function<bool()>& ready, milliseconds deadline = DEFAULT_DEADLINE);

}  // namespace tyxemu_test
