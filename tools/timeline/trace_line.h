// One line of tyxemu's trace, taken apart:
//
//     TICK PID PROGRAM sys_NAME(ARG, ...) = RESULT[ (NOTE)]
//     TICK PID PROGRAM -- EVENT
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace timeline {

struct trace_line {
    int64_t tick = 0;
    int32_t pid = 0;
    std::string program;
    bool is_event = false;
    std::string event;              // the text after "-- "
    std::string call;               // "write" for sys_write
    std::vector<std::string> args;  // as written, quotes and brackets kept
    std::string result;             // "?" for a call that did not return
    std::string note;
};

// Nothing for a line of any other shape.
std::optional<trace_line> parse_trace_line(std::string_view line);

// The bytes of a quoted argument ("..." with C escapes, maybe followed by
// the "..." of a cut); nothing when the argument is not quoted.
struct quoted_bytes {
    std::string bytes;
    bool cut = false;
};
std::optional<quoted_bytes> unquote(std::string_view argument);

}  // namespace timeline
