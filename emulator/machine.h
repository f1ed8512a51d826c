// The machine: the processes of one TyxOS run, the event loop that traces
// them, and the kernel state that outlives any one of them (the clock, the
// console, the mounts, /proc/tyxinit, the generation of process 1).
#pragma once

#include <sched.h>
#include <sys/types.h>

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>

#include "console.h"
#include "control.h"
#include "handlers.h"
#include "options.h"
#include "process.h"
#include "trace.h"

namespace tyxemu {

// What a TyxOS path names once /dev and /proc are taken into account.
struct node {
    enum class kind { missing, plain, console, tyxinit, framebuffer, null_device } what = kind::missing;
    std::string guest;
    std::string host;
};

class machine {
public:
    explicit machine(options opts);
    ~machine();
    machine(const machine&) = delete;
    machine& operator=(const machine&) = delete;

    // Boots, runs until the machine stops, and gives tyxemu's exit status.
    int run();

    // ---- for the handlers ----
    const options& opts() const { return opts_; }
    const std::string& root() const { return root_; }
    uint64_t uptime_ticks() const;
    bool tracing() const { return trace_.enabled(); }

    node look_up(const process& p, const std::string& guest_path) const;
    const std::string& console_device() const { return console_.device_path(); }
    void add_console_node(const std::string& host_path) { console_nodes_.insert(host_path); }
    bool mount(const std::string& type, const std::string& guest_target);

    // /proc/tyxinit: a fresh file holding the latest content, for one open;
    // the caller removes it once the open is done.
    std::optional<std::string> tyxinit_snapshot();
    int64_t new_tyxinit_writer();
    // A write on an open for writing: the first replaces the content whole,
    // later ones on the same open add to what that open wrote.
    void tyxinit_write(int64_t writer, const std::string& bytes);
    const std::string& tyxinit_content() const { return tyxinit_; }

    process* by_tyx_pid(int32_t tyx_pid);
    int32_t tyx_pid_of(pid_t linux_pid) const;   // 0 when unknown
    pid_t linux_pid_of(int32_t tyx_pid) const;   // 0 when unknown
    void forget_reaped(pid_t linux_pid);
    // sys_kill: only processes of this machine with a positive pid.
    bool kill_tyx_pid(int32_t tyx_pid);
    bool is_process_one(const process& p) const { return p.tyx_pid == 1 && !p.is_thread; }
    bool reincarnates(const process& p) const;
    // An execve of process 1's program with the next generation, in place
    // of the call at this entry stop.
    call_action reincarnation_call(call_context& ctx);

private:
    void launch();
    [[noreturn]] void launcher_child(int go_fd);
    void loop();
    void shut_down();
    void finish(int status);

    void drain_wait_statuses();
    void on_wait_status(pid_t pid, int status);
    void on_gone(pid_t pid, int status);
    void on_first_stop(process& p);
    void on_fork_event(process& p, int event);
    void on_exec_event(process& p);
    void on_call_entry(process& p);
    void on_syscall_stop(process& p);
    void on_event_stop(process& p, int signal);
    void on_signal(process& p, int signal);
    bool waiting_in_poll(const process& p) const;
    void release_fork_hold();
    bool holds_for(const process& p) const;
    void on_child_signal(process& p);

    void start_child(process& child);
    void resume_process(process& p, resume_mode mode, int signal = 0);
    void carry_out(process& p, registers& regs, const call_action& action);
    void end_call(process& p, int64_t result, const std::string& note = "", bool returns = true);
    std::string describe_args(process& p, const call_row& row, bool after, int64_t result);
    bool fault_applies(process& p, call_in_flight& flight, std::string& note, int64_t& result);

    std::optional<std::string> reincarnation_blocker() const;
    bool prepare_reincarnation_exec(process& p, registers& regs, scratch_space& scratch);
    void inject_reincarnation(process& p);
    void request_death_of_process_one();
    void signal_process(process& p, int signal);
    bool fatal_for(process& p, int signal);

    void on_control_line(const std::string& line);
    void on_signalfd();
    void event(process& p, const std::string& text);
    void pin(pid_t pid, bool native);

    options opts_;
    std::string root_;
    std::string program_host_;
    console console_;
    trace_log trace_;
    control_fifo control_;
    std::string state_dir_;
    int signal_fd_ = -1;
    int64_t start_ns_ = 0;
    std::optional<int64_t> deadline_ns_;

    std::map<pid_t, std::unique_ptr<process>> processes_;
    std::unordered_map<pid_t, int32_t> tyx_of_;
    std::unordered_map<int32_t, pid_t> linux_of_;
    int32_t next_tyx_pid_ = 2;
    pid_t process_one_ = 0;
    // A native parent kept at its fork event while its child runs first.
    struct fork_hold {
        pid_t parent = 0;
        pid_t child = 0;
        resume_mode mode = resume_mode::cont;
        int64_t until_ns = 0;
    };
    std::optional<fork_hold> fork_hold_;
    int32_t generation_ = 1;

    bool dev_mounted_ = false;
    bool proc_mounted_ = false;
    std::set<std::string> console_nodes_;
    std::string tyxinit_;
    std::map<int64_t, std::string> tyxinit_writers_;
    int64_t next_writer_ = 1;
    int64_t next_snapshot_ = 1;

    cpu_set_t wide_cpus_{};
    cpu_set_t pinned_cpus_{};
    bool pinned_ = false;
    bool seccomp_ = false;

    uint64_t native_calls_ = 0;
    uint64_t stops_ = 0;

    bool finished_ = false;
    int exit_status_ = 0;
};

}  // namespace tyxemu
