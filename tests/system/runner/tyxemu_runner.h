// The system-test runner: a fresh TyxOS root, a tyxemu machine started on
// it (inside a PID namespace of its own where one can be had), and the
// means to watch it: the console log, the trace, control commands.
//
//   tyxemu_test::test_root root;
//   root.add_program("/sbin/tyxinit", "tyxinit");        // from TYXOS_BIN_DIR
//   root.add_symlink("/bin/sh", "/bin/sh");              // a host program
//   root.add_file("/etc/tyxinit/a.job", "Program=/bin/x\n");
//
//   tyxemu_test::machine_options opts;                   // tick 1000 us, trace on
//   opts.program = {"/bin/raster", "bars"};              // empty: boot /sbin/tyxinit
//   tyxemu_test::machine m(root, opts);
//   ASSERT_TRUE(m.wait_for_console("tyxinit: ready (pid 1)\n"));
//   m.control("crash 1");                                // any control line
//   EXPECT_TRUE(m.wait_for_trace("sys_sleep(100)"));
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
#include <optional>
#include <string>
#include <vector>

namespace tyxemu_test {

using std::chrono::milliseconds;
constexpr milliseconds DEFAULT_DEADLINE{10000};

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
    bool pid_namespace = true;             // false only for tests of tyxemu's own clean-up
};

class machine {
public:
    machine(const test_root& root, const machine_options& opts = {});
    ~machine();
    machine(const machine&) = delete;
    machine& operator=(const machine&) = delete;

    // Waits until the console log holds text (searched from the start).
    bool wait_for_console(const std::string& text, milliseconds deadline = DEFAULT_DEADLINE);
    // Waits until the console log holds text at least count times.
    bool wait_for_console_count(const std::string& text, int count, milliseconds deadline = DEFAULT_DEADLINE);
    bool wait_for_trace(const std::string& text, milliseconds deadline = DEFAULT_DEADLINE);

    std::string console() const;   // the console log so far
    std::string trace() const;     // the trace so far
    std::vector<std::string> trace_lines() const;
    std::string output() const;    // tyxemu's own stdout and stderr

    // One control line ("crash 1", "kill 3", "freeze 2", "thaw 2", "stop").
    bool control(const std::string& line);
    // Types text on the console; control escapes are applied to it here.
    bool type(const std::string& text);

    // Waits for tyxemu to end by itself; its exit status, or nothing.
    std::optional<int> wait_exit(milliseconds deadline = DEFAULT_DEADLINE);
    // "stop", then waits; kills everything if it does not end in time.
    std::optional<int> stop(milliseconds deadline = DEFAULT_DEADLINE);
    // Sends a signal to tyxemu itself (not to the namespace's shell).
    bool signal_tyxemu(int signal);
    bool running();
    pid_t launcher_pid() const { return child_; }

    const std::string& work_dir() const { return work_; }

private:
    void kill_everything();

    std::string work_;
    std::string console_path_;
    std::string trace_path_;
    std::string control_path_;
    std::string output_path_;
    pid_t child_ = -1;  // unshare, or tyxemu itself
    std::optional<int> status_;
};

// Whether `unshare --pid --fork --mount-proc` works here.
bool pid_namespaces_available();

}  // namespace tyxemu_test
