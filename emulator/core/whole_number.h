// A number that is the whole of its text: nothing before it, nothing after
// it, no space; "" is no number. Options, fault specs, control commands and
// device settings all read their numbers so.
#pragma once

#include <charconv>
#include <optional>
#include <string_view>

namespace tyxemu {

constexpr int DECIMAL = 10;

template <typename Number>
std::optional<Number> whole_number(std::string_view text, int base = DECIMAL) {
    Number value{};
    const char* end = text.data() + text.size();
    auto [stop, error] = std::from_chars(text.data(), end, value, base);
    if (text.empty() || error != std::errc() || stop != end) return std::nullopt;
    return value;
}

}  // namespace tyxemu
