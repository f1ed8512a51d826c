// The one reader of the state file's lines (abi/state_file.h says what a
// line holds), for process 1, the supervisor and the host tools alike.
#pragma once

#include <stdint.h>

namespace tyxos {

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

}  // namespace tyxos
