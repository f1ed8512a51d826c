#include "init/job_table.h"

#include "runtime.h"

running_job_table running_jobs;

// A job line ends at its newline, so a label that carried one would end its
// line early and could pass its tail off as another job's line.
static void cut_at_newline(char* label) {
    for (int32_t i = 0; label[i] != '\0'; i++) {
        if (label[i] == '\n') {
            label[i] = '\0';
            return;
        }
    }
}

static running_job* free_entry() {
    for (running_job& entry : running_jobs.entries) {
        if (entry.pid == 0) return &entry;
    }
    return nullptr;
}

static running_job* entry_of(int32_t pid) {
    if (pid <= 0) return nullptr;  // 0 would match a free entry
    for (running_job& entry : running_jobs.entries) {
        if (entry.pid == pid) return &entry;
    }
    return nullptr;
}

bool running_job_table_full() { return free_entry() == nullptr; }

void record_running_job(int32_t pid, int32_t request_number, const char* label) {
    running_job* entry = free_entry();
    if (entry == nullptr) return;
    *entry = running_job{};
    entry->pid = pid;
    entry->request_number = request_number;
    entry->start_time = sys_uptime();
    copy_text(entry->label, label, LABEL_SIZE);
    cut_at_newline(entry->label);
}

bool restore_running_job(int32_t pid, int32_t request_number, int32_t start_time, const char* label) {
    running_job* entry = free_entry();
    if (entry == nullptr) return false;
    *entry = running_job{};
    entry->pid = pid;
    entry->request_number = request_number;
    entry->start_time = start_time;
    copy_text(entry->label, label, LABEL_SIZE);
    return true;
}

bool mark_running_job_ended(int32_t pid, int32_t status) {
    running_job* entry = entry_of(pid);
    if (entry == nullptr) return false;
    entry->ended = 1;
    entry->status = status;
    return true;
}

void free_running_job(running_job& entry) {
    // request_number and start_time stay as they were.
    entry.pid = 0;
    entry.label[0] = '\0';
    entry.ended = 0;
    entry.status = 0;
}

bool remove_running_job(int32_t pid) {
    running_job* entry = entry_of(pid);
    if (entry == nullptr) return false;
    free_running_job(*entry);
    return true;
}
