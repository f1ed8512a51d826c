// The record tyxemu keeps for each process of the machine.
#pragma once

#include <sys/types.h>

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "core/tracee.h"
#include "core/unique_fd.h"
#include "fast_path/process_routine.h"

namespace tyxemu {

enum class personality : uint8_t {
    unknown,  // not yet seen at an exec or fork event
    native,   // carries the "TyxOS" note: every call is translated
    linux_abi,  // any other image: runs untouched, seen only at events
};

// Descriptors whose calls tyxemu carries out itself.
enum class special_kind : uint8_t { tyxinit_writer, framebuffer };
struct special_fd {
    special_kind kind = special_kind::tyxinit_writer;
    int64_t id = 0;  // which framebuffer mapping
};

struct call_row;  // calls/call_table.h: the record only points at one
struct call_context;
using call_finisher = int64_t (*)(call_context&, int64_t linux_result);

// A native call between its entry stop and its exit stop.
struct call_in_flight {
    bool active = false;
    const call_row* row = nullptr;
    std::array<int64_t, 6> arg{};
    argument_values raw{};          // the argument registers as the caller set them
    unsigned changed_registers = 0;  // those the Linux call was given other values in
    uint64_t entry_tick = 0;
    int64_t entry_ns = 0;  // CLOCK_MONOTONIC at the entry, for the trace's order
    std::string trace_args;
    call_finisher finish = nullptr;
    bool restarting = false;  // the exit stop said the kernel restarts it
    bool dispatched = false;  // came as a SIGSYS of syscall user dispatch, not a syscall stop
    // What a handler leaves for its finisher.
    int64_t saved = 0;
    std::string saved_text;
    std::optional<special_fd> saved_special;
    std::string remove_after;  // a file tyxemu made for this call only
    std::string crash_after;   // a crash-after rule that struck: SIGSEGV once the call is done
};

struct resume_request {
    resume_mode mode = resume_mode::cont;
    int signal = 0;
};

// The last call rewritten at one stub: a restarted Linux call comes back
// through the same stub with the Linux number.
struct rewrite_memo {
    uint64_t ip = 0;
    int64_t linux_number = -1;
    int64_t native_number = -1;
};

// Where a record stands between the fork that made it and its end. A
// child's first stop and its parent's fork event come in either order:
// the child runs once both have come.
enum class lifecycle : uint8_t {
    parked,        // its first stop came first: it waits there to be named
    named,         // its parent's event named it; its first stop is still to come
    named_parked,  // named while parked: started as soon as the event is done
    running,       // named and past its first stop
};

struct process {
    // Who it is.
    pid_t pid = 0;         // Linux
    int32_t tyx_pid = 0;   // TyxOS: its pid in the machine's namespace; 0 until named
    bool is_thread = false;
    lifecycle stage = lifecycle::parked;
    unique_fd pidfd;  // signals reach this process and never a reused pid

    // Its image.
    personality kind = personality::unknown;
    std::string program;   // name in the trace
    uint64_t entry = 0;    // its image's entry point
    std::string exec_guest_path;  // path of the exec in flight
    tracee_memory memory;
    // A native image is made non-dumpable before its first instruction, so
    // that root inside cannot reach its memory: a prctl that tyxemu has it
    // make from a stub, whose stops come in this order, and the registers
    // it goes on with afterwards.
    enum class undumping_step : uint8_t { none, exec_exit, call_entry, call_exit };
    undumping_step undumping = undumping_step::none;
    registers after_undumping{};

    // Its native calls.
    call_in_flight flight;
    uint64_t syscall_ip = 0;  // address of a syscall instruction it has used
    rewrite_memo last_rewrite;
    std::map<int, special_fd> specials;
    bool child_ended = false;  // a SIGCHLD came that no sys_poll or sys_wait has answered

    // The fast path.
    fast_path::process_state fast;  // its routine, when its calls are translated inside it
    bool dispatching = false;  // syscall user dispatch on: a call from outside the routine stops it
    bool fast_poll_cut = false;  // a child's end cut the routine's poll short: its record says so

    // What the control FIFO asked of it.
    bool freeze_wanted = false;
    bool paused = false;  // a reincarnation held back (reincarnation::hold_until)
    std::optional<resume_request> held;  // frozen or paused: the resume it will get

    // Process 1's death and reincarnation.
    bool death_wanted = false;    // process 1 to be reincarnated at its next stop
    std::string death_note;       // the trace's line for that death, told once when carried out
    bool injected_exec = false;   // an execve that tyxemu placed is on its way
    bool reincarnating = false;   // the next exec event is a reincarnation

    // The trace.
    bool end_told = false;  // its end is in the trace already

    process() = default;
    process(const process&) = delete;
    process& operator=(const process&) = delete;
};

// Process 1 itself, in every generation; none of its threads.
inline bool is_process_one(const process& p) { return p.tyx_pid == 1 && !p.is_thread; }

}  // namespace tyxemu
