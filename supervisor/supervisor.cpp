#include "supervisor/supervisor.h"

#include "runtime.h"
#include "supervisor/adoption.h"
#include "supervisor/job_directory.h"
#include "supervisor/job_file.h"
#include "supervisor/spawn.h"

int32_t last_ping_heard = 0;
int32_t wedge_warned = 0;

// As large as the largest message shape; the loop reads whatever one
// message is and looks only at a channel_message's words.
static union {
    channel_message message;
    char bytes[SPAWN_REQUEST_SIZE];
} loop_buffer;

[[noreturn]] static void give_up(const char* message) {
    print_text(message);
    exit_process();
}

static void send_control(uint32_t kind) {
    channel_message message = {kind, PROTOCOL_VERSION, 0, 0};
    sys_write(SUPERVISOR_CHANNEL_FD, &message, CONTROL_MESSAGE_SIZE);
}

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
        if (job.disabled != 0 || job.run_at_load == 0 || job.pid != 0) continue;
        print_text("tyxinitd: starting ");
        print_text(job.label);
        print_text("\n");
        send_spawn_request(job);
    }
}

// One message the loop has read. One shorter than a channel_message carries
// no words to act on and is dropped.
static void handle_loop_message(int32_t count) {
    if (count < CONTROL_MESSAGE_SIZE) return;
    const channel_message& message = loop_buffer.message;
    if (message.kind == MSG_PING) {
        send_control(MSG_PONG);
        last_ping_heard = sys_uptime();
    } else if (message.kind == MSG_EXITED) {
        handle_job_exit(message.a, message.b, message.c);
    }
}

static void check_wedge_deadline() {
    if (wedge_warned != 0) return;
    if (ticks_between(last_ping_heard, sys_uptime()) < WEDGE_DEADLINE) return;
    print_text("tyxinitd: pid 1 has not pinged for the deadline -- it may be wedged\n");
    wedge_warned = 1;
}

static void serve_channel_once() {
    pollfd channel = {SUPERVISOR_CHANNEL_FD, POLLIN, 0};
    int32_t ready = sys_poll(&channel, 1, SUPERVISOR_POLL_TIMEOUT);
    if (ready > 0 && (channel.revents & POLL_FAILURE_BITS) != 0) {
        // Checked before any read: input still waiting is left unread.
        give_up("tyxinitd: channel closed; this supervisor has been replaced\n");
    }
    if (ready > 0 && (channel.revents & POLLIN) != 0) {
        int32_t count = sys_read(SUPERVISOR_CHANNEL_FD, loop_buffer.bytes, SPAWN_REQUEST_SIZE);
        if (count <= 0) give_up("tyxinitd: channel closed\n");
        handle_loop_message(count);
    }
    check_wedge_deadline();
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
