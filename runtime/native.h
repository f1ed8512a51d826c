// TyxOS native calls: the stubs, and the native interface (abi/) under
// the names that the programs use.
//
// Convention (x86-64 System V, as for the Linux kernel, with TyxOS numbers):
// number in rax; arguments in rdi, rsi, rdx, r10, r8, r9; `syscall`; result
// in rax, with rcx and r11 overwritten. A stub is an ordinary function, so
// its fourth argument arrives in rcx and is moved to r10 before the trap.
// Results are signed 32-bit (sys_mmap: a 64-bit address); any negative
// value is a failure and callers never tell failures apart.
#pragma once

#include <stdint.h>

#include "abi/call_arguments.h"
#include "abi/channel.h"
#include "abi/directory_entry.h"
#include "abi/framebuffer.h"
#include "abi/native_calls.h"
#include "abi/state_file.h"

// Native programs are the interface's own side: they name it unqualified,
// and by the Linux spellings that hosted code cannot have as values.
using namespace tyxos;

constexpr int16_t POLLIN = POLL_INPUT;
constexpr int16_t POLLERR = POLL_ERROR;
constexpr int16_t POLLHUP = POLL_HANGUP;
constexpr int16_t POLLNVAL = POLL_INVALID;
constexpr uint32_t TIOCSCTTY = IOCTL_SET_CONTROLLING_TERMINAL;
constexpr uint32_t FBIOGET_VSCREENINFO = IOCTL_FB_GET_VSCREENINFO;
constexpr uint32_t FBIOGET_FSCREENINFO = IOCTL_FB_GET_FSCREENINFO;

// The calls that the programs make by name. The other numbers of
// abi/native_calls.def have stubs too (sys_native_N), declared generically below.
extern "C" {
int32_t sys_fork();
int32_t sys_exit();
int32_t sys_read(int32_t fd, void* buffer, int32_t count);
int32_t sys_kill(int32_t pid);
int32_t sys_exec(const char* path, char* const* argv, char* const* envp);
int32_t sys_dup(int32_t fd);
int32_t sys_sleep(int32_t ticks);
int32_t sys_uptime();
int32_t sys_open(const char* path, int32_t flags);
int32_t sys_write(int32_t fd, const void* buffer, int32_t count);
int32_t sys_mknod(const char* path, int32_t major, int32_t minor);
int32_t sys_mkdir(const char* path);
int32_t sys_close(int32_t fd);
int32_t sys_wait(int32_t pid, int32_t* status, int32_t options);
int32_t sys_setsid();
int32_t sys_dup2(int32_t old_fd, int32_t new_fd);
int64_t sys_mmap(uint64_t address, uint64_t length, int32_t prot, int32_t flags, int32_t fd,
                 int64_t offset);
int32_t sys_poll(pollfd* fds, int32_t count, int32_t timeout);
int32_t sys_ioctl(int32_t fd, uint32_t request, void* argument);
int32_t sys_getdents(int32_t fd, void* buffer, int32_t bytes);
int32_t sys_mount(const char* source, const char* target, const char* type, uint32_t flags,
                  const void* data);
int32_t sys_socketpair(int32_t domain, int32_t type, int32_t protocol, int32_t* fds);
int32_t sys_attr_set(const char* path, const char* name, const void* value, int32_t length,
                     int32_t flags);
int32_t sys_attr_get(const char* path, const char* name, void* buffer, int32_t capacity);
int32_t sys_attr_remove(const char* path, const char* name);
int32_t sys_index_create(const char* name);
int32_t sys_index_find(const char* name, const char* value, uint64_t* ids, int32_t capacity);

#define NATIVE_CALL(number, name)
#define NATIVE_PLACEHOLDER(number) \
    int64_t sys_native_##number(int64_t, int64_t, int64_t, int64_t, int64_t, int64_t);
#include "abi/native_calls.def"
#undef NATIVE_CALL
#undef NATIVE_PLACEHOLDER
}
