// Giving one native process its routine, at each exec of a native image:
//
//   1. at the exec event, the new image is made to run one mmap of the
//      routine's two pages, through its own stub of number 9, which is
//      Linux's mmap (a syscall stop, or with --seccomp the filter's stop:
//      dispatch comes on only once the routine is in place);
//   2. at that call's exit stop, tyxemu writes the code and the settings
//      through /proc/PID/mem (which writes read-only private pages), patches
//      the stubs of the fast calls, and enters the image at the routine's
//      begin, which makes it non-dumpable (and process 1's state socket,
//      one stop more) before it jumps to the image's entry;
//   3. under --stats or --trace, before that, the same stub maps the
//      counter page and the call records (read and write): two stops more.
//
// Three stops per exec of a native image after its exec event (the exec's
// own exit, then the mapping's entry and exit; two with --seccomp, which
// has no exit stop of the exec), five under --stats or --trace; a fork
// keeps all of it in both copies. A process whose image has no stubs, or
// where the mapping fails, keeps the slow path. The raw ptrace operations
// are tracee.h's.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/tracee.h"
#include "fast_path/routine.h"
#include "fast_path/stub_patch.h"

namespace tyxemu::fast_path {

struct process_state {
    enum class stage : uint8_t { none, mapping, ready };
    stage at = stage::none;
    bool mapping_made = false;    // the mapping's call has begun: its exit stop must be seen
    bool mapping_counters = false;  // the call under way maps the counter page and the records
    bool begins_in_routine = false;  // the image is entered at the routine's begin
    uint64_t mapper = 0;          // the image's stub that makes the mappings
    registers entry_registers{};  // how the image is to be entered once the routine is in place
    settings written;             // the settings page as the process has it
    std::vector<patch> patches;
    uint64_t fast_calls_seen = 0;  // under --stats: the counter as last read
    uint64_t records_lost_seen = 0;  // under --trace: the lost calls as last read
    uint64_t records_taken = 0;      // under --trace: records made when tyxemu last took them

    bool ready() const { return at == stage::ready; }
};

// What the machine decides for an exec.
struct exec_plan {
    uint64_t start_ns = 0;
    uint64_t tick_ns = 0;
    uint64_t framebuffer_device = 0;
    uint64_t framebuffer_inode = 0;
    bool count_calls = false;
    bool record_calls = false;  // under --trace: each fast call leaves a record
    // Whether the image begins in the routine, which makes it non-dumpable
    // (else tyxemu must), and there, for process 1, makes its state socket.
    bool begin_in_routine = false;
    bool state_socket = false;
    uint64_t state_device = 0;  // st_dev of /proc/tyxinit's file system
    std::function<bool(int32_t)> fast;  // whether a native number is fast in this process
};

// At the exec event of a native image whose entry registers are regs: the
// registers that make it map the routine, or nothing (it keeps the slow
// path). exe is a path that opens the image (/proc/PID/exe).
std::optional<registers> begin_routine(const std::string& exe, const registers& regs, const exec_plan& plan,
                                       process_state& state);

// Where in a native image (its unpatched stubs) a Linux call that tyxemu
// sets up can be made, with the number in rax: nothing when it has none.
std::optional<uint64_t> call_site(const std::string& exe);

// At a mapping's exit stop: result is the mmap's. Puts everything in
// place and gives the registers to enter the image with (at the routine's
// begin where the plan said so), or to make the mapping of the counters
// next (the stage stays mapping for it). When the routine could not be put
// in place, the stage is none and the registers enter the image itself.
registers finish_routine(tracee_memory& memory, int64_t result, process_state& state);

// A stop inside the routine's wait in ppoll (a signal-delivery-stop).
bool waiting_in_routine_poll(const registers& regs);

// Brings the settings page in line with what tyxemu keeps for the process:
// its special descriptors and whether a child's end is still unseen.
// Writes only what changed.
void sync_settings(tracee_memory& memory, process_state& state, const std::vector<int>& special_fds,
                   bool child_ended);

// Under --stats: fast calls made since the counter was last read.
uint64_t take_fast_calls(tracee_memory& memory, process_state& state);

// Under --trace: whether the routine records this process's fast calls.
bool records_calls(const process_state& state);
// The records the routine has made since tyxemu last took them, in the
// order of the calls, and how many calls it had to leave out; the ring is
// free again afterwards. Read while the process runs, too: the routine
// counts a record only once it is whole.
struct taken_records {
    std::vector<call_record> records;
    uint64_t lost = 0;
    // A write, close or dup2 under way whose record is not made yet: when
    // it came in (CLOCK_MONOTONIC), or 0.
    int64_t giving_since_ns = 0;
};
taken_records take_records(tracee_memory& memory, process_state& state);
// A second look, just after the records of every process were taken:
// whether this one has made more since, and its giving call under way.
struct record_look {
    bool made_more = false;
    int64_t giving_since_ns = 0;
};
record_look look_at_records(tracee_memory& memory, const process_state& state);

}  // namespace tyxemu::fast_path
