// The trace's quoting of strings and buffers: between double quotes, with
// \n \r \t \" \\ and \xHH for every other byte outside printable ASCII;
// a buffer longer than the trace shows is cut, and CUT_MARK follows its
// closing quote.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace trace_format {

constexpr std::size_t BUFFER_SHOWN = 64;
constexpr std::string_view CUT_MARK = "...";

// The first limit bytes quoted, and CUT_MARK when there were more.
std::string quote(std::string_view bytes, std::size_t limit = BUFFER_SHOWN);

// The bytes of the quoted string that starts at text[at], which is left
// just past its closing quote; nothing when no whole quoted string with
// known escapes starts there.
std::optional<std::string> read_quoted(std::string_view text, std::size_t& at);

// A quoted argument as quote() wrote it, perhaps cut; nothing for any
// other text.
struct quoted_bytes {
    std::string bytes;
    bool cut = false;
};
std::optional<quoted_bytes> unquote(std::string_view argument);

}  // namespace trace_format
