// Processes: fork, exit, kill, exec, wait, setsid. Every pid that crosses
// the interface is the kernel's own pid in the machine's PID namespace,
// so fork, wait and setsid are plain Linux calls.
#include <sys/wait.h>

#include "abi/call_arguments.h"
#include "calls/handlers.h"
#include "calls/register_value.h"

namespace tyxemu {

namespace {


int64_t finish_wait(call_context& ctx, int64_t result) {
    // Nothing left to reap for any child: every end so far has been seen. A
    // wait for one pid says nothing of the others.
    if (result <= 0 && ctx.arg(0) == tyxos::WAIT_ANY_CHILD) ctx.p.child_ended = false;
    return result;
}

}  // namespace

call_action handle_fork(call_context& ctx) {
    return ctx.call_linux();
}

call_action handle_exit(call_context& ctx) {
    if (ctx.kernel.reincarnates(ctx.p)) return ctx.kernel.reincarnation_call(ctx);
    return ctx.call_linux({0});  // no status: 0
}

call_action handle_kill(call_context& ctx) {
    return call_action::done(ctx.kernel.kill_tyx_pid(static_cast<int32_t>(ctx.arg(0))) ? 0 : -1);
}

call_action handle_exec(call_context& ctx) {
    auto path = ctx.text(0);
    if (!path || path->empty()) return call_action::fail();
    ctx.p.exec_guest_path = *path;
    return ctx.call_linux({ctx.raw(0), ctx.raw(1), ctx.raw(2)});
}

call_action handle_wait(call_context& ctx) {
    int64_t pid = ctx.arg(0);
    if (pid != tyxos::WAIT_ANY_CHILD && pid <= 0) return call_action::fail();  // no process groups
    int64_t options = ctx.arg(2);
    if (options != 0 && options != tyxos::WAIT_NO_HANG) return call_action::fail();
    return ctx.call_linux(
        {as_register(pid), ctx.raw(1), static_cast<uint64_t>(options == tyxos::WAIT_NO_HANG ? WNOHANG : 0), 0},
        finish_wait);
}

call_action handle_setsid(call_context& ctx) {
    return ctx.call_linux();
}

}  // namespace tyxemu
