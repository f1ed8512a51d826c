// The job lines of the state file /proc/tyxinit, as both of its readers
// (a reincarnated process 1 and a starting supervisor) take them apart.
//
// A line is the text up to the next "\n" or the end of the data. A job line
// begins with a number (bytes from 128 up never count as digits) and reads:
// request number, spaces, pid, spaces, start time, spaces, label. A number
// is a run of digits read as value * 10 + digit in wrapping 32-bit
// arithmetic, after a "-" that negates it in the same arithmetic when a
// digit follows the "-"; a missing one is 0. Only the space separates (a tab
// does not). The label is the rest of the line, inner and trailing spaces
// kept.
#pragma once

#include <stdint.h>

struct job_line {
    int32_t request_number;
    int32_t pid;
    int32_t start_time;
    const char* label;  // points into the line; "" when nothing follows
};

// Cuts the next line off the text at cursor: its "\n" becomes a NUL and
// cursor moves past it. Returns null once the text is used up.
char* next_line(char*& cursor);

// False for a line that does not begin with a number (the header lines).
bool read_job_line(const char* line, job_line& out);
