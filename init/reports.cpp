/*
 * Retries what a failed write to the supervisor left untold. Spawn answers wait in their own list,
 * while job ends wait as ended entries in running_jobs, so the table doubles as their queue. A
 * delivery pass goes through both and rewrites the state file once if it freed an entry.
 */
#include "init/reports.h"

#include "init/job_table.h"
#include "init/process_state.h"
#include "init/state_file.h"
#include "init/supervision.h"

struct owed_answer {
    int32_t request_number;
    int32_t pid;
};

static owed_answer owed_answers[MAX_OWED_ANSWERS];
static int32_t owed_answer_count = 0;

void answer_spawn_request(int32_t request_number, int32_t pid) {
    if (send_control(MSG_SPAWNED, request_number, pid, 0)) return;
    if (owed_answer_count == MAX_OWED_ANSWERS) return;
    owed_answers[owed_answer_count++] = {request_number, pid};
}

void forget_owed_answers() { owed_answer_count = 0; }

static void resend_owed_answers() {
    // Compacts in place: kept never passes i, so a failed answer only overwrites a slot already
    // read. If the second of three fails, it moves to slot 0 and the count becomes 1.
    int32_t kept = 0;
    for (int32_t i = 0; i < owed_answer_count; i++) {
        const owed_answer& answer = owed_answers[i];
        if (!send_control(MSG_SPAWNED, answer.request_number, answer.pid, 0)) owed_answers[kept++] = answer;
    }
    owed_answer_count = kept;
}

bool job_ends_owed() {
    for (const running_job& entry : running_jobs.entries) {
        if (entry.pid != 0 && entry.ended != 0) return true;
    }
    return false;
}

// No supervisor runs and none will be started again: nobody will hear.
static bool nobody_to_tell() { return process1.supervisor_pid == 0 && process1.channel_fd < 0; }

static bool supervisor_can_be_told() { return process1.channel_fd >= 0 && process1.supervisor_listening != 0; }

void deliver_owed_reports() {
    // Answers go before ends, so a supervisor can learn a job's pid before hearing that it ended.
    if (process1.channel_fd >= 0) resend_owed_answers();
    bool struck = false;
    for (running_job& entry : running_jobs.entries) {
        if (entry.pid == 0 || entry.ended == 0) continue;
        if (!nobody_to_tell()) {
            if (!supervisor_can_be_told()) continue;
            if (!send_control(MSG_EXITED, entry.request_number, entry.pid, entry.status)) continue;
        }
        free_running_job(entry);
        struck = true;
    }
    if (struck) write_state_file();
}
