/*
 * Turns the running-job table into the state file's text and back. Writing builds the whole text
 * in a stack buffer and hands it over in one sys_write; reading takes the file in one sys_read,
 * then cuts and parses it line by line in that buffer. Reclaiming fills the table first and only
 * then asks sys_wait about each pid, while a lookup by pid leaves the table alone.
 */
#include "init/state_file.h"

#include "init/process_state.h"
#include "runtime.h"

int32_t append_text(char* end, const char* text) {
    int32_t length = 0;
    while (text[length] != '\0') {
        end[length] = text[length];
        length++;
    }
    return length;
}

static int32_t append_job_line(char* end, const running_job& job) {
    int32_t length = 0;
    length += append_decimal(end + length, job.request_number);
    length += append_text(end + length, FIELD_SEPARATOR);
    length += append_decimal(end + length, job.pid);
    length += append_text(end + length, FIELD_SEPARATOR);
    length += append_decimal(end + length, job.start_time);
    length += append_text(end + length, FIELD_SEPARATOR);
    length += append_text(end + length, job.label);
    length += append_text(end + length, LINE_END);
    return length;
}

static int32_t build_state_text(char* text) {
    int32_t length = 0;
    length += append_text(text + length, GENERATION_WORD);
    length += append_decimal(text + length, process1.generation);
    length += append_text(text + length, LINE_END);
    length += append_text(text + length, SUPERVISOR_WORD);
    length += append_decimal(text + length, process1.supervisor_pid);
    length += append_text(text + length, LINE_END);
    for (const running_job& job : running_jobs.entries) {
        if (job.pid != 0) length += append_job_line(text + length, job);
    }
    return length;
}

void write_state_file() {
    // The append functions check no bounds, so this buffer must hold two header lines and
    // MAX_RUNNING_JOBS full job lines. The text gets no NUL; length alone marks its end.
    char text[STATE_TEXT_SIZE];
    int32_t length = build_state_text(text);
    int32_t fd = sys_open(STATE_FILE_PATH, OPEN_WRITE);
    if (fd < 0) return;
    sys_write(fd, text, length);
    sys_close(fd);
}

// Reads the state file into data with a NUL after it; false when there is
// nothing to read.
static bool read_state_file(char (&data)[RECLAIM_BUFFER_SIZE]) {
    int32_t fd = sys_open(STATE_FILE_PATH, OPEN_READ);
    if (fd < 0) return false;
    int32_t count = sys_read(fd, data, RECLAIM_READ_LIMIT);
    sys_close(fd);
    if (count <= 0) return false;
    if (count > RECLAIM_READ_LIMIT) count = RECLAIM_READ_LIMIT;  // never trust more than was asked
    // A read of the full 3391 bytes puts the NUL at index 3391, still inside the 3400-byte buffer.
    data[count] = '\0';
    return true;
}

static bool reclaim_line(const char* line) {
    job_line job;
    if (!read_job_line(line, job)) return false;
    // Pid 0 marks a free entry, so restoring such a line would lose the job yet count it as
    // reclaimed.
    if (job.pid <= 0 || job.label[0] == '\0') return false;
    return restore_running_job(job.pid, job.request_number, job.start_time, job.label);
}

// A pid that sys_wait does not report as running is no child of process 1
// any more, or has just ended and is reaped here.
static void note_reclaimed_ends() {
    for (running_job& entry : running_jobs.entries) {
        if (entry.pid == 0) continue;
        int32_t status = 0;
        int32_t result = sys_wait(entry.pid, &status, WAIT_NO_HANG);
        if (result == 0) continue;
        entry.ended = 1;
        entry.status = result > 0 ? status : 0;  // gone: its status is not known
    }
}

void reclaim_running_jobs() {
    char data[RECLAIM_BUFFER_SIZE];
    if (!read_state_file(data)) return;
    int32_t reclaimed = 0;
    char* cursor = data;
    // Counts restored jobs, not lines read, so header and rejected lines use up none of the limit.
    while (reclaimed < MAX_RUNNING_JOBS) {
        char* line = next_line(cursor);
        if (line == nullptr) break;
        if (reclaim_line(line)) reclaimed++;
    }
    if (reclaimed == 0) return;
    note_reclaimed_ends();
    print_text("tyxinit: reclaimed ");
    print_int(reclaimed);
    print_text(" running job(s) from /proc/tyxinit\n");
}

// Reads the file, not the table: a child waiting at its gate was forked before its job was
// recorded, so its copy of the table lacks the entry. An unreadable file counts as not listed.
bool state_file_lists(int32_t pid) {
    char data[RECLAIM_BUFFER_SIZE];
    if (!read_state_file(data)) return false;
    char* cursor = data;
    while (const char* line = next_line(cursor)) {
        job_line job;
        if (read_job_line(line, job) && job.pid == pid) return true;
    }
    return false;
}
