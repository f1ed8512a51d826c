/*
 * Makes a process execve its own program again by rewriting its registers at a stop. The
 * constructor fixes the program, the starting generation and the pause; blocker tests the file,
 * exec_site finds an address to run from, and place_exec writes the call's arguments and counts
 * the generation. hold_until and began share last_start_ns_, from which the pause for quick deaths
 * is measured.
 */
#include "machine/reincarnation.h"

#include <sys/stat.h>
#include <sys/syscall.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <vector>

#include "core/host_clock.h"
#include "machine/kernel_state.h"
#include "trace_format/trace_line.h"

namespace tyxemu {

namespace {

constexpr unsigned char SYSCALL_INSTRUCTION[] = {0x0f, 0x05};

// "7abc" gives 7, while "abc", "0" or no argument gives 1. The sum is unsigned, so an overlong
// number wraps instead of being undefined.
int32_t generation_argument(const std::vector<std::string>& program) {
    if (program.size() < 2) return 1;
    uint32_t value = 0;
    for (char c : program[1]) {
        if (c < '0' || c > '9') break;
        value = value * 10 + static_cast<uint32_t>(c - '0');
    }
    return value == 0 ? 1 : static_cast<int32_t>(value);
}

}  // namespace

// held_back_ reads wanted_, so wanted_ must stay declared before it. With the default tick of
// 10000 us the pause is one second.
reincarnation::reincarnation(const options& opts)
    : program_(opts.program_path()),
      wanted_(opts.reincarnates()),
      generation_(generation_argument(opts.program)),
      held_back_(wanted_ && !opts.boots()),
      pause_ns_(PAUSE_TICKS * opts.tick_us * NS_PER_US),
      last_start_ns_(monotonic_ns()) {}

std::optional<int64_t> reincarnation::hold_until(int64_t now_ns) {
    if (!held_back_) return std::nullopt;
    // With a pause of 1 s and a start at 5.0 s, a call at 5.3 s gives 6.0 s, and the next pause
    // counts from 6.0.
    last_start_ns_ = std::max(now_ns, last_start_ns_ + pause_ns_);
    if (last_start_ns_ == now_ns) return std::nullopt;
    return last_start_ns_;
}

std::optional<std::string> reincarnation::blocker(const process& p) const {
    unique_fd program = open_in_machine(p.pid, program_);
    struct stat info{};
    if (!program || fstat(program.get(), &info) != 0 || !S_ISREG(info.st_mode) || (info.st_mode & S_IXUSR) == 0)
        return "cannot reincarnate process 1: " + program_ + " is not executable";
    return std::nullopt;
}

bool reincarnation::place_exec(process& p, registers& regs, scratch_space& scratch) {
    std::string generation = std::to_string(generation_ + 1);
    auto path = scratch.place_string(program_);
    auto argv0 = scratch.place_string(program_);
    auto argv1 = scratch.place_string(generation);
    if (!path || !argv0 || !argv1) return false;
    // The strings go first because the vector holds their addresses. Its closing zero is placed a
    // second time as the empty environment.
    std::array<uint64_t, 3> argv{*argv0, *argv1, 0};
    auto vector = scratch.place(argv.data(), sizeof argv);
    auto environment = scratch.place(&argv[2], sizeof argv[2]);
    if (!vector || !environment) return false;
    regs.orig_rax = SYS_execve;
    regs.rdi = *path;
    regs.rsi = *vector;
    regs.rdx = *environment;
    if (!set_registers(p.pid, regs)) return false;
    generation_++;
    p.reincarnating = true;
    return true;
}

std::optional<uint64_t> reincarnation::exec_site(process& p) const {
    unsigned char found[sizeof SYSCALL_INSTRUCTION] = {};
    if (p.syscall_ip != 0 && p.memory.read(p.syscall_ip, found, sizeof found) &&
        std::memcmp(found, SYSCALL_INSTRUCTION, sizeof found) == 0)
        return p.syscall_ip;
    // Patching overwrites the code at the entry, so it is the last resort.
    if (p.entry == 0 || !p.memory.patch(p.entry, SYSCALL_INSTRUCTION, sizeof SYSCALL_INSTRUCTION)) return std::nullopt;
    return p.entry;
}

void reincarnation::request_death(process& one) {
    one.death_wanted = true;
    if (one.death_note.empty()) one.death_note = "killed: " + std::string(trace_format::PROCESS_ONE_DIES);
    interrupt(one.pid);
}

}  // namespace tyxemu
