// The kernel state that outlives any one process, as the handlers see it
// (kernel_services): the clock, the kernel's own nodes (tyxemu's /dev and
// /proc, console nodes), /proc/tyxinit, the framebuffer, the processes by
// pid, and process 1's reincarnation. The state itself is the machine's
// parts; this is their one face for the calls. Also the kernel's ways
// with one process that need no loop.
#pragma once

#include <sys/types.h>

#include <functional>
#include <string>

#include "calls/kernel_services.h"
#include "core/container.h"
#include "core/tracee.h"
#include "core/tyxinit_store.h"
#include "core/unique_fd.h"
#include "devices/framebuffer_identity.h"
#include "machine/options.h"
#include "machine/reincarnation.h"
#include "processes/process.h"
#include "processes/process_table.h"

namespace tyxemu {

// What a path of the process names, resolved by the kernel inside the
// machine from its root and working directory (an O_PATH descriptor).
unique_fd open_in_machine(pid_t pid, const std::string& path);

// Only to a live record of this machine, through its pidfd, so that a
// reused pid is never hit; never to a thread or to tyxemu's own parent.
void signal_process(process& p, int signal);

// Whether the signal would end p, were it not traced.
bool fatal_for(const process& p, int signal);

class kernel_state final : public kernel_services {
public:
    // Every part is the machine's and outlives this; tree and start_ns are
    // filled in as the machine starts, before any call. stop_machine ends
    // the run with a status.
    kernel_state(const options& opts, const machine_tree& tree, const machine_identity& identity,
                 const int64_t& start_ns, process_table& processes, tyxinit_store& tyxinit,
                 const framebuffer_identity& framebuffer, reincarnation& process_one,
                 std::function<void(int status)> stop_machine);

    int64_t tick_ns() const override;
    uint64_t uptime_ticks() const override;
    const std::string& root() const override { return tree_.root; }
    unique_fd open_in_machine(const process& p, const std::string& path) const override;
    bool is_kernel_node(const struct stat& info) const override;
    bool mount(const process& p, const std::string& type, const std::string& target) override;
    bool make_console_node(const process& p, const std::string& path) override;
    bool is_tyxinit(const struct stat& info) const override { return tyxinit_.is(info); }
    bool tyxinit_write(const std::string& bytes) override { return tyxinit_.write(bytes); }
    void settle_tyxinit() override { tyxinit_.settle(); }
    bool is_framebuffer(const process& p, int fd) const override { return framebuffer_.open_in(p.pid, fd); }
    bool kill_tyx_pid(int32_t tyx_pid) override;
    bool reincarnates(const process& p) const override { return process_one_.reincarnates(p); }
    call_action reincarnation_call(call_context& ctx) override;

    // Links in tyxemu's /proc to Linux's procfs of the machine: its fixed
    // names once, and one per process while it lives.
    void link_linux_proc_names();
    void show_in_proc(int32_t tyx_pid, bool shown);
    // Process 1's execve below its stack, its registers pointed at it; when
    // its program cannot run, the machine stops instead.
    bool place_reincarnation(process& p, registers& regs, scratch_space& scratch);

private:
    const options& opts_;
    const machine_tree& tree_;
    const machine_identity& identity_;
    const int64_t& start_ns_;
    process_table& processes_;
    tyxinit_store& tyxinit_;
    const framebuffer_identity& framebuffer_;
    reincarnation& process_one_;
    std::function<void(int status)> stop_machine_;
};

}  // namespace tyxemu
