// Starting jobs through process 1 and handling their ends: one spawn
// request per start, the wait for its answer, and the KeepAlive restart.
#pragma once

#include <stdint.h>

#include "native.h"
#include "supervisor/job_file.h"

// Ticks per step of a job's throttle_interval.
constexpr int32_t THROTTLE_SCALE = 100;

// Waits for answers can nest (an exit handled inside a wait restarts another
// job, whose wait may read the first one's answer). Each wait that has not
// yet returned holds one slot. A job has at most one unanswered request, and
// a process 1 that answers each request before it reads the next lets the
// answered waits unwind at once, so twice the job count is room to spare.
// Should the table ever be full, the request is not sent (its number is
// used up) rather than nesting without bound.
constexpr int32_t MAX_PENDING_SPAWNS = 2 * MAX_JOBS;

// The number the next spawn request carries; grows with every attempt.
extern int32_t next_request_number;

// Fills the request from the record; 0, or -1 when its strings do not fit.
int32_t build_spawn_request(spawn_request& request, const job_spec& job, int32_t number);

// Sends one request for the job and waits for its answer: the answer's pid
// word (a positive pid is recorded in the job), or -1 when the request was
// not built, not written, or not answered.
int32_t send_spawn_request(job_spec& job);

// The first record running under that request number, or null.
job_spec* find_job_by_request(int32_t number);

// A MSG_EXITED's words: request number, pid, wait status. Only the request
// number is looked at.
void handle_job_exit(int32_t number, int32_t pid, int32_t status);
