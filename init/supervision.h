// The supervisor's lifecycle and process 1's main loop: start /bin/tyxinitd
// on a fresh channel, serve the channel, ping the supervisor and replace it
// when it falls silent, restart it when it dies, and reap every child.
#pragma once

#include <stdint.h>

#include "native.h"

// Clock ticks (sys_uptime and sys_sleep), except the poll timeout, which is
// in the poll call's own unit.
constexpr int32_t CHANNEL_POLL_TIMEOUT = 200;
constexpr int32_t NO_CHANNEL_SLEEP = 10;
constexpr int32_t PING_INTERVAL = 200;
constexpr int32_t SILENCE_DEADLINE = 1000;
constexpr int32_t RESTART_DELAY = 100;

constexpr const char* SUPERVISOR_PATH = "/bin/tyxinitd";

// Creates a channel and forks the supervisor onto it. Returns its pid, or
// -1 with the process-wide values untouched.
int32_t start_supervisor();

// One 16-byte channel_message to the current channel; true when it went
// out whole (only the reports look).
bool send_control(uint32_t kind, int32_t a, int32_t b, int32_t c);

// Reads one message from the channel and acts on it; a MSG_SPAWN only
// when the read returned the whole request. False when the channel is
// closed (the read gave 0 or less).
bool handle_channel_message();

// One pass of the main loop: at most one channel message, then the
// timers, then every child that has ended, then what is owed to the
// supervisor.
void main_loop_pass();

// Repeats main_loop_pass for good.
[[noreturn]] void main_loop();
