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

extern int32_t wedge_warned;

// Never returns: every end goes through exit_process.
[[noreturn]] void supervisor_main();
