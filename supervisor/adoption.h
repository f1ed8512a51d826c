// Adoption of the jobs that process 1 lists as running in /proc/tyxinit,
// so that a new supervisor starts none of them twice, recognises their
// exits, and continues the request numbers above every listed one.
#pragma once

#include <stdint.h>

#include "native.h"

// Adoption reads all of process 1's longest text (abi/state_file.h): a job
// line left unread would be started again and its request number handed
// out twice.
constexpr int32_t ADOPT_BUFFER_SIZE = STATE_TEXT_SIZE;
constexpr int32_t ADOPT_READ_LIMIT = ADOPT_BUFFER_SIZE - 1;  // room for the NUL
static_assert(ADOPT_READ_LIMIT >= STATE_TEXT_LONGEST);

// Gives each accepted job line to the first record that carries its label
// exactly and has not taken a line yet, marking it running with the line's
// values, and returns the highest request number of the accepted lines
// (unsigned), 0 when there is none.
uint32_t adopt_running_jobs();
