// spawn_supervisor: spawn_bench's stand-in for tyxinitd, an ordinary Linux
// program that process 1 starts as /bin/tyxinitd with the channel on
// descriptor 3. After the handshake it writes "spawn_supervisor: ready" to
// DONE_FIFO; then, for every byte the bench writes to GO_FIFO, it asks for
// one run of restart_job, reading CLOCK_MONOTONIC just before the request's
// write, waits for that run's MSG_SPAWNED and MSG_EXITED, and writes
// "spawn_supervisor: sent NS" to DONE_FIFO. It answers every MSG_PING, so
// that process 1 keeps it, while it waits for the bench as well as during a
// run. Both FIFOs are made by the bench in the machine's root.
#include <fcntl.h>
#include <poll.h>
#include <stdio.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "abi/channel.h"
#include "bench_clock.h"

namespace {

using namespace tyxos;

constexpr char GO_FIFO[] = "/spawn_bench.go";
constexpr char DONE_FIFO[] = "/spawn_bench.done";
constexpr char JOB_PROGRAM[] = "/bin/restart_job";
constexpr const char* JOB_ARGS[] = {"restart_job", "0"};  // writes its start and ends at once
constexpr char JOB_LABEL[] = "spawned";
constexpr int WAIT_FOREVER = -1;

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
    // The bench holds both FIFOs open at both ends, so neither open waits.
    int go = open(GO_FIFO, O_RDONLY);
    int done = open(DONE_FIFO, O_WRONLY);
    if (go < 0 || done < 0) give_up("cannot open the bench's FIFOs");
    dprintf(done, "spawn_supervisor: ready\n");
    int32_t number = 0;
    for (;;) {
        pollfd ready[] = {{SUPERVISOR_CHANNEL_FD, POLLIN, 0}, {go, POLLIN, 0}};
        poll(ready, 2, WAIT_FOREVER);
        if (ready[0].revents & (POLLERR | POLLHUP | POLLNVAL)) give_up("channel closed");
        if (ready[0].revents & POLLIN) {
            receive();  // a ping, answered; nothing else comes between runs
        } else if (ready[1].revents) {
            char byte = 0;
            if (read(go, &byte, 1) != 1) give_up("the bench went away");
            dprintf(done, "spawn_supervisor: sent %lld\n", one_round(++number));
        }
    }
}
