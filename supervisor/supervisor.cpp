#include "supervisor/supervisor.h"

#include "runtime.h"
#include "supervisor/adoption.h"
#include "supervisor/channel_io.h"
#include "supervisor/job_directory.h"
#include "supervisor/job_file.h"
#include "supervisor/spawn.h"

int32_t wedge_warned = 0;

// Process 1 keeps no handshake state: it may write a job's end report or a
// ping on a new channel before it has read the hello. Neither is an answer;
// the job whose end is passed over is no longer in the state file, so
// adoption does not take it.
static bool sent_unasked(uint32_t kind) { return kind == MSG_EXITED || kind == MSG_PING; }

// Returns process 1's generation.
static int32_t shake_hands() {
    channel_message hello = {MSG_HELLO, PROTOCOL_VERSION, 0, 0};
    if (sys_write(SUPERVISOR_CHANNEL_FD, &hello, CONTROL_MESSAGE_SIZE) != CONTROL_MESSAGE_SIZE) {
        give_up("tyxinitd: no channel to pid 1\n");
    }
    channel_message welcome;
    bool read_whole;
    do {
        read_whole = sys_read(SUPERVISOR_CHANNEL_FD, &welcome, CONTROL_MESSAGE_SIZE) == CONTROL_MESSAGE_SIZE;
    } while (read_whole && sent_unasked(welcome.kind));
    if (!read_whole || welcome.kind != MSG_WELCOME) give_up("tyxinitd: pid 1 did not answer\n");
    if (welcome.a != PROTOCOL_VERSION) give_up("tyxinitd: protocol mismatch with pid 1\n");
    return welcome.b;
}

static void print_count_line(int32_t generation) {
    print_text("tyxinitd: ");
    print_int(job_count);
    print_text(" job(s) loaded, generation ");
    print_int(generation);
    print_text("\n");
}

static void start_jobs_at_load() {
    for (int32_t i = 0; i < job_count; i++) {
        job_spec& job = job_table[i];
        // An adopted job whose end came in an earlier start's wait is
        // restarted when its throttle is out, not also here.
        if (job.disabled != 0 || job.run_at_load == 0 || job.pid != 0 || job.restart_pending != 0) continue;
        print_text("tyxinitd: starting ");
        print_text(job.label);
        print_text("\n");
        start_job(job);
    }
}

// A message of any length is acted on by its first word.
static void handle_loop_message(const channel_message& message) {
    if (message.kind == MSG_PING) {
        answer_ping();
    } else if (message.kind == MSG_EXITED) {
        handle_job_exit(message.a, message.b, message.c);
    }
}

// Judged only when the channel has nothing waiting: a ping that came while
// the supervisor was busy elsewhere is read before process 1 is blamed.
static void check_wedge_deadline() {
    if (wedge_warned != 0) return;
    if (ticks_between(last_ping_heard, sys_uptime()) < WEDGE_DEADLINE) return;
    print_text("tyxinitd: pid 1 has not pinged for the deadline -- it may be wedged\n");
    wedge_warned = 1;
}

// The poll wakes in time for the next restart that is due.
static int32_t poll_timeout() {
    int32_t ticks = ticks_until_next_restart();
    if (ticks == NO_RESTART_DUE || ticks >= SUPERVISOR_POLL_TIMEOUT / POLL_UNITS_PER_TICK) {
        return SUPERVISOR_POLL_TIMEOUT;
    }
    return ticks * POLL_UNITS_PER_TICK;
}

static void serve_channel_once() {
    start_due_restarts();
    pollfd channel = {SUPERVISOR_CHANNEL_FD, POLLIN, 0};
    int32_t ready = sys_poll(&channel, 1, poll_timeout());
    if (ready > 0 && (channel.revents & POLL_FAILURE_BITS) != 0) {
        // Checked before any read: input still waiting is left unread.
        give_up("tyxinitd: channel closed; this supervisor has been replaced\n");
    }
    if (ready > 0 && (channel.revents & POLLIN) != 0) {
        channel_message message;
        if (read_channel_message(message) <= 0) give_up("tyxinitd: channel closed\n");
        handle_loop_message(message);
    } else if (ready == 0) {
        check_wedge_deadline();
    }
}

void supervisor_main() {
    int32_t generation = shake_hands();
    load_job_directory();
    print_count_line(generation);
    next_request_number = static_cast<int32_t>(adopt_running_jobs() + 1);
    start_jobs_at_load();
    print_text("tyxinitd: ready\n");
    last_ping_heard = sys_uptime();
    // The loop never ends by itself; only a lost channel ends the supervisor.
    for (;;) serve_channel_once();
}
