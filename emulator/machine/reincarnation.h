// Process 1's reincarnation: when it dies (a fatal signal, sys_exit,
// sys_kill) and it boots or --reincarnate is given, it is made to execve
// its own program again in the same process, its first argument the next
// generation. Only the exec is here; when to carry it out is the loop's.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "core/tracee.h"
#include "machine/options.h"
#include "processes/process.h"

namespace tyxemu {

class reincarnation {
public:
    // The first generation is process 1's first argument, read as process
    // 1 reads it (leading digits); 1 without one.
    explicit reincarnation(const options& opts);

    int32_t generation() const { return generation_; }
    bool reincarnates(const process& p) const { return wanted_ && is_process_one(p); }
    // Why process 1 cannot come back now: its program is not executable.
    std::optional<std::string> blocker(const process& p) const;
    // Writes the execve's path, argument vector (with the next generation)
    // and empty environment below the stack, and points the argument
    // registers at them. The generation counts on once they are set.
    bool place_exec(process& p, registers& regs, scratch_space& scratch);
    // Where an execve placed at a stop outside a call can run: a syscall
    // instruction p has used, or else its image's entry made one (the image
    // is replaced anyway). Nothing when neither can be had.
    std::optional<uint64_t> exec_site(process& p) const;
    // Asks for process 1's death: carried out at its next stop.
    static void request_death(process& one);

    // A tool that --reincarnate brings back and that dies within
    // PAUSE_TICKS of its start comes back only PAUSE_TICKS after that
    // start: one that dies at once would otherwise be started thousands of
    // times a second. Process 1 proper is not held back: from its fourth
    // generation it stays in safe mode, and its deaths are the tests'.
    static constexpr int64_t PAUSE_TICKS = 100;
    // Called as a new incarnation's image is in place: when it may run, if
    // that is later than now_ns. Its start counts from then.
    std::optional<int64_t> hold_until(int64_t now_ns);
    // Process 1's image other than by reincarnation (its first): its start.
    void began(int64_t now_ns) { last_start_ns_ = now_ns; }

private:
    std::string program_;
    bool wanted_;
    int32_t generation_;
    bool held_back_;          // a tool run: quick deaths wait
    int64_t pause_ns_;
    int64_t last_start_ns_;   // when the current incarnation began to run
};

}  // namespace tyxemu
