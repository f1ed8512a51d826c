// Processes: fork, exit, kill, exec, wait, setsid. Every pid that crosses
// the interface is a TyxOS pid: 1 for process 1, then 2, 3... in order.
#include <sys/syscall.h>
#include <sys/wait.h>

#include "machine.h"

namespace tyxemu {

namespace {

// Translates pids between the guest's numbering and Linux's around process calls. Handlers map a
// guest pid to a Linux pid on the way in, and finishers map a positive result back on the way out,
// while zero and errors pass through. Kill is answered without a Linux call by the tracee, and
// exit may become a reincarnation instead.
constexpr int32_t ANY_CHILD = -1;
constexpr int32_t NATIVE_NO_HANG = 1;

uint64_t as_register(int64_t value) { return static_cast<uint64_t>(value); }

int64_t finish_fork(call_context& ctx, int64_t result) {
    // Zero is the child's own return from fork and must reach it unchanged; a negative value is an
    // error.
    if (result <= 0) return result;
    if (ctx.flight.saved > 0) return ctx.flight.saved;  // named at the fork event
    int32_t tyx = ctx.m.tyx_pid_of(static_cast<pid_t>(result));
    return tyx > 0 ? tyx : -1;
}

int64_t finish_wait(call_context& ctx, int64_t result) {
    if (result <= 0) {
        ctx.p.child_ended = false;  // every end so far has been seen
        return result;
    }
    // The lookup comes before forget_reaped, since Linux may reuse the number once the child is
    // reaped.
    int32_t tyx = ctx.m.tyx_pid_of(static_cast<pid_t>(result));
    ctx.m.forget_reaped(static_cast<pid_t>(result));
    return tyx > 0 ? tyx : result;
}

int64_t finish_setsid(call_context& ctx, int64_t result) {
    // Linux returns the new session's id, which equals the caller's Linux pid, so the caller's own
    // TyxOS pid replaces it.
    return result > 0 ? ctx.p.tyx_pid : result;
}

}  // namespace

call_action handle_fork(call_context&) {
    return call_action::linux_call(SYS_fork, {}, finish_fork);
}

call_action handle_exit(call_context& ctx) {
    if (ctx.m.reincarnates(ctx.p)) return ctx.m.reincarnation_call(ctx);
    return call_action::linux_call(SYS_exit_group, {0});  // no status: 0
}

call_action handle_kill(call_context& ctx) {
    return call_action::done(ctx.m.kill_tyx_pid(static_cast<int32_t>(ctx.arg(0))) ? 0 : -1);
}

call_action handle_exec(call_context& ctx) {
    auto path = ctx.text(0);
    if (!path) return call_action::fail();
    node target = ctx.m.look_up(ctx.p, *path);
    if (target.what != node::kind::plain) return call_action::fail();
    // Only the path is replaced, by its host form; the argument and environment pointers pass
    // through as given.
    auto where = ctx.scratch->place_string(target.host);
    if (!where) return call_action::fail();
    ctx.p.exec_guest_path = target.guest;
    return call_action::linux_call(SYS_execve, {*where, ctx.raw(1), ctx.raw(2)});
}

call_action handle_wait(call_context& ctx) {
    int64_t pid = ctx.arg(0);
    int64_t linux_pid = ANY_CHILD;
    if (pid != ANY_CHILD) {
        // Zero and values below -1 would select process groups in wait4, so they fail. For pid 3,
        // linux_pid_of(3) supplies the number Linux waits for.
        if (pid <= 0) return call_action::fail();
        linux_pid = ctx.m.linux_pid_of(static_cast<int32_t>(pid));
        if (linux_pid <= 0) return call_action::fail();
    }
    int64_t options = ctx.arg(2);
    if (options != 0 && options != NATIVE_NO_HANG) return call_action::fail();
    return call_action::linux_call(SYS_wait4,
                                   {as_register(linux_pid), ctx.raw(1),
                                    static_cast<uint64_t>(options == NATIVE_NO_HANG ? WNOHANG : 0), 0},
                                   finish_wait);
}

call_action handle_setsid(call_context&) {
    return call_action::linux_call(SYS_setsid, {}, finish_setsid);
}

}  // namespace tyxemu
