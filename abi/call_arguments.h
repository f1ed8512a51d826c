// The values that the native calls take and give back, and the poll record.
//
// Every header of abi/ is the native interface as both sides see it: the
// freestanding programs that make the calls and the hosted tyxemu and tests
// that answer or check them. So nothing here is a macro, every name lives in
// namespace tyxos, and no name is one that a libc header defines as a macro
// (the Linux spellings POLLIN, TIOCSCTTY, FBIOGET_* are given to native code
// by runtime/native.h).
#pragma once

#include <stdint.h>

namespace tyxos {

// sys_poll: one record per descriptor, laid out as Linux's.
struct pollfd {
    int32_t fd;
    int16_t events;
    int16_t revents;
};
static_assert(sizeof(pollfd) == 8);
static_assert(__builtin_offsetof(pollfd, fd) == 0);
static_assert(__builtin_offsetof(pollfd, events) == 4);
static_assert(__builtin_offsetof(pollfd, revents) == 6);

constexpr int16_t POLL_INPUT = 0x1;
constexpr int16_t POLL_ERROR = 0x8;
constexpr int16_t POLL_HANGUP = 0x10;
constexpr int16_t POLL_INVALID = 0x20;
// A closed or broken peer: the callers test these together.
constexpr int16_t POLL_FAILURE_BITS = POLL_ERROR | POLL_HANGUP | POLL_INVALID;
static_assert(POLL_FAILURE_BITS == 0x38);
// sys_poll's time-out counts tenths of a clock tick (sys_sleep's unit), so
// every timing scales together with the tick. A native program judges its
// deadlines by sys_uptime all the same: a kernel that counted otherwise
// would only make it wake early or late.
constexpr int32_t POLL_UNITS_PER_TICK = 10;

// sys_open: no mode argument, no create or truncate flag.
constexpr int32_t OPEN_READ = 0;
constexpr int32_t OPEN_WRITE = 1;
constexpr int32_t OPEN_READ_WRITE = 2;

// sys_wait: any child, and the option not to wait.
constexpr int32_t WAIT_ANY_CHILD = -1;
constexpr int32_t WAIT_NO_HANG = 1;

// sys_mmap: protection bits and sharing.
constexpr int32_t MMAP_READ = 1;
constexpr int32_t MMAP_WRITE = 2;
constexpr int32_t MMAP_EXECUTE = 4;
constexpr int32_t MMAP_READ_WRITE = MMAP_READ | MMAP_WRITE;
constexpr int32_t MMAP_SHARED = 1;
constexpr int32_t MMAP_PRIVATE = 2;

// sys_socketpair: a local stream pair that keeps one write to one read.
constexpr int32_t SOCKET_LOCAL = 1;
constexpr int32_t SOCKET_STREAM = 1;
constexpr int32_t SOCKET_DEFAULT_PROTOCOL = 0;

// sys_ioctl on a terminal: make it the session's controlling terminal.
constexpr uint32_t IOCTL_SET_CONTROLLING_TERMINAL = 0x540e;

// sys_mount: no flags, and the two file systems that process 1 mounts.
constexpr uint32_t MOUNT_NO_FLAGS = 0;
constexpr char DEVICE_FILE_SYSTEM[] = "devtmpfs";
constexpr char PROCESS_FILE_SYSTEM[] = "proc";

// sys_attr_set knows no flags.
constexpr int32_t ATTR_NO_FLAGS = 0;

// The console: its node and the device numbers that sys_mknod gives it.
constexpr char CONSOLE_PATH[] = "/dev/console";
constexpr int32_t CONSOLE_DEVICE_MAJOR = 1;
constexpr int32_t CONSOLE_DEVICE_MINOR = 1;

}  // namespace tyxos
