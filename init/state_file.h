// Process 1's side of the state file /proc/tyxinit (its text format is in
// abi/state_file.h): the writer, and the reader that refills the table.
#pragma once

#include <stdint.h>

#include "init/job_table.h"
#include "runtime.h"

constexpr int32_t HEADER_LINE_MAX = HEADER_WORD_LENGTH + DECIMAL_TEXT_MAX + 1;
constexpr int32_t JOB_LINE_MAX = 3 * DECIMAL_TEXT_MAX + 3 + (LABEL_SIZE - 1) + 1;
static_assert(2 * HEADER_LINE_MAX + MAX_RUNNING_JOBS * JOB_LINE_MAX == STATE_TEXT_LONGEST,
              "the longest text, line by line");

constexpr int32_t RECLAIM_READ_LIMIT = 3391;
constexpr int32_t RECLAIM_BUFFER_SIZE = 3400;
static_assert(RECLAIM_READ_LIMIT < RECLAIM_BUFFER_SIZE, "room for the NUL after the data");
static_assert(STATE_TEXT_LONGEST <= RECLAIM_READ_LIMIT, "a whole state text is read back");

// Writes text at end without a terminator; returns the number of bytes
// written. Numbers go in with the runtime's append_decimal.
int32_t append_text(char* end, const char* text);

// Builds the text and replaces the state file with it; silently skipped
// when the file cannot be opened.
void write_state_file();

// Refills the (empty) table from the state file left by the previous
// incarnation, and says how many jobs it took back. A job that is no longer
// a child of process 1 (the previous incarnation reaped it, then died
// before anyone was told) is taken back as ended, so that its end still
// reaches a supervisor.
void reclaim_running_jobs();

// True when the state file holds a job line with that pid.
[[nodiscard]] bool state_file_lists(int32_t pid);
