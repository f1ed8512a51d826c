// Time: sleep, uptime, poll. One clock_tick is --tick-us microseconds; the
// poll timeout counts tenths of a tick, so every timing scales together.
// A child's end ends a poll at once; a sleep always lasts its whole length.
#include <poll.h>
#include <time.h>

#include "abi/call_arguments.h"
#include "calls/handlers.h"
#include "calls/register_value.h"
#include "core/host_clock.h"
#include "fast_path/routine_layout.h"  // the routine's poll bound is the slow path's too

namespace tyxemu {

namespace {

// The TyxOS pollfd and its bits are Linux's, so the array goes to ppoll as it is.
static_assert(sizeof(tyxos::pollfd) == sizeof(pollfd) && tyxos::POLL_INPUT == POLLIN && tyxos::POLL_ERROR == POLLERR &&
              tyxos::POLL_HANGUP == POLLHUP && tyxos::POLL_INVALID == POLLNVAL);

constexpr uint64_t SIGSET_BYTES = 8;

std::optional<uint64_t> place_duration(call_context& ctx, int64_t ns) {
    timespec span{static_cast<time_t>(ns / NS_PER_SECOND), static_cast<long>(ns % NS_PER_SECOND)};
    return ctx.scratch->place(&span, sizeof span);
}

// Nothing to finish: the exit stop is what lets a child's end cut the poll
// short (machine::on_child_signal).
int64_t finish_poll(call_context&, int64_t result) { return result; }

}  // namespace

call_action handle_sleep(call_context& ctx) {
    int64_t ticks = ctx.arg(0);
    if (ticks <= 0) return call_action::done(0);
    auto span = place_duration(ctx, ticks * ctx.kernel.tick_ns());
    if (!span) return call_action::fail();
    return ctx.call_linux({CLOCK_MONOTONIC, 0, *span, 0});
}

call_action handle_uptime(call_context& ctx) {
    // 32-bit like every native result: callers compare differences signed.
    return call_action::done(static_cast<int32_t>(static_cast<uint32_t>(ctx.kernel.uptime_ticks())));
}

call_action handle_poll(call_context& ctx) {
    int64_t count = ctx.arg(1);
    if (count < 0 || count > MAX_POLL_ENTRIES) return call_action::fail();
    int64_t timeout = ctx.arg(2);
    if (ctx.p.child_ended && timeout != 0) {
        // A child ended since the caller last looked: no waiting until it has reaped.
        ctx.p.child_ended = false;
        timeout = 0;
        ctx.flight.saved_text = "a child had ended";
    }
    uint64_t span = 0;  // a negative timeout waits for ever
    if (timeout >= 0) {
        auto placed = place_duration(ctx, timeout * ctx.kernel.tick_ns() / tyxos::POLL_UNITS_PER_TICK);
        if (!placed) return call_action::fail();
        span = *placed;
    }
    return ctx.call_linux({ctx.raw(0), as_register(count), span, 0, SIGSET_BYTES}, finish_poll);
}

}  // namespace tyxemu
