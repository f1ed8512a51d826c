// What process 1 owes its supervisor: an answer to every spawn request and
// the end of every job it wrote down. A write that the kernel fails or cuts
// is made again at the next pass, and a job's end stays in the table, and
// listed in the state file, until a supervisor that has adopted what the
// file lists has been told, so that no death or lost write leaves a job's
// end unknown for good.
#pragma once

#include <stdint.h>

#include "native.h"

// At most one answer is owed per request read, and process 1 reads one
// message a pass; a full list drops the newest, as a lost write did before.
constexpr int32_t MAX_OWED_ANSWERS = MAX_RUNNING_JOBS;

// MSG_SPAWNED for a request, now or, should the write not go through
// whole, at a later pass on the same channel.
void answer_spawn_request(int32_t request_number, int32_t pid);

// A new channel owes nothing of the old one's answers.
void forget_owed_answers();

// True while some ended job has not yet been told to a supervisor.
[[nodiscard]] bool job_ends_owed();

// Writes what is owed where it can go now: the answers on the channel, and
// each job's end once the supervisor listens (its entry is then freed and
// the state file rewritten). With no supervisor left to tell, the ends are
// struck from the table and the file at once.
void deliver_owed_reports();
