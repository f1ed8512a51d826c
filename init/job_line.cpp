#include "init/job_line.h"

static bool is_digit(char c) { return c >= '0' && c <= '9'; }

char* next_line(char*& cursor) {
    if (*cursor == '\0') return nullptr;
    char* line = cursor;
    while (*cursor != '\0' && *cursor != '\n') cursor++;
    if (*cursor == '\n') *cursor++ = '\0';
    return line;
}

static int32_t read_number(const char*& position) {
    uint32_t value = 0;
    while (is_digit(*position)) value = value * 10 + static_cast<uint32_t>(*position++ - '0');
    return static_cast<int32_t>(value);
}

static void skip_spaces(const char*& position) {
    while (*position == ' ') position++;
}

bool read_job_line(const char* line, job_line& out) {
    if (!is_digit(line[0])) return false;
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
