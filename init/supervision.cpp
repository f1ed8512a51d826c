#include "init/supervision.h"

#include "init/job_table.h"
#include "init/process_state.h"
#include "init/reports.h"
#include "init/spawn.h"
#include "init/state_file.h"
#include "runtime.h"

constexpr int32_t PAIR_PROCESS1_END = 0;
constexpr int32_t PAIR_SUPERVISOR_END = 1;

static char supervisor_name[] = "tyxinitd";
static char* supervisor_argv[] = {supervisor_name, nullptr};

// The supervisor keeps process 1's session: no sys_setsid here.
[[noreturn]] static void run_supervisor(const int32_t (&pair)[2]) {
    sys_close(pair[PAIR_PROCESS1_END]);
    if (pair[PAIR_SUPERVISOR_END] != SUPERVISOR_CHANNEL_FD) {
        sys_close(SUPERVISOR_CHANNEL_FD);
        sys_dup2(pair[PAIR_SUPERVISOR_END], SUPERVISOR_CHANNEL_FD);
        sys_close(pair[PAIR_SUPERVISOR_END]);
    }
    exec_program(SUPERVISOR_PATH, supervisor_argv);
    print_text("tyxinit: cannot exec /bin/tyxinitd\n");
    exit_process();
}

int32_t start_supervisor() {
    int32_t pair[2];
    if (sys_socketpair(SOCKET_LOCAL, SOCKET_STREAM, SOCKET_DEFAULT_PROTOCOL, pair) < 0) {
        print_text("tyxinit: socketpair failed\n");
        return -1;
    }
    int32_t pid = sys_fork();
    if (pid < 0) {
        sys_close(pair[PAIR_PROCESS1_END]);
        sys_close(pair[PAIR_SUPERVISOR_END]);
        return -1;
    }
    if (pid == 0) run_supervisor(pair);
    sys_close(pair[PAIR_SUPERVISOR_END]);
    process1.channel_fd = pair[PAIR_PROCESS1_END];
    process1.supervisor_pid = pid;
    int32_t now = sys_uptime();
    process1.last_ping_time = now;
    process1.last_pong_time = now;
    process1.supervisor_listening = 0;
    forget_owed_answers();
    return pid;
}

bool send_control(uint32_t kind, int32_t a, int32_t b, int32_t c) {
    channel_message message = {kind, a, b, c};
    return sys_write(process1.channel_fd, &message, CONTROL_MESSAGE_SIZE) == CONTROL_MESSAGE_SIZE;
}

// A job that the table cannot hold would be known to nobody: every later
// supervisor would start it again, and its end would reach no one.
static void refuse_spawn(spawn_request& request) {
    request.label[LABEL_SIZE - 1] = '\0';
    print_text("tyxinit: job table full; ");
    print_text(request.label);
    print_text(" not started\n");
    answer_spawn_request(request.request_number, -1);
}

static void answer_spawn(spawn_request& request) {
    if (running_job_table_full()) {
        refuse_spawn(request);
        return;
    }
    int32_t pid = spawn_job(request);
    if (pid > 0) {
        record_running_job(pid, request.request_number, request.label);
        write_state_file();
        open_spawn_gate();  // only now, written down, may the job run
    }
    answer_spawn_request(request.request_number, pid);
}

static void send_ping(int32_t now) {
    send_control(MSG_PING, PROTOCOL_VERSION, process1.generation, 0);
    process1.last_ping_time = now;
}

static void welcome() {
    send_control(MSG_WELCOME, PROTOCOL_VERSION, process1.generation, 0);
    // Ends are owed that this supervisor may hear only once it listens: a
    // ping now brings its pong, and with it the proof, as soon as it has
    // adopted.
    if (job_ends_owed()) send_ping(sys_uptime());
}

bool handle_channel_message() {
    // Cleared first, so that a short message of any kind is read against
    // zeros rather than against whatever the last one left.
    spawn_request buffer = {};
    int32_t count = sys_read(process1.channel_fd, &buffer, SPAWN_REQUEST_SIZE);
    if (count <= 0) return false;
    switch (buffer.kind) {
    case MSG_HELLO:
        welcome();
        break;
    case MSG_SPAWN:
        process1.supervisor_listening = 1;
        // A request that did not arrive whole came from a write that the
        // supervisor saw come back short and has given up: no fork, no answer.
        if (count == SPAWN_REQUEST_SIZE) answer_spawn(buffer);
        break;
    case MSG_PONG:
        process1.supervisor_listening = 1;
        process1.last_pong_time = sys_uptime();
        break;
    default:
        break;  // not ours to understand; the read still counts
    }
    return true;
}

static void close_channel() {
    sys_close(process1.channel_fd);
    process1.channel_fd = NO_CHANNEL;
}

// Waits in sys_poll when there is a channel and in sys_sleep when there is
// none: the only two places where process 1 blocks.
static void serve_channel_or_sleep() {
    if (process1.channel_fd < 0) {
        sys_sleep(NO_CHANNEL_SLEEP);
        return;
    }
    pollfd channel = {process1.channel_fd, POLLIN, 0};
    if (sys_poll(&channel, 1, CHANNEL_POLL_TIMEOUT) <= 0) return;
    if ((channel.revents & POLLIN) == 0) return;
    if (!handle_channel_message()) close_channel();
}

static void replace_supervisor() {
    print_text("tyxinit: supervisor stopped answering; replacing it\n");
    // Never pid 0: whatever a kernel makes of it, it is not this supervisor.
    if (process1.supervisor_pid > 0) sys_kill(process1.supervisor_pid);
    close_channel();
    if (start_supervisor() > 0) print_text("tyxinit: new supervisor started\n");
    write_state_file();
}

static void check_liveness() {
    if (process1.channel_fd < 0) return;
    int32_t now = sys_uptime();
    if (ticks_between(process1.last_ping_time, now) >= PING_INTERVAL) send_ping(now);
    if (ticks_between(process1.last_pong_time, now) >= SILENCE_DEADLINE) replace_supervisor();
}

static void restart_supervisor() {
    print_text("tyxinit: supervisor died; restarting\n");
    if (process1.channel_fd >= 0) close_channel();
    process1.supervisor_pid = 0;
    sys_sleep(RESTART_DELAY);
    start_supervisor();  // on failure process 1 runs on without one
    write_state_file();
}

static void reaped(int32_t pid, int32_t status) {
    if (pid == process1.supervisor_pid) {
        restart_supervisor();
        return;
    }
    // deliver_owed_reports tells a job's end. A child not in the table (a
    // replaced supervisor, a shell, a job's child that never ran) is told
    // to nobody.
    mark_running_job_ended(pid, status);
}

static void reap_children() {
    for (;;) {
        int32_t status = 0;
        int32_t pid = sys_wait(WAIT_ANY_CHILD, &status, WAIT_NO_HANG);
        if (pid <= 0) return;
        reaped(pid, status);
    }
}

void main_loop_pass() {
    serve_channel_or_sleep();
    check_liveness();
    reap_children();
    deliver_owed_reports();
}

void main_loop() {
    // Process 1 must never leave this loop: there is nothing to return to.
    for (;;) main_loop_pass();
}
