// The state file's lines; their numbers come from the runtime's decimal
// reader.
#include "state_file_lines.h"

#include "runtime.h"

namespace tyxos {

char* next_line(char*& cursor) {
    if (*cursor == '\0') return nullptr;
    char* line = cursor;
    while (*cursor != '\0' && *cursor != LINE_END[0]) cursor++;
    if (*cursor == LINE_END[0]) *cursor++ = '\0';
    return line;
}

// Process 1 writes a "-" before a negative number (a start time taken when
// the clock failed, any time or request number past 2^31), so the numbers
// are read with their sign.
static int32_t read_number(const char*& position) { return read_signed_decimal(position, &position); }

static void skip_spaces(const char*& position) {
    while (*position == FIELD_SEPARATOR[0]) position++;
}

bool read_job_line(const char* line, job_line& out) {
    const char* position = line;
    out.request_number = read_number(position);
    if (position == line) return false;  // no number first: a header line
    skip_spaces(position);
    out.pid = read_number(position);
    skip_spaces(position);
    out.start_time = read_number(position);
    skip_spaces(position);
    out.label = position;
    return true;
}

}  // namespace tyxos
