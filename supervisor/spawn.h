// Starting jobs through process 1 and handling their ends: one spawn
// request per start, the wait for its answer, and the KeepAlive restarts,
// each due at a tick of its own that the event loop keeps.
#pragma once

#include <stdint.h>

#include "native.h"
#include "supervisor/job_file.h"

// Ticks per step of a job's throttle_interval.
constexpr int32_t THROTTLE_SCALE = 100;

// The number the next spawn request carries; grows with every attempt.
extern int32_t next_request_number;

// Fills the request from the record; 0, or -1 when its strings do not fit.
int32_t build_spawn_request(spawn_request& request, const job_spec& job, int32_t number);

// Sends one request for the job and waits for its answer: the answer's pid
// word (a positive pid is recorded in the job), or -1 when the request was
// not built or not written. While it waits it answers pings and takes exit
// reports, whose restarts it leaves to the event loop: a wait never holds
// another. A read that fails ends the supervisor ("channel closed").
int32_t send_spawn_request(job_spec& job);

// send_spawn_request, and for a KeepAlive job whose start failed (process 1
// answered 0 or less, or the request never went), the next attempt set due
// one throttle from now, with a console line.
void start_job(job_spec& job);

// The first record running under that request number, or null.
job_spec* find_job_by_request(int32_t number);

// A MSG_EXITED's words: request number, pid, wait status. Only the request
// number is looked at. A KeepAlive job's restart is set due one throttle
// after its last start; nothing is sent here.
void handle_job_exit(int32_t number, int32_t pid, int32_t status);

// Starts every restart that is due, in table order.
void start_due_restarts();

// Ticks until the next restart is due (0 when one is due already), or
// NO_RESTART_DUE when none is waiting.
constexpr int32_t NO_RESTART_DUE = -1;
int32_t ticks_until_next_restart();
