#include "supervisor/spawn.h"

#include "runtime.h"

int32_t next_request_number = 1;

// One request whose answer is awaited. A wait that reads another request's
// MSG_SPAWNED records it here, in that request's slot, and the wait that
// owns the slot ends as soon as it sees its answer recorded.
struct pending_spawn {
    job_spec* job;  // null: the slot is free
    int32_t request_number;
    int32_t answer;
    bool answered;
};
static pending_spawn pending_spawns[MAX_PENDING_SPAWNS];

static int32_t take_request_number() {
    int32_t number = next_request_number;
    next_request_number = static_cast<int32_t>(static_cast<uint32_t>(number) + 1);
    return number;
}

// Packs the vector's strings (at most limit, up to its null pointer) after
// the used bytes of the string area; false when one does not fit.
static bool pack_strings(spawn_request& request, int32_t& used, uint16_t* offsets, uint32_t& count,
                         char* const* vector, int32_t limit) {
    for (int32_t i = 0; i < limit && vector[i] != nullptr; i++) {
        int32_t size = text_len(vector[i]) + 1;
        if (used + size > SPAWN_STRINGS_SIZE) return false;
        offsets[count++] = static_cast<uint16_t>(used);
        copy_text(request.strings + used, vector[i], size);
        used += size;
    }
    return true;
}

static int32_t clamp_env_count(int32_t count) {
    if (count < 0) return 0;
    return count > MAX_SPAWN_ENV ? MAX_SPAWN_ENV : count;
}

int32_t build_spawn_request(spawn_request& request, const job_spec& job, int32_t number) {
    request = spawn_request{};
    request.kind = MSG_SPAWN;
    request.request_number = number;
    copy_text(request.label, job.label, LABEL_SIZE);
    copy_text(request.program, job.program, PATH_SIZE);
    copy_text(request.stdin_path, job.stdin_path, PATH_SIZE);
    copy_text(request.stdout_path, job.stdout_path, PATH_SIZE);
    copy_text(request.stderr_path, job.stderr_path, PATH_SIZE);
    request.controlling_terminal = job.controlling_terminal != 0 ? 1 : 0;
    int32_t used = 0;
    if (!pack_strings(request, used, request.arg_offsets, request.arg_count, job.argv, MAX_SPAWN_ARGS)) return -1;
    if (!pack_strings(request, used, request.env_offsets, request.env_count, job.envp,
                      clamp_env_count(job.env_count))) {
        return -1;
    }
    return 0;
}

static pending_spawn* claim_pending_slot(job_spec& job, int32_t number) {
    for (pending_spawn& slot : pending_spawns) {
        if (slot.job == nullptr) {
            slot = pending_spawn{&job, number, 0, false};
            return &slot;
        }
    }
    return nullptr;
}

// Records an answer in the slot of its own request, whichever wait read it.
static void record_spawn_answer(int32_t number, int32_t pid) {
    for (pending_spawn& slot : pending_spawns) {
        if (slot.job == nullptr || slot.answered || slot.request_number != number) continue;
        slot.answered = true;
        slot.answer = pid;
        if (pid > 0) {
            slot.job->pid = pid;
            slot.job->request_number = number;
            slot.job->start_time = sys_uptime();
        }
        return;
    }
}

// Reads messages until the slot's own answer has been recorded; -1 when a
// read fails. Exits are handled as they come; everything else is dropped,
// pings included (they get no pong).
static int32_t wait_for_answer(const pending_spawn& slot) {
    while (!slot.answered) {
        channel_message message;
        if (sys_read(SUPERVISOR_CHANNEL_FD, &message, CONTROL_MESSAGE_SIZE) != CONTROL_MESSAGE_SIZE) return -1;
        if (message.kind == MSG_SPAWNED) {
            record_spawn_answer(message.a, message.b);
        } else if (message.kind == MSG_EXITED) {
            handle_job_exit(message.a, message.b, message.c);
        }
    }
    return slot.answer;
}

// Builds and writes one request; false when it was not sent.
static bool write_spawn_request(const job_spec& job, int32_t number) {
    spawn_request request;
    if (build_spawn_request(request, job, number) < 0) {
        print_text("tyxinitd: ");
        print_text(job.label);
        print_text(": job too large to send\n");
        return false;
    }
    return sys_write(SUPERVISOR_CHANNEL_FD, &request, SPAWN_REQUEST_SIZE) == SPAWN_REQUEST_SIZE;
}

int32_t send_spawn_request(job_spec& job) {
    int32_t number = take_request_number();
    pending_spawn* slot = claim_pending_slot(job, number);
    if (slot == nullptr) return -1;
    int32_t answer = -1;
    if (write_spawn_request(job, number)) answer = wait_for_answer(*slot);
    slot->job = nullptr;
    return answer;
}

job_spec* find_job_by_request(int32_t number) {
    for (int32_t i = 0; i < job_count; i++) {
        if (job_table[i].request_number == number && job_table[i].pid != 0) return &job_table[i];
    }
    return nullptr;
}

// Sleeps out what remains of the job's throttle since its last start.
static void wait_out_throttle(const job_spec& job) {
    int32_t limit = static_cast<int32_t>(static_cast<uint32_t>(job.throttle_interval) * THROTTLE_SCALE);
    int32_t elapsed = ticks_between(job.start_time, sys_uptime());
    if (elapsed < limit) sys_sleep(ticks_between(elapsed, limit));
}

void handle_job_exit(int32_t number, int32_t, int32_t) {
    job_spec* job = find_job_by_request(number);
    if (job == nullptr) return;
    job->pid = 0;
    job->request_number = 0;
    if (job->keep_alive == 0) return;
    wait_out_throttle(*job);
    print_text("tyxinitd: restarting ");
    print_text(job->label);
    print_text("\n");
    send_spawn_request(*job);
}
