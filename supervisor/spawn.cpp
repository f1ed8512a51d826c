#include "supervisor/spawn.h"

#include "runtime.h"
#include "supervisor/channel_io.h"

int32_t next_request_number = 1;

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

// An answer cut before its pid word says nothing of the job, which may well
// run: it is passed over, and process 1 sends the whole answer again.
constexpr int32_t ANSWER_WITH_PID = __builtin_offsetof(channel_message, c);
static_assert(ANSWER_WITH_PID == 12);

// Reads messages until the answer to this request comes. Pings are
// answered and exits taken as the event loop would; an answer to another
// request cannot come, since no other is outstanding. A failed read ends
// the supervisor as it does in the loop: the answer may be lost with it,
// and only a new supervisor's adoption can tell whether the job runs.
static int32_t wait_for_answer(job_spec& job, int32_t number) {
    for (;;) {
        channel_message message;
        int32_t count = read_channel_message(message);
        if (count <= 0) give_up("tyxinitd: channel closed\n");
        if (message.kind == MSG_SPAWNED && message.a == number && count >= ANSWER_WITH_PID) {
            if (message.b > 0) {
                job.pid = message.b;
                job.request_number = number;
                job.start_time = sys_uptime();
            }
            return message.b;
        }
        if (message.kind == MSG_PING) {
            answer_ping();
        } else if (message.kind == MSG_EXITED) {
            handle_job_exit(message.a, message.b, message.c);
        }
    }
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
    if (!write_spawn_request(job, number)) return -1;
    return wait_for_answer(job, number);
}

// A signed 32-bit product, as the throttle has always been reckoned.
static int32_t throttle_ticks(const job_spec& job) {
    return static_cast<int32_t>(static_cast<uint32_t>(job.throttle_interval) * THROTTLE_SCALE);
}

static void set_restart_due(job_spec& job, int32_t from) {
    job.restart_pending = 1;
    job.restart_due = static_cast<int32_t>(static_cast<uint32_t>(from) + static_cast<uint32_t>(throttle_ticks(job)));
}

void start_job(job_spec& job) {
    if (send_spawn_request(job) > 0 || job.keep_alive == 0) return;
    // Counted from the attempt, as a restart counts from the start before.
    set_restart_due(job, sys_uptime());
    int32_t wait = throttle_ticks(job);
    print_text("tyxinitd: could not start ");
    print_text(job.label);
    print_text("; trying again in ");
    print_int(wait > 0 ? wait : 0);
    print_text(" ticks\n");
}

job_spec* find_job_by_request(int32_t number) {
    for (int32_t i = 0; i < job_count; i++) {
        if (job_table[i].request_number == number && job_table[i].pid != 0) return &job_table[i];
    }
    return nullptr;
}

void handle_job_exit(int32_t number, int32_t, int32_t) {
    job_spec* job = find_job_by_request(number);
    if (job == nullptr) return;
    job->pid = 0;
    job->request_number = 0;
    if (job->keep_alive != 0) set_restart_due(*job, job->start_time);
}

void start_due_restarts() {
    for (int32_t i = 0; i < job_count; i++) {
        job_spec& job = job_table[i];
        if (job.restart_pending == 0 || ticks_between(sys_uptime(), job.restart_due) > 0) continue;
        job.restart_pending = 0;
        print_text("tyxinitd: restarting ");
        print_text(job.label);
        print_text("\n");
        start_job(job);
    }
}

int32_t ticks_until_next_restart() {
    int32_t soonest = NO_RESTART_DUE;
    int32_t now = sys_uptime();
    for (int32_t i = 0; i < job_count; i++) {
        if (job_table[i].restart_pending == 0) continue;
        int32_t left = ticks_between(now, job_table[i].restart_due);
        if (left < 0) left = 0;
        if (soonest == NO_RESTART_DUE || left < soonest) soonest = left;
    }
    return soonest;
}
