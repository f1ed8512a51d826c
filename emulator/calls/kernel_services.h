// What a handler may ask of the machine: the kernel's state that outlives
// any one process. Handlers see this and their own process, never the
// loop; machine/kernel_state.h is the machine's side of it.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <string>

#include "core/unique_fd.h"
#include "processes/process.h"

namespace tyxemu {

struct call_context;
struct call_action;

class kernel_services {
public:
    virtual ~kernel_services() = default;

    // One clock_tick is --tick-us microseconds; ticks count from the start.
    virtual int64_t tick_ns() const = 0;
    virtual uint64_t uptime_ticks() const = 0;

    // The TyxOS root, a host directory.
    virtual const std::string& root() const = 0;
    // What a path of p names, resolved by the kernel inside the machine
    // from p's root and working directory (an O_PATH descriptor).
    virtual unique_fd open_in_machine(const process& p, const std::string& path) const = 0;
    // Whether the file is one of tyxemu's own (/dev and /proc and what they
    // hold, a console node) or no plain file or directory at all.
    virtual bool is_kernel_node(const struct stat& info) const = 0;
    // sys_mount: "devtmpfs" places tyxemu's /dev at target, "proc" its /proc.
    virtual bool mount(const process& p, const std::string& type, const std::string& target) = 0;
    // sys_mknod(path, 1, 1): a new file at path that opens the console.
    virtual bool make_console_node(const process& p, const std::string& path) = 0;

    // /proc/tyxinit: whether the file is it, a write, and putting in place
    // what process 1's state socket holds (see tyxinit_store.h).
    virtual bool is_tyxinit(const struct stat& info) const = 0;
    virtual bool tyxinit_write(const std::string& bytes) = 0;
    virtual void settle_tyxinit() = 0;
    // Whether descriptor fd of p is open on /dev/fb0.
    virtual bool is_framebuffer(const process& p, int fd) const = 0;

    // sys_kill: only processes of this machine with a positive pid;
    // process 1 is reincarnated where it would be.
    virtual bool kill_tyx_pid(int32_t tyx_pid) = 0;
    virtual bool reincarnates(const process& p) const = 0;
    // An execve of process 1's program with the next generation, in place
    // of the call at this entry stop.
    virtual call_action reincarnation_call(call_context& ctx) = 0;
};

}  // namespace tyxemu
