/*
 * Formats numbers in stack buffers and writes them straight to the console; the results of the
 * writes are not examined.
 */
#include "runtime.h"

constexpr int32_t INT_TEXT_SIZE = DECIMAL_TEXT_MAX + 1;  // "-2147483648" and its NUL
static_assert(INT_TEXT_SIZE == 12);
constexpr int32_t U64_DIGIT_LIMIT = 24; // a 64-bit value has at most 20

void print_text(const char* text) {
    sys_write(CONSOLE_FD, text, text_len(text));
}

void print_int(int32_t value) {
    char buffer[INT_TEXT_SIZE];
    // The returned length is the index for the NUL, at most 11, the buffer's last slot.
    buffer[append_decimal(buffer, value)] = '\0';
    print_text(buffer);
}

void print_u64(uint64_t value) {
    // The digit loop below yields nothing for 0.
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
