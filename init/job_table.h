// The running-job table: the jobs that process 1 started for a supervisor
// (or reclaimed from a previous incarnation) whose end no supervisor has
// been told of yet.
#pragma once

#include <stdint.h>

#include "native.h"

// The table holds MAX_RUNNING_JOBS entries, the most that the state file
// lists (abi/state_file.h).
struct running_job {
    int32_t pid;  // 0 marks a free entry
    int32_t request_number;
    char label[LABEL_SIZE];
    int32_t start_time;
    // Set once the job is known to have ended (reaped, or found gone after
    // a death of process 1). The entry stays listed until a supervisor has
    // been told, so that a supervisor that starts meanwhile adopts the job
    // and hears of its end.
    int32_t ended;
    int32_t status;  // the wait status when ended, 0 when it is not known
};

struct running_job_table {
    running_job entries[MAX_RUNNING_JOBS];
};

// All entries free at start (zero-filled data); a test clears it with
// `running_jobs = {}`.
extern running_job_table running_jobs;

[[nodiscard]] bool running_job_table_full();

// Takes the free entry with the lowest index, stamped with a fresh
// sys_uptime reading. With all 32 in use nothing is recorded.
void record_running_job(int32_t pid, int32_t request_number, const char* label);

// Marks the lowest-index entry of pid as ended with that status. False when
// no entry has that pid.
bool mark_running_job_ended(int32_t pid, int32_t status);

// Frees an entry: pid 0, an empty label and nothing owed; the request
// number and start time stay.
void free_running_job(running_job& entry);

// Frees the lowest-index entry of pid. False when no entry has that pid.
[[nodiscard]] bool remove_running_job(int32_t pid);

// Fills the lowest-index free entry as it stands, without a clock reading
// (reclaim keeps the previous incarnation's start time). False when full.
[[nodiscard]] bool restore_running_job(int32_t pid, int32_t request_number, int32_t start_time,
                                       const char* label);
