// The event loop: one thread owns every ptrace call and every process.
//
// Native processes stop here at the calls the fast path's routine does not
// make itself; how a call is carried out is native_calls.cpp's.
//
// tyxemu sees the Linux personality's forks, execs, signals and exits,
// and re-injects every signal so that group-stops and job control behave
// as they would untraced.
#include "machine/machine.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/ptrace.h>
#include <sys/signalfd.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <poll.h>
#include <unistd.h>


#include <cerrno>
#include <cstring>
#include <ctime>
#include <set>
#include <vector>

#include "core/host_files.h"
#include "core/host_clock.h"
#include "core/image.h"
#include "core/paths.h"
#include "core/say.h"
#include "trace_format/escapes.h"
#include "trace_format/trace_line.h"

namespace tyxemu {

namespace {

constexpr int SYSCALL_STOP = SIGTRAP | 0x80;
// Nothing due: tyxemu sleeps until a process stops or a descriptor wakes it.
constexpr int NO_DEADLINE = -1;
// Under --trace: how often the fast calls' records are taken while no
// process stops, so that a line comes soon after its call.
constexpr int RECORD_TAKING_MS = 5;

bool is_stopping_signal(int signal) {
    return signal == SIGSTOP || signal == SIGTSTP || signal == SIGTTIN || signal == SIGTTOU;
}

}  // namespace

machine::machine(options opts) : opts_(std::move(opts)) {}

void machine::stop_machine(int status) {
    if (stopped_) return;
    stopped_ = true;
    exit_status_ = status;
}

void machine::event(process& p, const std::string& text) {
    trace_line(uptime_ticks(), p, trace_format::event_text(text));
}

void machine::trace_line(uint64_t tick, const process& p, const std::string& text) {
    trace_line(tick, p, text, monotonic_ns());
}

void machine::trace_line(uint64_t tick, const process& p, const std::string& text, int64_t at_ns) {
    if (!tracing()) return;
    // The records were taken as this stop began.
    trace_.add(at_ns, tick, p.tyx_pid, p.program, text);
    release_held_lines();
}

// ---- the loop ----

void machine::loop() {
    if (opts_.gdb && !start_gdb()) return;
    while (!stopped_) {
        drain_wait_statuses();
        if (stopped_) break;
        pollfd fds[5 + gdb::gdb_server::MAX_POLL_FDS];
        nfds_t count = 0;
        fds[count++] = {signal_fd_.get(), POLLIN, 0};
        fds[count++] = {console_.master_fd(), POLLIN, 0};
        fds[count++] = {tyxinit_.socket_fd(), POLLIN, 0};
        int control_at = -1;
        int keys_at = -1;
        if (control_.fd() >= 0) {
            control_at = static_cast<int>(count);
            fds[count++] = {control_.fd(), POLLIN, 0};
        }
        if (console_.keys_wanted()) {
            keys_at = static_cast<int>(count);
            fds[count++] = {STDIN_FILENO, POLLIN, 0};
        }
        nfds_t gdb_at = count;
        if (gdb_) count += static_cast<nfds_t>(gdb_->poll_fds(fds + count));
        int wait_ms = tracing() ? RECORD_TAKING_MS : NO_DEADLINE;
        auto wait_at_most = [&](int64_t left_ms) {
            int ms = static_cast<int>(std::max<int64_t>(left_ms, 0)) + 1;
            if (wait_ms == NO_DEADLINE || ms < wait_ms) wait_ms = ms;
        };
        if (pause_end_ns_) wait_at_most((*pause_end_ns_ - monotonic_ns()) / NS_PER_MS);
        if (deadline_ns_) {
            int64_t left = (*deadline_ns_ - monotonic_ns()) / NS_PER_MS;
            if (left <= 0) {
                stop_machine(EXIT_TIMEOUT);
                break;
            }
            wait_at_most(left);
        }
        int ready = poll(fds, count, wait_ms);
        if (ready < 0 && errno != EINTR) break;
        // Before the console: what process 1 said after a write is seen after it.
        if (fds[2].revents & POLLIN) tyxinit_.settle();
        if (fds[1].revents & POLLIN) console_.pump();
        if (console_.seen()) stop_machine(0);
        // A command may end a process: what it did on the fast path is in the trace first.
        take_fast_records();
        if (control_at >= 0 && (fds[control_at].revents & POLLIN)) {
            for (const auto& line : control_.read_lines()) on_control_line(line);
            for (int dropped = control_.take_discarded(); dropped > 0; dropped--)
                say("control: a line longer than " + std::to_string(MAX_CONTROL_LINE) + " bytes is discarded");
        }
        if (keys_at >= 0 && (fds[keys_at].revents & (POLLIN | POLLHUP)) && !console_.take_keys()) stop_machine(0);
        if (fds[0].revents & POLLIN) on_signalfd();
        end_pause_if_due();
        if (gdb_ && ready > 0) gdb_->serve(fds + gdb_at, count - gdb_at);
    }
    take_fast_records(true);  // before the machine's processes are ended
    tyxinit_.settle();
}

void machine::on_signalfd() {
    // Every stop of a tracee comes here: one read takes all that is pending
    // (ordinary signals do not queue), and only a full buffer is read again.
    constexpr std::size_t SIGNALS_PER_READ = 8;
    signalfd_siginfo infos[SIGNALS_PER_READ]{};
    for (;;) {
        ssize_t got = read(signal_fd_.get(), infos, sizeof infos);
        if (got <= 0) return;
        std::size_t count = static_cast<std::size_t>(got) / sizeof infos[0];
        for (std::size_t i = 0; i < count; i++) {
            int signal = static_cast<int>(infos[i].ssi_signo);
            if (signal == SIGCHLD) continue;  // statuses are drained by the loop
            if (signal == SIGWINCH) {
                console_.copy_window_size();
                continue;
            }
            stop_machine(EXIT_SIGNAL_BASE + signal);
        }
        if (count < SIGNALS_PER_READ) return;
    }
}

void machine::drain_wait_statuses() {
    while (!stopped_) {
        int status = 0;
        pid_t pid = waitpid(-1, &status, __WALL | WNOHANG);
        if (pid <= 0) return;
        on_wait_status(pid, status);
    }
}

void machine::on_wait_status(pid_t pid, int status) {
    stats_.count_stop();
    // Whatever this stop or end leads to (a kill, a fork, an exec, a death)
    // comes after the fast calls made so far, while their memory is there.
    take_fast_records();
    if (WIFEXITED(status) || WIFSIGNALED(status)) {
        on_gone(pid, status);
        return;
    }
    if (!WIFSTOPPED(status)) return;
    process* known = processes_.find(pid);
    if (known == nullptr) {
        processes_.add_unnamed(pid);  // its first stop came before its parent's event
        return;
    }
    process& p = *known;
    int signal = WSTOPSIG(status);
    int ptrace_event = status >> 16;
    if (p.stage != lifecycle::running) {
        on_first_stop(p);
        return;
    }
    switch (ptrace_event) {
    case PTRACE_EVENT_FORK:
    case PTRACE_EVENT_VFORK:
    case PTRACE_EVENT_CLONE:
        on_fork_event(p, ptrace_event);
        return;
    case PTRACE_EVENT_EXEC:
        on_exec_event(p);
        return;
    case PTRACE_EVENT_SECCOMP:
        on_call_entry(p);
        return;
    case PTRACE_EVENT_STOP:
        on_event_stop(p, signal);
        return;
    default:
        break;
    }
    if (signal == SYSCALL_STOP) {
        on_syscall_stop(p);
        return;
    }
    on_signal(p, signal);
}

// ---- processes coming and going ----

// A stop of a known record that has not run yet: its first. A parked
// one has had it already, and waits for its parent's event.
void machine::on_first_stop(process& p) {
    if (p.stage == lifecycle::parked) return;
    start_child(p);
}

void machine::start_child(process& child) {
    child.stage = lifecycle::running;
    resume_process(child, resume_mode::cont);
}

void machine::on_fork_event(process& parent, int ptrace_event) {
    auto message = event_message(parent.pid);
    resume_mode parent_mode = mode_in_call(parent);
    if (!message) {
        resume_process(parent, parent_mode);
        return;
    }
    pid_t child_pid = static_cast<pid_t>(*message);
    forked_child found = look_at_forked_child(child_pid, ptrace_event == PTRACE_EVENT_CLONE);
    bool thread = found.thread;
    process& child = processes_.name_child(
        parent, child_pid, thread ? process_table::child_kind::thread : process_table::child_kind::process,
        found.pid_in_machine);
    if (!thread) {
        stats_.on_fork(parent, child);
        child.pidfd = std::move(found.pidfd);
        kernel_.show_in_proc(child.tyx_pid, true);
    }
    if (gdb_ && !thread) gdb_->on_fork(parent, child, ptrace_event != PTRACE_EVENT_FORK);
    if (child.stage == lifecycle::named_parked) start_child(child);
    limit_watch_.look_at_fork(limits_, tree_.proc_dir, processes_.size());
    resume_process(parent, parent_mode);
}

void machine::on_gone(pid_t pid, int status) {
    if (gdb_) gdb_->on_gone(pid, status);
    std::unique_ptr<process> record = processes_.remove(pid);
    if (!record) return;
    process& p = *record;
    if (!p.is_thread) kernel_.show_in_proc(p.tyx_pid, false);
    if (!p.is_thread && !p.end_told) {
        if (WIFEXITED(status)) event(p, std::string(trace_format::EXITED) + std::to_string(WEXITSTATUS(status)));
        else event(p, std::string(trace_format::KILLED) + std::to_string(WTERMSIG(status)));
    }
    if (is_process_one(p) && p.pid == processes_.process_one_pid()) {
        if (reincarnation_.reincarnates(p) && p.kind != personality::unknown)
            say("process 1 was killed outright and cannot be reincarnated");
        stop_machine(WIFEXITED(status) ? WEXITSTATUS(status) : EXIT_SIGNAL_BASE + WTERMSIG(status));
    }
}

// Under --seccomp a call from above 4 GiB passes the filter at once. A
// native image has nothing executable there but the vDSO, which it never
// uses: its copy in this process becomes int3 throughout, so that no
// syscall instruction of it is left to jump to.
bool machine::seal_vdso(process& p) {
    constexpr unsigned char TRAP = 0xcc;
    const std::string maps = read_text("/proc/" + std::to_string(p.pid) + "/maps");
    for (std::string_view line : lines_of(maps)) {
        if (!line.ends_with("[vdso]")) continue;
        std::string_view range = words_of(line).at(0);
        std::size_t dash = range.find('-');
        auto start = number_in(range.substr(0, dash), 16);
        auto end = dash == std::string_view::npos ? std::nullopt : number_in(range.substr(dash + 1), 16);
        if (!start || !end || *end < *start) return false;
        std::vector<unsigned char> traps(*end - *start, TRAP);
        return p.memory.patch(*start, traps.data(), traps.size());
    }
    return true;  // none mapped
}

// The path an exec was given, as the kernel leaves it on the new image's
// stack (AT_EXECFN); empty when it cannot be read.
std::string machine::path_executed(process& p) {
    constexpr uint64_t AT_NULL_TYPE = 0;
    constexpr uint64_t AT_EXECFN_TYPE = 31;
    const std::string auxv = read_text("/proc/" + std::to_string(p.pid) + "/auxv");
    for (std::size_t at = 0; at + 2 * sizeof(uint64_t) <= auxv.size(); at += 2 * sizeof(uint64_t)) {
        uint64_t entry[2];
        std::memcpy(entry, auxv.data() + at, sizeof entry);
        if (entry[0] == AT_NULL_TYPE) break;
        if (entry[0] == AT_EXECFN_TYPE) return p.memory.read_string(entry[1], MAX_GUEST_PATH).value_or("");
    }
    return "";
}

void machine::on_exec_event(process& p) {
    if (auto former = event_message(p.pid)) processes_.exec_by_thread(static_cast<pid_t>(*former), p.pid);
    p.memory.forget_image();
    p.last_rewrite = {};
    bool was_native = p.kind == personality::native;
    // A native exec that did not stop at tyxemu (the fast path's) names its
    // program in the new image.
    if (was_native && p.exec_guest_path.empty()) p.exec_guest_path = path_executed(p);
    // The link names the image inside the machine; opening it opens the image itself.
    // Its name is read only for the trace, or for a program a Linux one started:
    // a native exec names its program itself.
    std::string exe_link = "/proc/" + std::to_string(p.pid) + "/exe";
    std::string exe = tracing() || p.exec_guest_path.empty() ? name_in_machine(p.pid, "exe") : "";
    auto image = inspect_image(exe_link);
    bool native = image && image->native;
    p.kind = native ? personality::native : personality::linux_abi;
    p.syscall_ip = 0;
    p.dispatching = false;  // the kernel ends dispatch at every exec
    p.entry = image ? image->entry : 0;
    p.program = base_name(!p.exec_guest_path.empty() ? p.exec_guest_path : exe);
    p.exec_guest_path.clear();
    if (!native || !was_native) p.specials.clear();
    pinning_.place(p.pid, native);
    p.fast = {};
    // An exec that a crash-after rule struck: the new image dies before its
    // first instruction, so it gets no routine to map.
    bool crashing = p.flight.active && !p.flight.crash_after.empty();
    if (native && seccomp_ && !seal_vdso(p)) {
        say("cannot take the vDSO away from " + p.program + ": it is killed");
        signal_process(p, SIGKILL);
    }
    if (native) {
        registers regs;
        uint64_t argc = 0;
        if (get_registers(p.pid, regs) && p.memory.read(regs.rsp, &argc, sizeof argc)) {
            regs.rdi = argc;  // the native program entry: count in rdi, vector in rsi
            regs.rsi = regs.rsp + sizeof argc;
            std::optional<registers> mapping;
            bool routine_used = seccomp_ || dispatch_usable(p);
            bool dies_first = (p.death_wanted && is_process_one(p)) || crashing;
            if (opts_.fast_path && routine_used && !dies_first)
                mapping = fast_path::begin_routine(exe_link, regs, fast_plan(p), p.fast);
            registers next = mapping ? *mapping : regs;
            // An image that begins in the routine makes itself non-dumpable there.
            bool undumps_itself = mapping && p.fast.begins_in_routine;
            std::optional<uint64_t> site =
                dies_first || undumps_itself ? std::nullopt : fast_path::call_site(exe_link);
            // rax is the exec's result until its exit stop: the number is set there.
            if (site) begin_undumping(p, next, *site, process::undumping_step::exec_exit);
            set_registers(p.pid, next);
        }
    }
    if (p.reincarnating) {
        p.reincarnating = false;
        set_signal_mask(p.pid, 0);
        event(p, std::string(trace_format::REINCARNATED) + std::to_string(reincarnation_.generation()));
        if ((pause_end_ns_ = reincarnation_.hold_until(monotonic_ns()))) p.paused = true;
    } else {
        if (is_process_one(p)) reincarnation_.began(monotonic_ns());
        if (p.flight.active) end_call(p, 0, native ? "native" : "linux");
        else if (tracing()) event(p, "exec " + trace_format::quote(exe, MAX_GUEST_PATH) + (native ? " (native)" : " (linux)"));
    }
    p.flight.active = false;
    // A death of process 1 asked for before it had an image is carried out
    // at the exec's exit stop, the first stop of the new image.
    bool dying = p.death_wanted && is_process_one(p);
    if (gdb_ && p.fast.at != fast_path::process_state::stage::mapping && p.undumping == process::undumping_step::none)
        gdb_->on_image_ready(p);
    resume_process(p, dying ? resume_mode::syscall : resume_mode::cont);
}

// Has p run PR_SET_DUMPABLE 0 from the syscall at site, with the number
// set at the step from, before it goes on as next says.
void machine::begin_undumping(process& p, registers& next, uint64_t site, process::undumping_step from) {
    p.after_undumping = next;
    p.undumping = from;
    next.rip = site;
    next.rdi = PR_SET_DUMPABLE;
    next.rsi = 0;
    if (from == process::undumping_step::call_entry) next.rax = SYS_prctl;
}

void machine::continue_undumping(process& p, syscall_stop kind) {
    using step = process::undumping_step;
    if (p.undumping == step::exec_exit && kind == syscall_stop::exit) {
        registers regs;
        if (get_registers(p.pid, regs)) {
            regs.rax = SYS_prctl;
            set_registers(p.pid, regs);
        }
        p.undumping = step::call_entry;
    } else if (p.undumping == step::call_entry && kind == syscall_stop::entry) {
        p.undumping = step::call_exit;
    } else if (p.undumping == step::call_exit && kind == syscall_stop::exit) {
        set_registers(p.pid, p.after_undumping);
        p.undumping = step::none;
        if (gdb_ && p.fast.at != fast_path::process_state::stage::mapping) gdb_->on_image_ready(p);
        resume_process(p, resume_mode::cont);
        return;
    }
    resume_process(p, resume_mode::syscall);
}

void machine::end_pause_if_due() {
    if (!pause_end_ns_ || monotonic_ns() < *pause_end_ns_) return;
    pause_end_ns_.reset();
    process* one = processes_.by_tyx_pid(1);
    if (one == nullptr || !one->paused) return;
    one->paused = false;
    resume_held(*one);
}

void machine::resume_held(process& p) {
    if (!p.held || p.freeze_wanted || p.paused) return;
    resume_request held = *p.held;
    p.held.reset();
    resume_process(p, held.mode, held.signal);
}

// ---- stops ----

bool machine::dispatch_usable(const process& p) {
    if (!dispatch_available_) dispatch_available_ = call_dispatch_available(p.pid);
    return *dispatch_available_;
}

// How a process stopped by something else than its call goes on: one in a
// call that tyxemu must see the exit of stops at it, unless it was
// dispatched, whose exit is tyxemu_trap's.
resume_mode machine::mode_in_call(const process& p) const {
    return p.flight.active && !p.flight.dispatched ? resume_mode::syscall : resume_mode::cont;
}

void machine::resume_process(process& p, resume_mode mode, int signal) {
    bool native = p.kind == personality::native;
    // Dispatch stays on while the process has the routine, whatever the
    // mode, except for the execve that tyxemu injects outside the routine.
    bool dispatch = native && p.fast.ready() && !seccomp_ && !p.injected_exec;
    // Without the filter or dispatch a native process must stop at every
    // system call: nothing it calls may reach the host unchanged.
    if (!seccomp_ && native && mode == resume_mode::cont && !dispatch) mode = resume_mode::syscall;
    // A signal or a freeze between the routine's mapping and its exit stop
    // must not lose that stop.
    if (p.fast.mapping_made && p.fast.at == fast_path::process_state::stage::mapping && mode == resume_mode::cont)
        mode = resume_mode::syscall;
    if (p.undumping != process::undumping_step::none && mode == resume_mode::cont) mode = resume_mode::syscall;
    if (p.freeze_wanted || p.paused) {
        p.held = resume_request{mode, signal};
        return;
    }
    if (gdb_ && gdb_->intercept(p, mode, signal)) return;
    if (mode != resume_mode::listen && dispatch != p.dispatching) {
        const auto& code = fast_path::routine();
        std::optional<dispatch_range> allowed;
        if (dispatch) allowed = dispatch_range{code.allowed_from, code.allowed_length};
        if (set_call_dispatch(p.pid, allowed)) p.dispatching = dispatch;
        else if (dispatch) mode = resume_mode::syscall;
    }
    resume(p.pid, mode, signal);
}

void machine::on_event_stop(process& p, int signal) {
    if (is_stopping_signal(signal)) {
        resume_process(p, resume_mode::listen);  // a group-stop stays a stop
        return;
    }
    if (p.death_wanted && is_process_one(p)) {
        inject_reincarnation(p);
        return;
    }
    resume_process(p, mode_in_call(p));
}

// Process 1 is pid 1 of its namespace: the kernel drops a signal sent to
// it from inside that it has no handler for, and, as it is traced, also one
// that would kill it (a fault, or one from tyxemu); tyxemu acts for it.
void machine::on_signal(process& p, int signal) {
    if (signal == SIGSYS && p.dispatching && stopped_by_dispatch(p.pid)) {
        on_call_entry(p, true);  // a native call from outside the routine
        return;
    }
    if (signal == SIGTRAP && at_record_trap(p)) {
        resume_process(p, mode_in_call(p));  // the records were taken as it stopped
        return;
    }
    if (signal == SIGTRAP && on_state_trap(p)) return;
    if (signal == SIGTRAP && on_dispatched_exit(p)) return;
    if (gdb_ && gdb_->on_signal(p, signal)) return;  // a breakpoint, a step, or a signal gdb decides on
    deliver_signal(p, signal);
}

void machine::deliver_signal(process& p, int signal) {
    if (is_process_one(p) && (p.death_wanted || fatal_for(p, signal))) {
        if (!p.death_wanted && sent_from_inside(p.pid)) {
            resume_process(p, mode_in_call(p));
            return;
        }
        if (reincarnation_.reincarnates(p) || p.death_wanted) {
            if (p.death_note.empty()) p.death_note = "signal " + std::to_string(signal) + ": " + std::string(trace_format::PROCESS_ONE_DIES);
            inject_reincarnation(p);
            return;
        }
        // A tool: it ends as a process killed by that signal would.
        event(p, std::string(trace_format::KILLED) + std::to_string(signal));
        p.end_told = true;
        stop_machine(EXIT_SIGNAL_BASE + signal);
        if (p.pidfd) syscall(SYS_pidfd_send_signal, p.pidfd.get(), SIGKILL, nullptr, 0);
        return;
    }
    if (signal == SIGCHLD && p.kind == personality::native) on_child_signal(p);
    resume_process(p, mode_in_call(p), signal);
}

// At a stop outside a call (a signal, an interrupt): run an execve from a
// syscall instruction of the image, with the signal suppressed.
void machine::inject_reincarnation(process& p) {
    if (p.entry == 0 && p.syscall_ip == 0) {
        // Still the launcher, before the exec of its first image: the death
        // is carried out at that image's first stop (see on_exec_event).
        p.death_wanted = true;
        resume_process(p, resume_mode::cont, 0);
        return;
    }
    // One death, one line, however many stops it took to carry it out.
    if (!p.death_note.empty()) event(p, p.death_note);
    p.death_note.clear();
    p.death_wanted = false;
    p.undumping = process::undumping_step::none;
    registers regs;
    if (!get_registers(p.pid, regs)) return;
    std::optional<uint64_t> at = reincarnation_.exec_site(p);
    if (!at) {
        say("cannot reincarnate process 1: no place for the execve");
        stop_machine(EXIT_START_FAILED);
        return;
    }
    scratch_space scratch(p.memory, regs.rsp);
    if (!kernel_.place_reincarnation(p, regs, scratch)) return;
    p.flight.active = false;
    p.flight.restarting = false;
    regs.rip = *at;
    regs.rax = SYS_execve;
    regs.orig_rax = static_cast<uint64_t>(-1);  // no restart fix-up of the call it was in
    if (!set_registers(p.pid, regs)) return;
    p.injected_exec = true;
    resume_process(p, resume_mode::cont, 0);
}

// ---- the fast path ----

fast_path::exec_plan machine::fast_plan(const process& p) const {
    fast_path::exec_plan plan;
    plan.start_ns = static_cast<uint64_t>(start_ns_);
    plan.tick_ns = static_cast<uint64_t>(opts_.tick_us * NS_PER_US);
    plan.framebuffer_device = framebuffer_.device();
    plan.framebuffer_inode = framebuffer_.inode();
    plan.count_calls = opts_.stats;
    plan.record_calls = tracing();
    // gdb is shown the image's own first instruction.
    plan.begin_in_routine = !gdb_;
    plan.state_socket = is_process_one(p);
    plan.state_device = state_device_;
    // A rule counts every call it names, so those calls stop at tyxemu.
    // Poll and wait share the mark of a child's end: both or neither.
    const int32_t poll = find_call("poll")->number;
    const int32_t wait = find_call("wait")->number;
    std::set<int32_t> slow;
    for (const auto& rule : opts_.faults) {
        if (rule.program != "*" && rule.program != p.program) continue;
        slow.insert(rule.number);
        if (rule.number == poll || rule.number == wait) slow.insert({poll, wait});
    }
    plan.fast = [slow](int32_t number) { return slow.count(number) == 0; };
    return plan;
}

// Process 1's routine made its state socket and stops with the peer at
// STATE_PEER_FD: tyxemu takes a copy of it and answers 0 in rax, or -1,
// and then the routine closes the socket and every write is tyxemu's.
bool machine::on_state_trap(process& p) {
    registers regs;
    if (!p.fast.ready() || !get_registers(p.pid, regs) || regs.rip != fast_path::routine().state_trap + 1)
        return false;
    bool taken = false;
    if (is_process_one(p) && (p.fast.written.flags & FLAG_STATE_SOCKET) != 0 && p.pidfd) {
        unique_fd peer(static_cast<int>(syscall(SYS_pidfd_getfd, p.pidfd.get(), STATE_PEER_FD, 0)));
        taken = tyxinit_.take_socket(std::move(peer), p.pid);
    }
    regs.rax = taken ? 0 : static_cast<uint64_t>(-1);
    set_registers(p.pid, regs);
    resume_process(p, resume_mode::cont);
    return true;
}

void machine::sync_fast_settings(process& p) {
    if (!p.fast.ready()) return;
    std::vector<int> specials;
    for (const auto& [fd, special] : p.specials) specials.push_back(fd);
    fast_path::sync_settings(p.memory, p.fast, specials, p.child_ended);
}

}  // namespace tyxemu
