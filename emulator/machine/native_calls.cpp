// Native calls at tyxemu: a call's entry (its row, the --fault rules, its
// handler), how the handler's answer is carried out, and its end.
//
// Native processes stop at tyxemu at each call they make outside the fast
// path's routine, one of three ways: with the fast path (the default),
// syscall user dispatch turns such a call into a SIGSYS stop, and tyxemu
// has a call it hands to Linux made from the routine's tyxemu_call, which
// returns to the caller (no stop at its entry); with
// --seccomp, a filter that every process carries stops each call made from
// below 4 GiB (where native images live) that the routine does not make;
// with --no-fast-path, native processes are resumed with PTRACE_SYSCALL and
// stop at the entry and the exit of every system call. Linux-personality
// processes make theirs without a stop. At each entry the call table decides:
//
//   rewritten: fork, exit, read, exec, dup, sleep, open, write, close,
//              mkdir, wait, setsid, dup2, mmap, poll, ioctl, getdents,
//              socketpair (the tracee makes the Linux call that stands for
//              it, with its arguments translated; paths and pids are the
//              tracee's own, which the kernel takes inside the machine)
//   inside:    kill, uptime, mknod, mount (container.cpp), the attribute
//              calls 193-197 (attributes.cpp), writes to /proc/tyxinit
//              made at tyxemu, and
//              the framebuffer's queries (framebuffer.cpp): tyxemu does the
//              work and skips the call
//   failing:   every number without a row, and the placeholders
//
// The fast path (fast_path/): at each exec of a native image the process
// gets a translation routine and its stubs of the plain calls (read,
// write, close, dup, dup2, getdents, mmap, poll, sleep, uptime, open for
// reading and process 1's of /proc/tyxinit for writing, wait, TIOCSCTTY,
// socketpair, setsid, fork and exec untraced) jump into it: those calls are made
// inside the process without a stop. The routine hands a call to tyxemu
// (from its forward syscall, with the caller's registers) when it needs
// tyxemu's own state: a descriptor tyxemu keeps, the framebuffer, a
// child's end not yet seen. Under --trace the routine also leaves a record
// of each fast call, which tyxemu takes into the trace (fast_records.cpp);
// a --fault rule keeps the calls it names off the fast path.
//
// Across every native call only rax, rcx and r11 change: an argument
// register that the Linux call needed another value in is put back at its
// exit stop, and whatever a call needs in memory lies below the red zone.
// A SIGCHLD ends a native process's pending sys_poll with 0 (a sleep goes
// on), so that process 1 reaps at once. Parent and child of a fork both run
// on at once: a child may wait for its parent (a job's gate), and nothing
// here can see it wait on the fast path.
#include "machine/machine.h"

#include <signal.h>
#include <sys/ptrace.h>
#include <sys/syscall.h>

#include <string>

#include "core/host_clock.h"
#include "trace_format/trace_line.h"

