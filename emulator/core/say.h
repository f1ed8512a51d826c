// tyxemu's own messages to its user: one line each on standard error,
// after "tyxemu: ", written at once so that lines of two writers never mix.
#pragma once

#include <cstdio>
#include <string>
#include <string_view>

namespace tyxemu {

inline void write_message(std::string_view before, std::string_view text, std::string_view end) {
    constexpr std::string_view PREFIX = "tyxemu: ";
    std::string line;
    line.reserve(before.size() + PREFIX.size() + text.size() + end.size());
    line.append(before).append(PREFIX).append(text).append(end);
    std::fwrite(line.data(), 1, line.size(), stderr);
}

inline void say(std::string_view text) { write_message("", text, "\n"); }

// While the console holds the terminal raw a line ends in "\r\n";
// on_fresh_line first ends whatever the console left unfinished.
inline void say_on_raw_terminal(std::string_view text, bool on_fresh_line = false) {
    write_message(on_fresh_line ? "\r\n" : "", text, "\r\n");
}

}  // namespace tyxemu
