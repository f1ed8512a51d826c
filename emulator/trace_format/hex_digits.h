// Hex digits both ways, as the trace writes them (lower case) and as any
// reader of hex takes them (either case).
#pragma once

namespace trace_format {

inline constexpr char HEX_DIGITS[] = "0123456789abcdef";
constexpr int HEX_BASE = 16;
constexpr int NOT_A_HEX_DIGIT = -1;

constexpr int hex_digit_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return NOT_A_HEX_DIGIT;
}

}  // namespace trace_format
