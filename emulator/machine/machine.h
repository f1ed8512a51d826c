// The machine: the processes of one TyxOS run and the event loop that
// traces them (machine.cpp), the native calls that stop at tyxemu
// (native_calls.cpp), its start and end (launch.cpp), the fast calls'
// records (fast_records.cpp). It owns the parts that outlive any
// one process (the console, the mounts, /proc/tyxinit, the framebuffer's
// identity, process 1's reincarnation, the trace, the counters), which the
// handlers reach only through kernel_state.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "calls/handlers.h"
#include "core/container.h"
#include "core/cpu_pinning.h"
#include "core/machine_limits.h"
#include "core/process_limit_watch.h"
#include "core/tyxinit_store.h"
#include "devices/console.h"
#include "devices/framebuffer_identity.h"
#include "instruments/call_stats.h"
#include "instruments/control.h"
#include "instruments/describe.h"
#include "instruments/merged_trace.h"
#include "machine/gdb_adapter.h"
#include "machine/kernel_state.h"
#include "machine/options.h"
#include "machine/reincarnation.h"
#include "processes/process.h"
#include "processes/process_table.h"

namespace tyxemu {

class machine {
public:
    explicit machine(options opts);
    ~machine();
    machine(const machine&) = delete;
    machine& operator=(const machine&) = delete;

    // Boots, runs until the machine stops, and gives tyxemu's exit status.
    int run();

private:
    friend class gdb_adapter;  // --gdb holds and resumes a process as the loop would

    uint64_t uptime_ticks() const { return kernel_.uptime_ticks(); }
    bool tracing() const { return trace_.enabled(); }

    int check_host();
    std::optional<int> make_machine();
    std::optional<std::string> program_refusal(const std::string& program, const std::string& at) const;
    std::optional<std::string> make_state_dir();
    void launch();
    [[noreturn]] void launcher_child(int tyxemu_socket);
    // The launcher's steps that need tyxemu: Linux's procfs taken into
    // tyxemu's /proc, the machine's user namespace mapped. False when the
    // launcher ended instead (it said why; stop_machine has its status).
    bool guide_launcher(pid_t child, int launcher_socket);
    void finish_with_launcher(pid_t child);
    void loop();
    void shut_down();
    // The loop ends, and the machine with it: the first status given is tyxemu's.
    void stop_machine(int status);

    void drain_wait_statuses();
    void on_wait_status(pid_t pid, int status);
    void on_gone(pid_t pid, int status);
    void on_first_stop(process& p);
    void on_fork_event(process& p, int event);
    void on_exec_event(process& p);
    static std::string path_executed(process& p);
    bool seal_vdso(process& p);
    void on_call_entry(process& p, bool dispatched = false);
    void enter_native_call(process& p, registers& regs, bool dispatched);
    void on_syscall_stop(process& p);
    void on_event_stop(process& p, int signal);
    void on_signal(process& p, int signal);
    void deliver_signal(process& p, int signal);  // tyxemu's course for a signal, past gdb
    bool start_gdb();
    bool waiting_in_poll(const process& p) const;
    bool on_dispatched_exit(process& p);
    void finish_call(process& p, int64_t linux_result);
    fast_path::exec_plan fast_plan(const process& p) const;
    bool dispatch_usable(const process& p);
    // Process 1's routine stopped to hand its state socket over.
    bool on_state_trap(process& p);
    // The routine's settings page after tyxemu's own state for p changed.
    void sync_fast_settings(process& p);
    void on_child_signal(process& p);

    void start_child(process& child);
    void resume_process(process& p, resume_mode mode, int signal = 0);
    resume_mode mode_in_call(const process& p) const;
    void carry_out(process& p, registers& regs, const call_action& action, scratch_space& scratch);
    void end_call(process& p, int64_t result, const std::string& note = "", bool returns = true);
    void crash_at_entry(process& p, registers& regs);
    // At a stop outside a call: process 1 dies and comes back.
    void inject_reincarnation(process& p);

    // The next stop of a native image's prctl that makes it non-dumpable.
    void begin_undumping(process& p, registers& next, uint64_t site, process::undumping_step from);
    void continue_undumping(process& p, syscall_stop kind);
    void on_control_line(const std::string& line);
    // Process 1's paused reincarnation goes on once its time has come.
    void end_pause_if_due();
    // The resume a frozen or paused process was given, once it is neither.
    void resume_held(process& p);
    void on_signalfd();
    void event(process& p, const std::string& text);
    // Every line of the trace, in its place among the fast calls' lines.
    void trace_line(uint64_t tick, const process& p, const std::string& text);
    // at_ns: when the call took effect as other processes see it.
    void trace_line(uint64_t tick, const process& p, const std::string& text, int64_t at_ns);
    // Under --trace: the records of every process's fast calls, merged with
    // tyxemu's own lines by time, into the trace (fast_records.cpp); with
    // everything, the lines held back too, for good.
    void take_fast_records(bool everything = false);
    void release_held_lines(bool everything = false);
    bool at_record_trap(const process& p) const;

    options opts_;
    std::string root_;
    machine_tree tree_;
    machine_identity identity_;  // who root inside is
    limit_keeper limits_;
    process_limit_watch limit_watch_;
    unique_fd idmap_;            // how the root's files are shown to it, when shifted
    console console_;
    merged_trace trace_;
    control_fifo control_;
    std::unique_ptr<gdb_adapter> gdb_;
    std::string state_dir_;
    uint64_t state_device_ = 0;  // st_dev of the state folder's file system, /proc/tyxinit's
    unique_fd signal_fd_;
    int64_t start_ns_ = 0;
    std::optional<int64_t> deadline_ns_;
    std::optional<int64_t> pause_end_ns_;  // when process 1's held-back incarnation runs

    process_table processes_;
    reincarnation reincarnation_{opts_};

    tyxinit_store tyxinit_;
    framebuffer_identity framebuffer_;
    // The handlers' one way to the parts above.
    kernel_state kernel_{opts_,    tree_,        identity_,      start_ns_, processes_,
                         tyxinit_, framebuffer_, reincarnation_, [this](int status) { stop_machine(status); }};

    cpu_pinning pinning_;
    bool seccomp_ = false;
    std::optional<bool> dispatch_available_;  // learnt at the first native exec

    call_stats stats_{opts_.stats};

    bool stopped_ = false;
    int exit_status_ = 0;
};

}  // namespace tyxemu
