/*
 * Reading builds the number left to right in unsigned arithmetic; writing peels digits off from
 * the right into a scratch buffer and copies them out reversed. The signed reader handles only the
 * minus and leaves the digits to the unsigned one.
 */
#include "runtime.h"

static bool is_digit(char c) { return c >= '0' && c <= '9'; }

int32_t read_decimal(const char* text, const char** end) {
    // Unsigned, so that an overflow wraps instead of trapping.
    uint32_t value = 0;
    for (; is_digit(*text); text++) value = value * 10 + static_cast<uint32_t>(*text - '0');
    if (end != nullptr) *end = text;
    return static_cast<int32_t>(value);
}

int32_t read_signed_decimal(const char* text, const char** end) {
    if (text[0] != '-' || !is_digit(text[1])) return read_decimal(text, end);
    // For "-2147483648" the digits already wrap to the most negative value, and unsigned negation
    // leaves it there without a signed overflow.
    return static_cast<int32_t>(0u - static_cast<uint32_t>(read_decimal(text + 1, end)));
}

int32_t append_decimal(char* end, int32_t value) {
    char digits[DECIMAL_TEXT_MAX];
    // The magnitude as unsigned keeps every digit of the most negative value.
    uint32_t magnitude = value < 0 ? 0u - static_cast<uint32_t>(value) : static_cast<uint32_t>(value);
    int32_t count = 0;
    do {
        digits[count++] = static_cast<char>('0' + magnitude % 10);
        magnitude /= 10;
    } while (magnitude != 0);
    int32_t length = 0;
    if (value < 0) end[length++] = '-';
    while (count > 0) end[length++] = digits[--count];
    return length;
}
