// The process-wide values of process 1 besides its running-job table: its
// incarnation and what it knows of the current supervisor and its channel.
#pragma once

#include <stdint.h>

constexpr int32_t NO_CHANNEL = -1;
constexpr int32_t NO_GATE = -1;

struct process_values {
    // 1 at first boot; set once from the first argument, never changed after.
    int32_t generation = 1;
    // Process 1's end of the current channel; -1 while there is none.
    int32_t channel_fd = NO_CHANNEL;
    // The current supervisor; 0 while none is known.
    int32_t supervisor_pid = 0;
    // sys_uptime readings of the last MSG_PING written and MSG_PONG read;
    // both restart from one reading whenever a supervisor is started.
    int32_t last_ping_time = 0;
    int32_t last_pong_time = 0;
    // Set once the current supervisor has sent a MSG_SPAWN or MSG_PONG: it
    // reads the state file before either, so it has adopted what the file
    // lists, and a job's end may now be told to it and struck from the file.
    int32_t supervisor_listening = 0;
    // Process 1's end of the gate of the job forked last (init/spawn.h);
    // -1 while none is open.
    int32_t spawn_gate_fd = NO_GATE;
};

// Constant-initialised, so it needs no constructor at start-up; a test
// puts it back with `process1 = {}`.
extern process_values process1;

