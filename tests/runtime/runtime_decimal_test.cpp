/*
 * Reads each text in one table with read_decimal and read_signed_decimal, with and without the end
 * pointer, then writes the signed value of each canonical row back with append_decimal. The two
 * readers share a table because they differ only where a text begins with a minus. Rows that are
 * not canonical skip the writer, since leading zeros, wrapped values and trailing characters
 * cannot be recovered from the number.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>

#include "runtime.h"

namespace {

// Each row is one text as both readers take it: the value and the number of
// characters read. A canonical row is also what append_decimal writes for
// its signed value.
struct decimal_case {
    const char* behaviour;
    std::string text;
    int32_t digits_value;
    int32_t digits_used;
    int32_t signed_value;
    int32_t signed_used;
    bool canonical;
};

TEST(Decimal, ReadersAndTheWriterFollowOneTable) {
    // Wrapping is modulo 4294967296: 4294967301 leaves 5, and 2147483648 becomes INT32_MIN. The
    // used count still covers all ten digits, so a caller cannot detect the overflow from it.
    const decimal_case cases[] = {
        {"zero", "0", 0, 1, 0, 1, true},
        {"one digit", "7", 7, 1, 7, 1, true},
        {"a zero inside", "10", 10, 2, 10, 2, true},
        {"the largest value", "2147483647", INT32_MAX, 10, INT32_MAX, 10, true},
        {"a minus only the signed reader takes", "-5", 0, 0, -5, 2, true},
        {"the most negative value", "-2147483648", 0, 0, INT32_MIN, 11, true},
        {"one past the largest wraps negative", "2147483648", INT32_MIN, 10, INT32_MIN, 10, false},
        {"the largest unsigned wraps to -1", "4294967295", -1, 10, -1, 10, false},
        {"past 32 bits wraps small", "4294967301", 5, 10, 5, 10, false},
        {"a minus wraps the same way", "-4294967297", 0, 0, -1, 11, false},
        {"the digits stop at a letter", "12x3", 12, 2, 12, 2, false},
        {"the digits stop at a space", "5 6", 5, 1, 5, 1, false},
        {"leading zeros are read", "007", 7, 3, 7, 3, false},
        {"minus zero", "-0", 0, 0, 0, 2, false},
        {"empty", "", 0, 0, 0, 0, false},
        {"a letter first", "x1", 0, 0, 0, 0, false},
        {"a minus alone", "-", 0, 0, 0, 0, false},
        {"a minus before a letter", "-x", 0, 0, 0, 0, false},
        {"a minus before a space", "- 4", 0, 0, 0, 0, false},
        {"two minuses", "--5", 0, 0, 0, 0, false},
        {"a plus is no sign", "+5", 0, 0, 0, 0, false},
        {"a leading blank", " 7", 0, 0, 0, 0, false},
        {"a leading tab", "\t7", 0, 0, 0, 0, false},
        {"bytes from 128 up are no digits", "\xb4" "5", 0, 0, 0, 0, false},
        {"a minus before a byte from 128 up", "-\xb9", 0, 0, 0, 0, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.behaviour);
        const char* text = c.text.c_str();
        const char* end = nullptr;
        EXPECT_EQ(read_decimal(text, &end), c.digits_value);
        EXPECT_EQ(end - text, c.digits_used);
        EXPECT_EQ(read_decimal(text), c.digits_value) << "without an end";
        // Cleared so that the end left by read_decimal cannot pass for one set by the signed
        // reader.
        end = nullptr;
        EXPECT_EQ(read_signed_decimal(text, &end), c.signed_value);
        EXPECT_EQ(end - text, c.signed_used);
        EXPECT_EQ(read_signed_decimal(text), c.signed_value) << "without an end";
        if (!c.canonical) continue;
        // The four spare bytes keep buffer[length] inside the array even when the text has
        // DECIMAL_TEXT_MAX characters. INT32_MIN needs the most, 11 with its minus.
        char buffer[DECIMAL_TEXT_MAX + 4];
        std::memset(buffer, '#', sizeof buffer);
        int32_t length = append_decimal(buffer, c.signed_value);
        EXPECT_EQ(std::string(buffer, static_cast<size_t>(length)), c.text);
        EXPECT_LE(length, DECIMAL_TEXT_MAX);
        EXPECT_EQ(buffer[length], '#') << "no terminator, nothing past the digits";
    }
}

}  // namespace
