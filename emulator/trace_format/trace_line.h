// One line of tyxemu's trace: one per native call, one per event of note.
//
//   TICK PID PROGRAM sys_NAME(ARG, ...) = RESULT[ (NOTE)]
//   TICK PID PROGRAM -- EVENT
//
// TICK is sys_uptime at the call's entry, PID the TyxOS pid, PROGRAM the
// file name of the program ("?" before it has one). Strings and buffers
// are quoted (escapes.h); addresses, and the result of a call that gives
// one, are hex; a call that did not return has "?" for its result.
//
// tyxemu writes the lines; timeline and the tests read them back.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace trace_format {

constexpr std::string_view NO_PROGRAM = "?";
constexpr std::string_view ARGUMENT_SEPARATOR = ", ";

// The words of the events tyxemu writes and timeline reads: a process's
// end ("exited with status 0", "killed by signal 9"), process 1's death (in
// an event or a call's note) and its next generation, a freeze and a thaw.
constexpr std::string_view EXITED = "exited with status ";
constexpr std::string_view KILLED = "killed by signal ";
constexpr std::string_view PROCESS_ONE_DIES = "process 1 dies";
constexpr std::string_view REINCARNATED = "reincarnated as generation ";
constexpr std::string_view FROZEN = "frozen";
constexpr std::string_view THAWED = "thawed";

// "0x" and the value in lower-case hex digits.
std::string hex(uint64_t value);

// What follows PROGRAM on an event's line.
std::string event_text(std::string_view event);
// What follows PROGRAM on a call's line: arguments are joined by
// ARGUMENT_SEPARATOR; no result: the call did not return; an address
// result is written in hex; an empty note is left out.
std::string call_text(std::string_view call, std::string_view arguments, std::optional<int64_t> result,
                      bool address_result, std::string_view note);
// The whole line, without its newline.
std::string line_text(uint64_t tick, int32_t pid, std::string_view program, std::string_view body);

struct trace_line {
    int64_t tick = 0;
    int32_t pid = 0;
    std::string program;
    std::string body;                    // all after the program
    std::string event;                   // the EVENT of an event line; empty on a call line
    std::string call;                    // "sys_write"; empty on an event line
    std::vector<std::string> arguments;  // each as written: 3, "ab"..., [3, 4], 0x10 (bad)
    std::optional<int64_t> result;       // nothing when the call did not return
    bool address_result = false;         // the result was written in hex
    std::string note;                    // without its parentheses
};

// A line of either shape (without its newline), or nothing for any other text.
std::optional<trace_line> parse_line(std::string_view text);

}  // namespace trace_format
