// tyxinitd's start-up and event loop: the handshake with process 1, the
// job files, adoption, the start at load, then pings, exits and restarts
// for as long as the channel lasts.
#pragma once

#include <stdint.h>

#include "supervisor/channel_io.h"

// Ticks without a MSG_PING after which process 1 may be wedged.
constexpr int32_t WEDGE_DEADLINE = 1000;
// In the poll call's own unit.
constexpr int32_t SUPERVISOR_POLL_TIMEOUT = 1000;
// The kernel's poll timeout counts tenths of a clock tick; a deadline is
// still judged by sys_uptime, so a kernel that counts otherwise only makes
// the loop wake early or late, never start a job early.
constexpr int32_t POLL_UNITS_PER_TICK = 10;

extern int32_t wedge_warned;

// Never returns: every end goes through exit_process.
[[noreturn]] void supervisor_main();
