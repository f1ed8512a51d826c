/*
 * Answers the supervisor's system calls from memory, so that the fuzz input decides what the files
 * and the channel hold. A target sets the inputs it needs first; sys_open then finds a file by its
 * path, and sys_read and sys_poll tell files from the channel by descriptor. The state lasts from
 * one input to the next, so a target must set again whatever it relies on.
 */
#include "fuzz_kernel.h"

#include <cstring>

#include "native.h"

namespace fuzz_kernel {
namespace {

struct file {
    const char* path = nullptr;
    const uint8_t* data = nullptr;
    size_t size = 0;
};
file files[2];
constexpr int32_t FIRST_FILE_FD = 10;
bool open_fds[2] = {false, false};

const uint8_t* channel = nullptr;
size_t channel_left = 0;
int32_t clock = 0;

}  // namespace

// Only the pointers are kept, so the path and the bytes must outlive the run.
void set_file(const char* path, const uint8_t* data, size_t size) { files[0] = {path, data, size}; }
void set_second_file(const char* path, const uint8_t* data, size_t size) { files[1] = {path, data, size}; }
void set_channel(const uint8_t* data, size_t size) {
    channel = data;
    channel_left = size;
}
void reset_clock() { clock = 0; }

}  // namespace fuzz_kernel

using namespace fuzz_kernel;

extern "C" {
int32_t sys_open(const char* path, int32_t flags) {
    check(flags == OPEN_READ);
    for (int i = 0; i < 2; i++) {
        if (files[i].path != nullptr && std::strcmp(path, files[i].path) == 0) {
            open_fds[i] = true;
            return FIRST_FILE_FD + i;
        }
    }
    return -1;
}
int32_t sys_close(int32_t fd) {
    int i = fd - FIRST_FILE_FD;
    check(i >= 0 && i < 2 && open_fds[i]);
    open_fds[i] = false;
    return 0;
}
int32_t sys_read(int32_t fd, void* buffer, int32_t count) {
    check(count > 0);
    if (fd == SUPERVISOR_CHANNEL_FD) {
        // The first byte of each chunk says how long the message is.
        if (channel_left < 1) return 0;
        // Lengths run from 0 to one byte past a full message, then are cut to what is left and to
        // the caller's count. The length byte is used up even for an empty message, so repeated
        // reads reach the end of the input.
        size_t length = channel[0] % (CONTROL_MESSAGE_SIZE + 2);
        channel++;
        channel_left--;
        if (length > channel_left) length = channel_left;
        if (length > static_cast<size_t>(count)) length = static_cast<size_t>(count);
        std::memcpy(buffer, channel, length);
        channel += length;
        channel_left -= length;
        return static_cast<int32_t>(length);
    }
    int i = fd - FIRST_FILE_FD;
    check(i >= 0 && i < 2 && open_fds[i]);
    // No read position is kept: each read starts at the first byte.
    size_t n = files[i].size < static_cast<size_t>(count) ? files[i].size : static_cast<size_t>(count);
    std::memcpy(buffer, files[i].data, n);
    return static_cast<int32_t>(n);
}
int32_t sys_write(int32_t fd, const void* buffer, int32_t count) {
    check(fd == 1 || fd == SUPERVISOR_CHANNEL_FD);
    check(count >= 0);
    volatile uint8_t sink = 0;
    // Touching each byte lets a memory sanitizer catch a buffer shorter than count; volatile keeps
    // the loop from being optimised away.
    for (int32_t i = 0; i < count; i++) sink = sink ^ static_cast<const uint8_t*>(buffer)[i];
    return count;
}
int32_t sys_getdents(int32_t, void*, int32_t) { return 0; }
// Each reading moves the clock on, so time passes even for a caller that never sleeps.
int32_t sys_uptime() { return clock += 7; }
int32_t sys_sleep(int32_t ticks) {
    check(ticks > 0);
    clock += ticks;
    return 0;
}
int32_t sys_poll(pollfd* fds, int32_t count, int32_t timeout) {
    check(count == 1 && timeout >= 0);
    if (fds[0].fd != SUPERVISOR_CHANNEL_FD) {  // a job file, whose text is always there
        int i = fds[0].fd - FIRST_FILE_FD;
        check(i >= 0 && i < 2 && open_fds[i]);
        fds[0].revents = POLLIN;
        return 1;
    }
    // A used-up channel reports a hang-up, not a timeout: this poll never returns 0.
    fds[0].revents = channel_left > 0 ? POLLIN : POLLHUP;
    return 1;
}
// The exception leaves the supervisor's code at once and lands in the target's catch, so the
// fuzzer's process lives on.
int32_t sys_exit() { throw process_exit{}; }
int32_t sys_exec(const char*, char* const*, char* const*) {
    check(false);  // the supervisor never executes anything
    return -1;
}
}
