// The running-job table: the jobs that process 1 started for a supervisor
// (or reclaimed from a previous incarnation) and has not reaped yet.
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
};

struct running_job_table {
    running_job entries[MAX_RUNNING_JOBS];
};

// All entries free at start (zero-filled data); a test clears it with
// `running_jobs = {}`.
extern running_job_table running_jobs;

// Takes the free entry with the lowest index, stamped with a fresh
// sys_uptime reading. With all 32 in use nothing is recorded.
void record_running_job(int32_t pid, int32_t request_number, const char* label);

// Frees the lowest-index entry of pid and hands back its request number.
// False when no entry has that pid.
[[nodiscard]] bool remove_running_job(int32_t pid, int32_t& request_number);

// Fills the lowest-index free entry as it stands, without a clock reading
// (reclaim keeps the previous incarnation's start time). False when full.
[[nodiscard]] bool restore_running_job(int32_t pid, int32_t request_number, int32_t start_time,
                                       const char* label);
