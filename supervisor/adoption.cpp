#include "supervisor/adoption.h"

#include "runtime.h"
#include "supervisor/job_file.h"

// Lines and records pair one to one: the loader keeps one record per label,
// so a second line with a label already adopted finds no record and adopts
// nothing, and one record never stands for two processes. Adoption runs
// before any start, so a record still has pid 0 exactly when no line has
// adopted it.
static job_spec* find_unadopted_job_by_label(const char* label) {
    for (int32_t i = 0; i < job_count; i++) {
        if (job_table[i].pid == 0 && text_equal(job_table[i].label, label)) return &job_table[i];
    }
    return nullptr;
}

static void adopt(job_spec& job, const job_line& line) {
    job.pid = line.pid;
    job.request_number = line.request_number;
    job.start_time = line.start_time;
    print_text("tyxinitd: adopting ");
    print_text(job.label);
    print_text("\n");
}

// The highest request number of the accepted lines so far, or highest.
static uint32_t adopt_line(const char* text, uint32_t highest) {
    job_line line;
    if (!read_job_line(text, line)) return highest;
    if (line.pid == 0 || line.label[0] == '\0') return highest;
    if (job_spec* job = find_unadopted_job_by_label(line.label)) adopt(*job, line);
    uint32_t number = static_cast<uint32_t>(line.request_number);
    return number > highest ? number : highest;
}

uint32_t adopt_running_jobs() {
    char text[ADOPT_BUFFER_SIZE];
    int32_t fd = sys_open(STATE_FILE_PATH, OPEN_READ);
    if (fd < 0) return 0;
    int32_t count = sys_read(fd, text, ADOPT_READ_LIMIT);
    sys_close(fd);
    if (count <= 0) return 0;
    if (count > ADOPT_READ_LIMIT) count = ADOPT_READ_LIMIT;  // never past the buffer
    text[count] = '\0';
    uint32_t highest = 0;
    char* cursor = text;
    while (const char* line = next_line(cursor)) highest = adopt_line(line, highest);
    return highest;
}
