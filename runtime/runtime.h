// The native runtime: entry, exit, exec, strings and console output.
// Every routine works on NUL-terminated byte strings and caller-owned
// buffers, keeps no state between calls and reaches the kernel only
// through the stubs of native.h. Console output always goes to descriptor 1.
#pragma once

#include <stdint.h>

#include "native.h"
#include "state_file_lines.h"

constexpr int32_t CONSOLE_FD = 1;

// Clock ticks elapsed between two sys_uptime readings: a signed 32-bit
// difference that stays right when the counter wraps.
inline int32_t ticks_between(int32_t earlier, int32_t later) {
    return static_cast<int32_t>(static_cast<uint32_t>(later) - static_cast<uint32_t>(earlier));
}

// Makes sys_exit (no status) and never returns. C linkage because
// program_entry calls it by name.
extern "C" [[noreturn]] void exit_process();

// sys_exec with a null environment vector; returns only on failure.
int32_t exec_program(const char* path, char* const* argv);

int32_t text_len(const char* text);

// Copies at most capacity - 1 bytes and always terminates; capacity >= 1.
void copy_text(char* destination, const char* source, int32_t capacity);

// 1 when equal, else 0.
int32_t text_equal(const char* a, const char* b);

// Folds only 'A'..'Z' to 'a'..'z'; no other byte, bytes above 0x7F included.
int32_t text_equal_nocase(const char* a, const char* b);

// Exact bytes at the very end; an empty suffix gives 1.
int32_t has_suffix(const char* text, const char* suffix);

// Decimal numbers, one reader and one writer for every program.
//
// The leading decimal digits of text, read as value * 10 + digit in 32-bit
// arithmetic that wraps without notice: no sign, no blanks, and 0 when text
// does not begin with a digit (bytes from 128 up are never digits). When end
// is given it is set to the first character after the digits.
int32_t read_decimal(const char* text, const char** end = nullptr);

// The same after one "-" that a digit follows, which negates the value in
// the same wrapping arithmetic; any other "-" is no part of the number.
int32_t read_signed_decimal(const char* text, const char** end = nullptr);

// Longest decimal text of a signed 32-bit value: "-2147483648".
constexpr int32_t DECIMAL_TEXT_MAX = 11;

// Writes value at end in decimal, "-" first when negative, without leading
// zeros and without a terminator; returns the number of bytes written, at
// most DECIMAL_TEXT_MAX.
int32_t append_decimal(char* end, int32_t value);

// One sys_write of the whole string (a count of 0 for an empty one).
void print_text(const char* text);

// Decimal, '-' when negative, in one write.
void print_int(int32_t value);

// Decimal, one 1-byte write per digit.
void print_u64(uint64_t value);
