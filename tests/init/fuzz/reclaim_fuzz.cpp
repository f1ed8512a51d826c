// Fuzzes reclaim_running_jobs' reading of the state file: any bytes as the
// file's content. What it takes back must be well-formed entries, and the
// text that write_state_file makes of them must read back as the same
// entries (when no number in them is negative, which the grammar cannot
// carry).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "init/job_table.h"
#include "init/process_state.h"
#include "init/state_file.h"

namespace {

constexpr int32_t STATE_FD = 3;

std::string content;  // what the next read of the state file returns
std::string written;  // what the last write of it carried

void check(bool ok) {
    if (!ok) std::abort();
}

bool same_tables(const running_job_table& a, const running_job_table& b) {
    for (int i = 0; i < MAX_RUNNING_JOBS; i++) {
        const running_job& x = a.entries[i];
        const running_job& y = b.entries[i];
        if (x.pid != y.pid) return false;
        if (x.pid == 0) continue;
        if (x.request_number != y.request_number || x.start_time != y.start_time) return false;
        if (std::strcmp(x.label, y.label) != 0) return false;
    }
    return true;
}

bool has_negative_number(const running_job_table& table) {
    for (const running_job& job : table.entries) {
        if (job.pid != 0 && (job.request_number < 0 || job.start_time < 0)) return true;
    }
    return false;
}

}  // namespace

extern "C" {
int32_t sys_open(const char* path, int32_t) {
    check(std::strcmp(path, STATE_FILE_PATH) == 0);
    return STATE_FD;
}
int32_t sys_read(int32_t fd, void* buffer, int32_t count) {
    check(fd == STATE_FD && count == RECLAIM_READ_LIMIT);
    size_t n = content.size() < static_cast<size_t>(count) ? content.size() : static_cast<size_t>(count);
    std::memcpy(buffer, content.data(), n);
    return static_cast<int32_t>(n);
}
int32_t sys_write(int32_t fd, const void* buffer, int32_t count) {
    if (fd == STATE_FD) {
        check(count <= STATE_TEXT_LONGEST);
        written.assign(static_cast<const char*>(buffer), static_cast<size_t>(count));
    }
    return count;
}
int32_t sys_close(int32_t) { return 0; }
int32_t sys_uptime() { std::abort(); }  // reclaim keeps the old start times
int32_t sys_wait(int32_t pid, int32_t*, int32_t) {
    check(pid > 0);
    return 0;  // every reclaimed job still runs
}
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    process1 = {};
    running_jobs = {};
    content.assign(reinterpret_cast<const char*>(data), size);
    reclaim_running_jobs();

    int used = 0;
    for (const running_job& job : running_jobs.entries) {
        if (job.pid == 0) continue;
        check(job.pid > 0);
        size_t length = std::strlen(job.label);
        check(length > 0 && length < LABEL_SIZE);
        check(job.label[0] != ' ' && std::strchr(job.label, '\n') == nullptr);
        used++;
    }
    // Entries are filled from index 0 without gaps.
    for (int i = 0; i < MAX_RUNNING_JOBS; i++) check((running_jobs.entries[i].pid != 0) == (i < used));

    write_state_file();
    if (has_negative_number(running_jobs)) return 0;
    running_job_table first = running_jobs;
    running_jobs = {};
    content = written;
    reclaim_running_jobs();
    check(same_tables(first, running_jobs));
    return 0;
}