namespace tyxemu {

namespace {

constexpr int64_t SKIP_CALL = -1;

// The kernel's internal results that mean "this call will be restarted".
constexpr int64_t ERESTARTSYS = -512;
constexpr int64_t ERESTARTNOINTR = -513;
constexpr int64_t ERESTARTNOHAND = -514;
constexpr int64_t ERESTART_RESTARTBLOCK = -516;

bool is_restart(int64_t result) {
    return result == ERESTARTSYS || result == ERESTARTNOINTR || result == ERESTARTNOHAND ||
           result == ERESTART_RESTARTBLOCK;
}

// The arguments of p's call in flight as the trace shows them, read from p itself.
std::string args_in_flight(process& p, bool after, int64_t result) {
    live_memory memory(p.memory);
    return describe_args(memory, *p.flight.row, p.flight.arg, p.flight.raw, after, result);
}

}  // namespace

void machine::on_call_entry(process& p, bool dispatched) {
    if (p.undumping != process::undumping_step::none) {
        resume_process(p, resume_mode::syscall);  // the seal's stop of the prctl: its exit restores p
        return;
    }
    if (p.fast.at == fast_path::process_state::stage::mapping && !p.injected_exec) {
        p.fast.mapping_made = true;
        resume_process(p, resume_mode::syscall);  // the routine's mapping: its exit stop puts it in place
        return;
    }
    registers regs;
    if (!get_registers(p.pid, regs)) return;
    if (p.death_wanted && is_process_one(p) && !p.injected_exec) {
        inject_reincarnation(p);
        return;
    }
    if (p.kind != personality::native || p.injected_exec || p.flight.restarting) {
        // A Linux program's own call, the execve tyxemu placed, or a
        // restart on its way to the exit stop that was asked for.
        p.injected_exec = false;
        resume_process(p, p.flight.restarting ? resume_mode::syscall : resume_mode::cont);
        return;
    }
    int64_t number = static_cast<int64_t>(regs.orig_rax);
    uint64_t ip = regs.rip;
    if (!dispatched && ip == p.last_rewrite.ip && p.last_rewrite.native_number != number &&
        (number == p.last_rewrite.linux_number || number == SYS_restart_syscall)) {
        // The kernel restarts a rewritten call after a signal: it comes back
        // through the same stub with the Linux number.
        resume_process(p, resume_mode::cont);
        return;
    }
    p.syscall_ip = ip - 2;
    enter_native_call(p, regs, dispatched);
}

// A native call tyxemu translates: its row, the faults that strike it,
// its handler's answer carried out.
void machine::enter_native_call(process& p, registers& regs, bool dispatched) {
    const int64_t number = static_cast<int64_t>(regs.orig_rax);
    scratch_space scratch(p.memory, regs.rsp);
    stats_.take_fast_calls(p);
    stats_.count_call_at_tyxemu();
    call_in_flight& flight = p.flight;
    flight = call_in_flight{};
    flight.active = true;
    flight.dispatched = dispatched;
    flight.entry_ns = monotonic_ns();
    flight.entry_tick = uptime_ticks();
    flight.raw = {regs.rdi, regs.rsi, regs.rdx, regs.r10, regs.r8, regs.r9};
    const call_row* row = find_call(number);
    if (row == nullptr || row->handler == nullptr) {
        std::string name = row ? std::string(row->name) : "sys_unknown_" + std::to_string(number);
        regs.orig_rax = static_cast<uint64_t>(SKIP_CALL);
        regs.rax = static_cast<uint64_t>(-1);
        set_registers(p.pid, regs);
        trace_line(flight.entry_tick, p, trace_format::call_text(name, "", -1, false, "no such call"));
        flight.active = false;
        resume_process(p, resume_mode::cont);
        return;
    }
    flight.row = row;
    for (std::size_t i = 0; i < 6; i++) flight.arg[i] = decode_argument(row->args[i], flight.raw[i]);
    call_faults faults = apply_faults(opts_.faults, p.program, row->number, flight.arg[2]);
    flight.crash_after = faults.crash_after;
    if (tracing()) flight.trace_args = args_in_flight(p, false, 0);  // as the call is made
    if (faults.effect == fault_effect::crash) {
        flight.saved_text = faults.note;
        crash_at_entry(p, regs);
        return;
    }
    if (faults.effect == fault_effect::fail) {
        flight.saved_text = faults.note;
        carry_out(p, regs, call_action::done(faults.result), scratch);
        return;
    }
    call_context ctx{kernel_, p, *row, flight, &regs, &scratch};
    call_action action = row->handler(ctx);
    if (!faults.note.empty()) flight.saved_text = faults.note + (flight.saved_text.empty() ? "" : "; " + flight.saved_text);
    carry_out(p, regs, action, scratch);
}

// A crash rule at the call's entry: the call is never made, and the
// process takes the SIGSEGV as it leaves the stop, a fatal signal like any
// other (process 1's is its death, then its reincarnation).
void machine::crash_at_entry(process& p, registers& regs) {
    regs.orig_rax = static_cast<uint64_t>(SKIP_CALL);
    set_registers(p.pid, regs);
    end_call(p, 0, "", false);
    signal_process(p, SIGSEGV);
    resume_process(p, resume_mode::cont);
}

void machine::carry_out(process& p, registers& regs, const call_action& action, scratch_space& scratch) {
    call_in_flight& flight = p.flight;
    std::optional<uint64_t> way_back;
    if (!action.skip && flight.dispatched) {
        // The call was not made: the routine's tyxemu_call makes the Linux
        // call and returns to the caller, its stack pointer restored.
        const uint64_t caller[] = {regs.rip, regs.rsp};
        way_back = scratch.place(caller, sizeof caller);
        if (!way_back) {
            carry_out(p, regs, call_action::fail(), scratch);
            return;
        }
    }
    if (action.skip) {
        regs.orig_rax = static_cast<uint64_t>(SKIP_CALL);
        regs.rax = static_cast<uint64_t>(action.result);
        set_registers(p.pid, regs);
        end_call(p, action.result);
        resume_process(p, resume_mode::cont);
        return;
    }
    regs.orig_rax = static_cast<uint64_t>(action.call.number);
    // Only rax, rcx and r11 may differ when the call returns: a register
    // given another value here is put back at the exit stop.
    decltype(&regs.rdi) const arguments[ARGUMENT_REGISTERS] = {&regs.rdi, &regs.rsi, &regs.rdx,
                                                                &regs.r10, &regs.r8,  &regs.r9};
    flight.changed_registers = 0;
    for (int i = 0; i < action.call.arg_count; i++) {
        auto index = static_cast<std::size_t>(i);
        if (action.args[index] != flight.raw[index]) flight.changed_registers |= 1u << i;
        *arguments[index] = action.args[index];
    }
    // Every call the routine hands over comes through one syscall, whatever
    // its number: a restart there is seen at the exit stop, not guessed. A
    // dispatched one is not made there but from tyxemu_call, where the
    // kernel's restart stays in the routine and needs no guess.
    bool handed_over = !flight.dispatched && p.fast.ready() && regs.rip == fast_path::routine().forward_return;
    bool exit_stop_needed = action.finish != nullptr || tracing() || flight.changed_registers != 0 ||
                            handed_over || !flight.crash_after.empty();
    // A dispatched call's exit stop is tyxemu_trap's: the process runs on
    // to it without a stop at the call's entry.
    resume_mode to_exit = resume_mode::syscall;
    if (way_back) {
        const auto& code = fast_path::routine();
        regs.rsp = *way_back;
        regs.rip = exit_stop_needed ? code.tyxemu_call_then_trap : code.tyxemu_call;
        regs.rax = static_cast<uint64_t>(action.call.number);
        to_exit = resume_mode::cont;
    }
    set_registers(p.pid, regs);
    if (handed_over || flight.dispatched) p.last_rewrite = {};
    else p.last_rewrite = {regs.rip, action.call.number, static_cast<int64_t>(flight.row->number)};
    flight.finish = action.finish;
    if (action.call.comes_back != linux_return::returns) {
        if (action.call.comes_back == linux_return::never) end_call(p, 0, "", false);
        else if (p.reincarnating) end_call(p, 0, std::string(trace_format::PROCESS_ONE_DIES), false);
        else if (!exit_stop_needed) flight.active = false;  // a failed exec comes back through the exit stop
        resume_process(p, flight.active ? to_exit : resume_mode::cont);
        return;
    }
    if (exit_stop_needed) {
        resume_process(p, to_exit);  // the exit stop finishes it
        return;
    }
    flight.active = false;
    sync_fast_settings(p);  // a close may have ended a special descriptor
    resume_process(p, resume_mode::cont);
}

void machine::on_syscall_stop(process& p) {
    if (p.death_wanted && is_process_one(p)) {
        // An interrupt may be answered by this stop rather than one of its own.
        inject_reincarnation(p);
        return;
    }
    auto info = syscall_info(p.pid);
    call_in_flight& flight = p.flight;
    if (!info) {
        resume_process(p, resume_mode::cont);
        return;
    }
    if (p.undumping != process::undumping_step::none) {
        continue_undumping(p, info->kind);
        return;
    }
    if (p.fast.at == fast_path::process_state::stage::mapping && info->kind == syscall_stop::exit) {
        if (!p.fast.mapping_made) {
            resume_process(p, resume_mode::syscall);  // the exec's own exit, before the mapping's call
            return;
        }
        registers next = fast_path::finish_routine(p.memory, info->result, p.fast);
        // Without its routine the image is entered itself: tyxemu makes it non-dumpable.
        std::optional<uint64_t> site;
        if (p.fast.at == fast_path::process_state::stage::none && p.fast.begins_in_routine)
            site = fast_path::call_site("/proc/" + std::to_string(p.pid) + "/exe");
        if (site) {
            begin_undumping(p, next, *site, process::undumping_step::call_entry);
            set_registers(p.pid, next);
            resume_process(p, resume_mode::syscall);
            return;
        }
        set_registers(p.pid, next);
        sync_fast_settings(p);
        // Under --stats or --trace the counters' mapping comes next.
        if (gdb_ && p.fast.at != fast_path::process_state::stage::mapping) gdb_->on_image_ready(p);
        resume_process(p, resume_mode::cont);
        return;
    }
    if (info->kind == syscall_stop::entry) {
        if (flight.active) resume_process(p, resume_mode::syscall);  // the restarted call's entry
        else if (!seccomp_ && p.kind == personality::native) on_call_entry(p);
        else resume_process(p, resume_mode::cont);
        return;
    }
    if (!flight.active) {
        resume_process(p, resume_mode::cont);
        return;
    }
    if (is_restart(info->result)) {
        flight.restarting = true;
        resume_process(p, resume_mode::syscall);
        return;
    }
    flight.restarting = false;
    finish_call(p, info->result);
}

// At a call's exit stop, or at tyxemu_trap for a dispatched one: the
// Linux call's result, made the native call's.
void machine::finish_call(process& p, int64_t linux_result) {
    call_in_flight& flight = p.flight;
    int64_t result = linux_result;
    if (flight.finish != nullptr) {
        call_context ctx{kernel_, p, *flight.row, flight, nullptr, nullptr};
        result = flight.finish(ctx, linux_result);
        if (result != linux_result) set_result(p.pid, result);
    }
    if (flight.changed_registers != 0) set_arguments(p.pid, flight.raw, flight.changed_registers);
    end_call(p, result);
    resume_process(p, resume_mode::cont);
}

// A SIGTRAP at tyxemu_trap: the exit of a dispatched call, or, in a fork
// child, the fork's own, which needs nothing. Anything else is a trap of
// the program's.
bool machine::on_dispatched_exit(process& p) {
    registers regs;
    if (!p.fast.ready() || !get_registers(p.pid, regs) || regs.rip != fast_path::routine().tyxemu_trap + 1) return false;
    if (p.flight.active && p.flight.dispatched) finish_call(p, static_cast<int64_t>(regs.rax));
    else resume_process(p, resume_mode::cont);
    return true;
}

// A poll that a SIGCHLD interrupted: between the exit stop of its restart
// and its new entry, or, dispatched, stopped just past tyxemu's syscall.
bool machine::waiting_in_poll(const process& p) const {
    if (!p.flight.active || p.flight.row == nullptr || p.flight.row->handler != handle_poll) return false;
    if (p.flight.restarting) return true;
    registers regs;
    return p.flight.dispatched && get_registers(p.pid, regs) && regs.rip == fast_path::routine().tyxemu_trap &&
           is_restart(static_cast<int64_t>(regs.rax));
}

// A SIGCHLD to a native process: a child has ended (or stopped). A poll it
// interrupted returns 0 instead of being restarted, so that the caller
// reaps at once; outside a poll, the next poll does not wait.
void machine::on_child_signal(process& p) {
    if (p.fast.ready() && !p.flight.active) {
        registers regs;
        if (get_registers(p.pid, regs) && fast_path::waiting_in_routine_poll(regs)) {
            set_result(p.pid, 0);  // the routine's poll returns 0 rather than being restarted
            p.child_ended = false;
            p.fast_poll_cut = fast_path::records_calls(p.fast);
            return;
        }
    }
    if (!waiting_in_poll(p)) {
        p.child_ended = true;
        sync_fast_settings(p);
        return;
    }
    call_in_flight& flight = p.flight;
    flight.restarting = false;
    set_result(p.pid, 0);  // the kernel restarts nothing that does not fail with a restart value
    set_arguments(p.pid, flight.raw, flight.changed_registers);
    p.child_ended = false;
    end_call(p, 0, "a child ended");
}

void machine::end_call(process& p, int64_t result, const std::string& note, bool returns) {
    call_in_flight& flight = p.flight;
    flight.active = false;  // its own line waits for nothing
    if (tracing() && flight.row != nullptr) {
        std::string after = returns ? args_in_flight(p, true, result) : "";
        std::string all_notes = flight.saved_text;
        if (!note.empty()) all_notes += (all_notes.empty() ? "" : "; ") + note;
        trace_line(flight.entry_tick, p, call_line_text(*flight.row, flight.trace_args, after, returns, result, all_notes),
                   gives_to_others(*flight.row) ? flight.entry_ns : monotonic_ns());
    }
    sync_fast_settings(p);
    if (returns && !flight.crash_after.empty()) {
        // The call is done, tyxemu's part of it too: the process dies
        // before its next instruction, the one that would see the result.
        flight.crash_after.clear();
        signal_process(p, SIGSEGV);
    }
}

}  // namespace tyxemu
