// spawn_supervisor: spawn_bench's stand-in for tyxinitd, an ordinary Linux
// program that process 1 starts as /bin/tyxinitd with the channel on
// descriptor 3. After the handshake it asks for one restart_job at a time,
// reading CLOCK_MONOTONIC just before each request's write, and waits for
// that run's MSG_SPAWNED and MSG_EXITED (answering every MSG_PING, so that
// process 1 keeps it) before it pauses and sends the next. The number of
// rounds and the pause come from ROUNDS_FILE ("ROUNDS PAUSE_MS"); when all
// are done it writes the write times to SENT_FILE, one
// "spawn_supervisor: sent NS" line each, and then "spawn_supervisor: done"
// to the console, where the bench's tyxemu waits for it.
#include <fcntl.h>
#include <stdio.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "abi/channel.h"

namespace {

using namespace tyxos;

constexpr char ROUNDS_FILE[] = "/etc/spawn_bench";
constexpr char SENT_FILE[] = "/spawn_bench.sent";
constexpr char JOB_PROGRAM[] = "/bin/restart_job";
constexpr const char* JOB_ARGS[] = {"restart_job", "0"};  // writes its start and ends at once
constexpr char JOB_LABEL[] = "spawned";
constexpr int MAX_ROUNDS = 10000;
constexpr mode_t SENT_FILE_MODE = 0644;
constexpr long NS_PER_SECOND = 1000000000L;
constexpr long NS_PER_MS = 1000000L;

long long sent_ns[MAX_ROUNDS];

long long now_ns() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<long long>(now.tv_sec) * NS_PER_SECOND + now.tv_nsec;
}

[[noreturn]] void give_up(const char* why) {
    dprintf(STDOUT_FILENO, "spawn_supervisor: %s\n", why);
    std::_Exit(1);
}

void send_control(uint32_t kind, int32_t a) {
    channel_message message{kind, a, 0, 0};
    if (write(SUPERVISOR_CHANNEL_FD, &message, sizeof message) != sizeof message) give_up("channel write failed");
}

// Every message from process 1 is a 16-byte one: reading exactly that much
// keeps two of them apart even when they wait together.
channel_message receive() {
    channel_message message{};
    if (read(SUPERVISOR_CHANNEL_FD, &message, sizeof message) != sizeof message) give_up("channel closed");
    if (message.kind == MSG_PING) send_control(MSG_PONG, PROTOCOL_VERSION);
    return message;
}

void build_request(spawn_request& request, int32_t number) {
    std::memset(&request, 0, sizeof request);
    request.kind = MSG_SPAWN;
    request.request_number = number;
    std::strcpy(request.label, JOB_LABEL);
    std::strcpy(request.program, JOB_PROGRAM);
    uint16_t used = 0;
    for (const char* arg : JOB_ARGS) {
        request.arg_offsets[request.arg_count++] = used;
        std::strcpy(request.strings + used, arg);
        used = static_cast<uint16_t>(used + std::strlen(arg) + 1);
    }
}

// One run of the job: the time of its request's write, once process 1 has
// reported both its start and its end.
long long one_round(int32_t number) {
    static spawn_request request;
    build_request(request, number);
    long long sent = now_ns();
    if (write(SUPERVISOR_CHANNEL_FD, &request, sizeof request) != sizeof request) give_up("spawn write failed");
    bool spawned = false;
    bool exited = false;
    while (!spawned || !exited) {
        channel_message message = receive();
        if (message.a != number) continue;
        if (message.kind == MSG_SPAWNED) {
            if (message.b <= 0) give_up("process 1 could not fork the job");
            spawned = true;
        }
        if (message.kind == MSG_EXITED) exited = true;
    }
    return sent;
}

}  // namespace

int main() {
    send_control(MSG_HELLO, PROTOCOL_VERSION);
    channel_message welcome = receive();
    if (welcome.kind != MSG_WELCOME || welcome.a != PROTOCOL_VERSION) give_up("no welcome from process 1");

    int rounds = 0;
    long pause_ms = 0;
    FILE* settings = std::fopen(ROUNDS_FILE, "r");
    if (!settings || std::fscanf(settings, "%d %ld", &rounds, &pause_ms) != 2) give_up("cannot read /etc/spawn_bench");
    std::fclose(settings);
    if (rounds < 1 || rounds > MAX_ROUNDS) give_up("rounds out of range");

    const timespec pause{pause_ms / 1000, (pause_ms % 1000) * NS_PER_MS};
    for (int i = 0; i < rounds; i++) {
        nanosleep(&pause, nullptr);  // lets the last run's end settle
        sent_ns[i] = one_round(i + 1);
    }

    int sent = open(SENT_FILE, O_WRONLY | O_CREAT | O_TRUNC, SENT_FILE_MODE);
    if (sent < 0) give_up("cannot write /spawn_bench.sent");
    for (int i = 0; i < rounds; i++) dprintf(sent, "spawn_supervisor: sent %lld\n", sent_ns[i]);
    close(sent);
    dprintf(STDOUT_FILENO, "spawn_supervisor: done\n");
    for (;;) receive();  // keeps answering pings until the machine stops
}
