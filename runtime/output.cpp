#include "runtime.h"

constexpr int32_t INT_TEXT_SIZE = 12;   // "-2147483648" and its NUL
constexpr int32_t U64_DIGIT_LIMIT = 24; // a 64-bit value has at most 20

void print_text(const char* text) {
    sys_write(CONSOLE_FD, text, text_len(text));
}

void print_int(int32_t value) {
    char buffer[INT_TEXT_SIZE];
    bool negative = value < 0;
    // The magnitude as unsigned keeps every digit of the most negative value.
    uint32_t magnitude = negative ? 0u - static_cast<uint32_t>(value) : static_cast<uint32_t>(value);
    int32_t position = INT_TEXT_SIZE - 1;
    buffer[position] = '\0';
    if (magnitude == 0) buffer[--position] = '0';
    while (magnitude != 0) {
        buffer[--position] = static_cast<char>('0' + magnitude % 10);
        magnitude /= 10;
    }
    if (negative) buffer[--position] = '-';
    print_text(buffer + position);
}

void print_u64(uint64_t value) {
    if (value == 0) {
        sys_write(CONSOLE_FD, "0", 1);
        return;
    }
    char digits[U64_DIGIT_LIMIT];
    int32_t count = 0;
    while (value != 0 && count < U64_DIGIT_LIMIT) {
        digits[count++] = static_cast<char>('0' + value % 10);
        value /= 10;
    }
    while (count > 0) sys_write(CONSOLE_FD, &digits[--count], 1);
}
