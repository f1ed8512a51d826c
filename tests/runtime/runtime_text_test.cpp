/*
 * Checks the text helpers on NUL-terminated strings: length, bounded copy, equality with and
 * without case, and suffix match. The cases sit at the edges, such as empty strings, a capacity of
 * 1 and texts of unequal length.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "runtime.h"

namespace {

TEST(TextLen, CountsBytesBeforeTheFirstNul) {
    EXPECT_EQ(text_len(""), 0);
    EXPECT_EQ(text_len("abc"), 3);
    // The literal holds a NUL after "ab", so the count stops at 2 and never reaches "cd".
    EXPECT_EQ(text_len("ab\0cd"), 2);
}

TEST(CopyText, CutsToCapacityLessOne) {
    char dest[256];
    std::memset(dest, 'x', sizeof dest);
    // A capacity of 1 has room for the terminator alone, so nothing of the source is copied.
    copy_text(dest, "anything", 1);
    EXPECT_STREQ(dest, "");

    std::string source(200, 'a');
    std::memset(dest, 'x', sizeof dest);
    copy_text(dest, source.c_str(), 128);
    // Of 200 source bytes 127 fit, and the terminator takes index 127, the last one within the
    // capacity of 128.
    EXPECT_EQ(std::string(dest), std::string(127, 'a'));
    EXPECT_EQ(dest[128], 'x') << "nothing written past the capacity";

    copy_text(dest, "short", 128);
    EXPECT_STREQ(dest, "short");
}

TEST(TextEqual, NeedsSameBytesAndLength) {
    EXPECT_EQ(text_equal("", ""), 1);
    EXPECT_EQ(text_equal("set", "set"), 1);
    EXPECT_EQ(text_equal("set", "SET"), 0);
    // Tried in both orders, so that a prefix is not taken as equal whichever argument ends first.
    EXPECT_EQ(text_equal("set", "sets"), 0);
    EXPECT_EQ(text_equal("sets", "set"), 0);
}

struct nocase_case {
    const char* a;
    const char* b;
    int32_t equal;
};

TEST(TextEqualNocase, FoldsOnlyAsciiLetters) {
    const nocase_case cases[] = {
        {"KeepAlive", "keepalive", 1},
        {"KEEPALIVE", "KeepAlive", 1},
        {"kEePaLiVe", "KEEPalive", 1},
        {"\x5b", "\x7b", 0},  // '[' and '{' sit 0x20 apart but are not letters
        {"\x40", "\x60", 0},  // '@' and '`'
        {"\xc4", "\xe4", 0},  // bytes above 0x7F are never folded
        {"Program", "Programs", 0},
        {"Programs", "Program", 0},
        {"", "", 1},
    };
    for (const auto& c : cases) EXPECT_EQ(text_equal_nocase(c.a, c.b), c.equal) << c.a << " vs " << c.b;
}

struct suffix_case {
    const char* text;
    const char* suffix;
    int32_t result;
};

TEST(HasSuffix, MatchesExactBytesAtTheEnd) {
    // A suffix longer than the text, as ".job" is for "job", gives 0, while an empty suffix
    // matches even an empty text.
    const suffix_case cases[] = {
        {"getty.job", ".job", 1}, {".job", ".job", 1},   {"job", ".job", 0},    {"a.JOB", ".job", 0},
        {"a.job~", ".job", 0},    {"a.jab", ".job", 0},  {"anything", "", 1},   {"", "", 1},
        {"", ".job", 0},
    };
    for (const auto& c : cases) EXPECT_EQ(has_suffix(c.text, c.suffix), c.result) << c.text << " / " << c.suffix;
}

}  // namespace
