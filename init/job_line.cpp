#include "init/job_line.h"

static bool is_digit(char c) { return c >= '0' && c <= '9'; }

char* next_line(char*& cursor) {
    if (*cursor == '\0') return nullptr;
    char* line = cursor;
    while (*cursor != '\0' && *cursor != '\n') cursor++;
    if (*cursor == '\n') *cursor++ = '\0';
    return line;
}

// Process 1 writes a "-" before a negative number (a start time taken when
// the clock failed, any time or request number past 2^31), so a minus that a
// digit follows belongs to the number; any other minus does not.
static bool starts_number(const char* position) {
    return is_digit(position[0]) || (position[0] == '-' && is_digit(position[1]));
}

static int32_t read_number(const char*& position) {
    bool negative = position[0] == '-' && is_digit(position[1]);
    if (negative) position++;
    uint32_t value = 0;
    while (is_digit(*position)) value = value * 10 + static_cast<uint32_t>(*position++ - '0');
    return static_cast<int32_t>(negative ? 0u - value : value);
}

static void skip_spaces(const char*& position) {
    while (*position == ' ') position++;
}

bool read_job_line(const char* line, job_line& out) {
    if (!starts_number(line)) return false;
    const char* position = line;
    out.request_number = read_number(position);
    skip_spaces(position);
    out.pid = read_number(position);
    skip_spaces(position);
    out.start_time = read_number(position);
    skip_spaces(position);
    out.label = position;
    return true;
}
