// Fuzzes process 1's reading of the channel: one input is a run of
// supervisor writes, each read whole by handle_channel_message. A tiny fake
// kernel answers the calls that the dispatch and spawn_job make, and checks
// what process 1 hands back: every vector element a readable string inside
// the request, every answer one whole channel_message, every state text
// within its bound.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "init/job_table.h"
#include "init/process_state.h"
#include "init/spawn.h"
#include "init/state_file.h"
#include "init/supervision.h"
#include "native.h"

namespace {

constexpr int32_t CHANNEL = 5;
constexpr int32_t STATE_FD = 10;
constexpr int32_t REDIRECT_FD = 11;
constexpr int32_t GATE_PROCESS1_FD = 12;
constexpr int32_t GATE_CHILD_FD = 13;

struct child_exit {};

const uint8_t* chunk = nullptr;  // the supervisor write the next read returns
size_t chunk_size = 0;
uint8_t fork_mode = 0;
int32_t next_pid = 100;
const uint8_t* request_begin = nullptr;  // handle_channel_message's buffer, seen at read
const uint8_t* request_end = nullptr;

void check(bool ok) {
    if (!ok) std::abort();
}

void check_string_in_request(const char* text) {
    const auto* p = reinterpret_cast<const uint8_t*>(text);
    size_t length = std::strlen(text);  // ASan stops a read past the buffer
    check(p >= request_begin && p + length < request_end);
}

}  // namespace

extern "C" {
int32_t sys_read(int32_t fd, void* buffer, int32_t count) {
    if (fd == GATE_CHILD_FD) {  // the child's gate opens at once
        check(count >= GATE_OPEN_SIZE);
        *static_cast<char*>(buffer) = GATE_OPEN;
        return GATE_OPEN_SIZE;
    }
    check(fd == CHANNEL && count == SPAWN_REQUEST_SIZE);
    request_begin = static_cast<const uint8_t*>(buffer);
    request_end = request_begin + count;
    size_t n = chunk_size < static_cast<size_t>(count) ? chunk_size : static_cast<size_t>(count);
    std::memcpy(buffer, chunk, n);
    return static_cast<int32_t>(n);
}
int32_t sys_fork() {
    switch (fork_mode % 4) {
    case 0: return -1;
    case 1: return 0;
    default: return next_pid++;
    }
}
int32_t sys_exec(const char* path, char* const* argv, char* const* envp) {
    check_string_in_request(path);
    int count = 0;
    for (; argv[count] != nullptr; count++) {
        check(count < MAX_SPAWN_ARGS);
        // The empty string that stands for a bad offset lives outside.
        if (argv[count][0] != '\0') check_string_in_request(argv[count]);
    }
    check(count >= 1);
    for (int i = 0; envp != nullptr && envp[i] != nullptr; i++) {
        check(i < MAX_SPAWN_ENV);
        if (envp[i][0] != '\0') check_string_in_request(envp[i]);
    }
    return -1;
}
int32_t sys_exit() { throw child_exit{}; }
int32_t sys_write(int32_t fd, const void* buffer, int32_t count) {
    if (fd == CHANNEL) {
        check(count == CONTROL_MESSAGE_SIZE);
        channel_message m;
        std::memcpy(&m, buffer, sizeof m);
        check(m.kind == MSG_WELCOME || m.kind == MSG_SPAWNED);
    } else if (fd == STATE_FD) {
        check(count > 0 && count <= STATE_TEXT_LONGEST);
    } else {
        check(fd == GATE_PROCESS1_FD || fd == 1);  // the gate, or a message on the console
    }
    return count;
}
int32_t sys_open(const char* path, int32_t) {
    if (std::strcmp(path, STATE_FILE_PATH) == 0) return STATE_FD;
    // The stdio paths are used as they stand: a path without its NUL runs on
    // into the next fields, but never past the forced NUL of strings.
    check_string_in_request(path);
    return (path[0] & 1) ? REDIRECT_FD : -1;
}
int32_t sys_close(int32_t) { return 0; }
int32_t sys_setsid() { return 1; }
int32_t sys_ioctl(int32_t, uint32_t, void*) { return 0; }
int32_t sys_uptime() { return 1234; }
// Reached only from the loop and the supervisor's start, not from here.
int32_t sys_kill(int32_t) { std::abort(); }
int32_t sys_sleep(int32_t) { std::abort(); }
int32_t sys_wait(int32_t, int32_t*, int32_t) { std::abort(); }
int32_t sys_dup2(int32_t, int32_t) { std::abort(); }
int32_t sys_poll(pollfd*, int32_t, int32_t) { std::abort(); }
int32_t sys_socketpair(int32_t, int32_t, int32_t, int32_t* pair) {
    pair[0] = GATE_PROCESS1_FD;
    pair[1] = GATE_CHILD_FD;
    return 0;
}
}

// Input: records of a mode byte (how the fork answers), a two-byte length
// and that many bytes of one supervisor write.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    process1 = {};
    running_jobs = {};
    process1.channel_fd = CHANNEL;
    next_pid = 100;
    while (size >= 3) {
        fork_mode = data[0];
        size_t length = static_cast<size_t>(data[1]) | static_cast<size_t>(data[2]) << 8;
        data += 3;
        size -= 3;
        if (length > size) length = size;
        chunk = data;
        chunk_size = length;
        data += length;
        size -= length;
        try {
            bool open = handle_channel_message();
            check(open == (length > 0));
        } catch (const child_exit&) {
            check(fork_mode % 4 == 1);
        }
        for (const running_job& job : running_jobs.entries) {
            if (job.pid == 0) continue;
            check(job.pid >= 100);
            check(std::strlen(job.label) < LABEL_SIZE);
            check(std::strchr(job.label, '\n') == nullptr);
        }
    }
    return 0;
}
