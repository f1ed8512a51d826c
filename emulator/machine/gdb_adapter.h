// The machine's side of --gdb: which process gdb debugs, holding it in a
// ptrace stop that tyxemu does not resume until gdb says so, its software
// breakpoints, single steps and the signals gdb is told of. The socket
// and the protocol are instruments/gdb_server's; the raw ptrace calls are
// tracee.h's.
//
// A held process keeps the resume that tyxemu meant to give it, and gets
// it when gdb lets it go on; everything else of the machine runs on.
// Breakpoints are int3 bytes in the process's copy of its image, put in
// after the fast path has patched its stubs at each exec (so a stub keeps
// its redirection when the breakpoint comes out again), and put in again
// in each new incarnation of process 1, whose program is the same. A
// single step runs through the fast path's routine as one instruction: it
// ends at the first instruction of the program's own after the one stepped.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "instruments/gdb_server.h"
#include "processes/process.h"

namespace tyxemu {

class machine;

class gdb_adapter final : public gdb::gdb_target {
public:
    // program: the TyxOS path whose first exec is held; empty: process 1.
    gdb_adapter(machine& m, std::string program);

    std::optional<std::string> listen(uint16_t port) { return server_.listen(port); }
    uint16_t port() const { return server_.port(); }
    std::size_t poll_fds(pollfd* out) const { return server_.poll_fds(out); }
    void serve(const pollfd* fds, std::size_t count) { server_.serve(fds, count); }

    // ---- from the machine ----
    // p's new image is in place, its stubs patched: its first instruction is next.
    void on_image_ready(process& p);
    // Whether p is held instead of resumed; a step may change the mode.
    bool intercept(process& p, resume_mode& mode, int signal);
    // A signal-delivery-stop: whether gdb takes it (a breakpoint, a step,
    // or a signal it is told of and decides on).
    bool on_signal(process& p, int signal);
    void on_fork(process& parent, process& child, bool shares_memory);
    void on_gone(pid_t pid, int status);

    // ---- gdb_target ----
    bool read_cpu(gdb::cpu_state& cpu) override;
    bool write_cpu(const gdb::cpu_state& cpu) override;
    std::vector<uint8_t> read_memory(uint64_t address, std::size_t size) override;
    bool write_memory(uint64_t address, const std::vector<uint8_t>& bytes) override;
    bool insert_breakpoint(uint64_t address) override;
    bool remove_breakpoint(uint64_t address) override;
    void resume(bool step, int signal) override;
    void interrupt() override;
    void attach() override;
    void detach() override;
    void kill() override;
    int32_t thread() const override { return thread_; }

private:
    process* debuggee() const;
    bool is_program(const process& p) const;
    void hold(process& p, resume_mode mode, int signal, const gdb::stop_report& report);
    void release(process& p, int gdb_signal);
    void end_step(process& p);
    void insert_all(process& p);
    void remove_all(process& p);

    struct breakpoint {
        uint8_t saved = 0;  // the byte under the int3
        bool inserted = false;
    };
    struct step {
        uint64_t from = 0;
        bool trapped = false;  // a step's trap has come: the next instruction of the program's own ends it
        bool had_trap_flag = false;
    };
    struct image_identity {
        dev_t device = 0;
        ino_t inode = 0;
        bool operator==(const image_identity&) const = default;
    };

    machine& machine_;
    std::string program_;
    gdb::gdb_server server_;
    bool claimed_ = false;  // the process to debug has been found (the first only)
    pid_t pid_ = 0;
    int32_t thread_ = 1;
    image_identity image_;
    // A stop gdb wants at the process's next resume, and the signal it is told of.
    std::optional<int> stop_wanted_;
    std::optional<resume_request> held_;
    int held_at_signal_ = 0;  // held at the delivery of this signal, which gdb was told of
    int passed_signal_ = 0;   // sent on gdb's word, not to be told of again
    std::optional<step> stepping_;
    std::map<uint64_t, breakpoint> breakpoints_;
};

}  // namespace tyxemu
