// The trace's line format on its own: every byte through the quoting and
// back, lines written and read part by part, every line of a real boot's
// trace read and written again to the same bytes, and text of other
// shapes refused.
#include <gtest/gtest.h>

#include <cctype>
#include <cstdint>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "trace_format/escapes.h"
#include "trace_format/hex_digits.h"
#include "trace_format/trace_line.h"

namespace {

using namespace trace_format;
using strings = std::vector<std::string>;

// ---- quoting ----

// How one byte stands between the quotes.
std::string escape_of(unsigned char byte) {
    // These five bytes have a short escape of their own, and they are taken first because the
    // quote and the backslash also lie in the printable range below, where they would come out
    // bare and break the reading back.
    switch (byte) {
    case '\n': return "\\n";
    case '\r': return "\\r";
    case '\t': return "\\t";
    case '"': return "\\\"";
    case '\\': return "\\\\";
    }
    // Printable ASCII runs from the space, 0x20, to the tilde, 0x7e, and stands as itself; 0x7f
    // and all from 0x80 up go on to the hex form.
    if (byte >= 0x20 && byte < 0x7f) return std::string(1, static_cast<char>(byte));
    // Five chars hold the backslash, the x, two digits and the closing NUL. The byte being
    // unsigned keeps it to two digits: 0x83 gives \x83, where a negative char would be widened to
    // eight digits and cut off by snprintf.
    char hex_form[5];
    std::snprintf(hex_form, sizeof hex_form, "\\x%02x", byte);
    return hex_form;
}

// Each byte is tried twice: alone, and then in one string of all 256, where an escape has
// neighbours that a wrong reading could swallow.
TEST(TraceQuoting, EveryByteIsEscapedAsTheTraceWritesItAndReadBack) {
    std::string every_byte;
    std::string expected = "\"";
    // The counter is an int because an unsigned char would wrap from 255 to 0 and the loop would
    // not end.
    for (int b = 0; b < 256; b++) {
        unsigned char byte = static_cast<unsigned char>(b);
        std::string one(1, static_cast<char>(byte));
        SCOPED_TRACE("byte " + std::to_string(b));
        EXPECT_EQ(quote(one), "\"" + escape_of(byte) + "\"");
        auto back = unquote(quote(one));
        ASSERT_TRUE(back);
        EXPECT_EQ(back->bytes, one);
        EXPECT_FALSE(back->cut);
        every_byte += one;
        expected += escape_of(byte);
    }
    expected += "\"";
    // The limit is the string's full size, so that nothing is cut and no mark follows the closing
    // quote.
    EXPECT_EQ(quote(every_byte, every_byte.size()), expected);
    auto back = unquote(expected);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->bytes, every_byte);
    EXPECT_FALSE(back->cut);
}

TEST(TraceQuoting, ABufferLongerThanShownIsCutAndReadAsCut) {
    struct cut_case {
        std::string bytes;
        std::size_t limit;
        std::string quoted;
        bool cut;
    };
    // The limit counts bytes before escaping, not characters written: in the last case two bytes
    // come out as six characters, \n\x00. That string is given its length, 3, because its NUL
    // would otherwise end it after one byte. A buffer of just BUFFER_SHOWN bytes is whole; one
    // byte more is cut.
    const cut_case cases[] = {
        {"", BUFFER_SHOWN, "\"\"", false},
        {std::string(BUFFER_SHOWN, 'a'), BUFFER_SHOWN, "\"" + std::string(BUFFER_SHOWN, 'a') + "\"", false},
        {std::string(BUFFER_SHOWN + 1, 'a'), BUFFER_SHOWN, "\"" + std::string(BUFFER_SHOWN, 'a') + "\"...", true},
        {std::string(100, 'a'), 4, "\"aaaa\"...", true},
        {std::string("\n\0\x83", 3), 2, "\"\\n\\x00\"...", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.quoted);
        EXPECT_EQ(quote(c.bytes, c.limit), c.quoted);
        auto back = unquote(c.quoted);
        ASSERT_TRUE(back);
        // What was cut is gone from the text, so only the first limit bytes can come back. For a
        // buffer shorter than the limit, substr gives all of it.
        EXPECT_EQ(back->bytes, c.bytes.substr(0, c.limit));
        EXPECT_EQ(back->cut, c.cut);
    }
}

// The writer uses lower-case digits, so no round trip through quote would reach this case. The
// doubled backslashes make the text ten characters long, which must come back as two bytes.
TEST(TraceQuoting, UpperCaseHexIsReadToo) {
    auto back = unquote("\"\\xC3\\xA9\"");
    ASSERT_TRUE(back);
    EXPECT_EQ(back->bytes, "\xc3\xa9");
}

TEST(TraceQuoting, RefusesWhatIsNotAQuotedArgument) {
    // The cut mark is accepted only as exactly three dots directly after the closing quote, hence
    // the cases with two dots, with four, and with a space before them.
    const char* cases[] = {
        "",
        "abc",
        "\"abc",                // no closing quote
        "\"ab\\\"",             // the closing quote escaped
        "\"\\",                 // an escape at the end
        "\"\\q\"",              // an escape the trace never writes
        "\"\\x4\"",             // one hex digit
        "\"\\x4g\"",
        "\"\\x\"",
        "\"a\"b",               // more after the closing quote
        "\"a\"..",
        "\"a\"....",
        "\"a\" ...",
        "0x10 (bad)",
    };
    for (const char* text : cases) EXPECT_FALSE(unquote(text)) << text;
}

TEST(TraceQuoting, ReadQuotedStopsJustPastTheClosingQuote) {
    std::string text = R"(x("a\"b", 1))";
    // Index 2 is the opening quote. The quote at 5 is escaped and so belongs to the bytes; the one
    // at 7 closes, which leaves the position at 8, on the comma.
    std::size_t at = 2;
    auto bytes = read_quoted(text, at);
    ASSERT_TRUE(bytes);
    EXPECT_EQ(*bytes, "a\"b");
    EXPECT_EQ(text.substr(at), ", 1)");
    at = 0;
    EXPECT_FALSE(read_quoted(text, at)) << "no quote where it starts";
}

TEST(TraceHexDigits, EveryCharacterHasItsValueOrNone) {
    for (int c = 0; c < 256; c++) {
        char ch = static_cast<char>(c);
        // The isxdigit test comes first because stoi throws on a character that is no digit. It is
        // given the int, which is within 0 to 255, while ch may be negative from 128 up where char
        // is signed.
        int expected = std::isxdigit(c) ? std::stoi(std::string(1, ch), nullptr, HEX_BASE) : NOT_A_HEX_DIGIT;
        EXPECT_EQ(hex_digit_value(ch), expected) << "character " << c;
    }
    // The opposite direction: each digit in the writer's table must read back as its own index.
    for (int v = 0; v < HEX_BASE; v++) EXPECT_EQ(hex_digit_value(HEX_DIGITS[v]), v);
}

// ---- writing a line ----

TEST(TraceLineText, EachShapeIsWrittenAsTheTraceHasIt) {
    struct text_case {
        std::string written;
        std::string expected;
    };
    // Covers the forms a part takes when it is absent: no result is written as ?, an empty note
    // leaves out the parentheses, and an empty program becomes ?. The flag before the note has the
    // result written in hex.
    const text_case cases[] = {
        {hex(0), "0x0"},
        {hex(0x400000), "0x400000"},
        {hex(UINT64_MAX), "0xffffffffffffffff"},
        {call_text("sys_uptime", "", 2, false, ""), "sys_uptime() = 2"},
        {call_text("sys_write", "1, \"x\", 1", -5, false, "fault *:write=-5"), "sys_write(1, \"x\", 1) = -5 (fault *:write=-5)"},
        {call_text("sys_exit", "", std::nullopt, false, "process 1 dies"), "sys_exit() = ? (process 1 dies)"},
        {call_text("sys_mmap", "0x0, 8192", 0x7f12ab000, true, ""), "sys_mmap(0x0, 8192) = 0x7f12ab000"},
        {event_text("frozen"), "-- frozen"},
        {line_text(12, 3, "tyxinitd", "sys_uptime() = 12"), "12 3 tyxinitd sys_uptime() = 12"},
        {line_text(0, 1, "", "-- exec \"/sbin/tyxinit\" (native)"), "0 1 ? -- exec \"/sbin/tyxinit\" (native)"},
        {line_text(UINT64_MAX / 2, -1, "p", "-- x"), "9223372036854775807 -1 p -- x"},
    };
    for (const auto& c : cases) EXPECT_EQ(c.written, c.expected);
}

// ---- reading a line ----

struct parse_case {
    const char* name;
    std::string text;
    int64_t tick;
    int32_t pid;
    // Stays ? when the line has ?, rather than turning into an empty name.
    std::string program;
    std::string call;  // empty: an event
    // Each argument as it stands in the line, with its quotes, escapes and cut mark; unquote is a
    // separate step.
    strings arguments;
    // Empty both for a call that does not return, written ?, and for an event; the call field
    // tells the two apart.
    std::optional<int64_t> result;
    // True when the result stood in hex, which the number alone cannot show and which writing the
    // line again needs.
    bool address_result;
    // The text inside the parentheses after the result, without them; empty if the line has none.
    std::string note;
    std::string event;
};

TEST(TraceParseLine, ReadsEachPartOfACallOrAnEvent) {
    const parse_case cases[] = {
        {"no arguments", "2 1 tyxinit sys_uptime() = 2", 2, 1, "tyxinit", "sys_uptime", {}, 2, false, "", ""},
        {"a buffer cut by the trace", R"(12 2 tyxinitd sys_write(3, "\x01\x00ke"..., 1684) = 1684)", 12, 2, "tyxinitd",
         "sys_write", {"3", R"("\x01\x00ke"...)", "1684"}, 1684, false, "", ""},
        {"a call that does not return, with a note", "9 1 tyxinit sys_exit() = ? (process 1 dies)", 9, 1, "tyxinit",
         "sys_exit", {}, std::nullopt, false, "process 1 dies", ""},
        {"quotes hold what would end an argument, the call or the line",
         R"(12 3 tyxinitd sys_write(1, "a, b) = 5\"\x41", 9) = 9 (fault *:write=-5))", 12, 3, "tyxinitd", "sys_write",
         {"1", R"("a, b) = 5\"\x41")", "9"}, 9, false, "fault *:write=-5", ""},
        {"lists, null, and a list holding quotes",
         R"(5 3 sh sys_exec("/bin/sh", ["sh", "-c", "a, b) = 1"], null) = 0 (native))", 5, 3, "sh", "sys_exec",
         {R"("/bin/sh")", R"(["sh", "-c", "a, b) = 1"])", "null"}, 0, false, "native", ""},
        {"an address the trace could not read", "1 1 p sys_write(1, 0x10 (bad), 3) = -14", 1, 1, "p", "sys_write",
         {"1", "0x10 (bad)", "3"}, -14, false, "", ""},
        {"an address as the result", "7 1 raster sys_mmap(0x0, 8192, 3, 1, 5, 0x0) = 0x7f12ab000", 7, 1, "raster",
         "sys_mmap", {"0x0", "8192", "3", "1", "5", "0x0"}, 0x7f12ab000, true, "", ""},
        {"an unknown call", "8 1 p sys_native_3() = -1 (no such call)", 8, 1, "p", "sys_native_3", {}, -1, false,
         "no such call", ""},
        {"a note with parentheses", "4 1 p sys_poll(0x7ffe06234a68, 1, 200) = 0 (a child (pid 3) ended)", 4, 1, "p",
         "sys_poll", {"0x7ffe06234a68", "1", "200"}, 0, false, "a child (pid 3) ended", ""},
        {"a program not yet named", "0 1 ? -- exec \"/sbin/tyxinit\" (native)", 0, 1, "?", "", {}, std::nullopt, false,
         "", "exec \"/sbin/tyxinit\" (native)"},
        {"an event that looks like a call", R"(6 3 p -- exec "sys_write(1, \"x\", 1) = 1" (native))", 6, 3, "p", "", {},
         std::nullopt, false, "", R"(exec "sys_write(1, \"x\", 1) = 1" (native))"},
        {"a negative pid", "250 -1 tyxinit -- signal 11: process 1 dies", 250, -1, "tyxinit", "", {}, std::nullopt,
         false, "", "signal 11: process 1 dies"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto line = parse_line(c.text);
        // ASSERT leaves the test here, since the checks below dereference the optional.
        ASSERT_TRUE(line) << c.text;
        EXPECT_EQ(line->tick, c.tick);
        EXPECT_EQ(line->pid, c.pid);
        EXPECT_EQ(line->program, c.program);
        // The body is all that follows the third space, found from the inside out. In "2 1 tyxinit
        // sys_uptime() = 2" the spaces are at 1, 3 and 11, so the body starts at 12.
        EXPECT_EQ(line->body, c.text.substr(c.text.find(' ', c.text.find(' ', c.text.find(' ') + 1) + 1) + 1));
        EXPECT_EQ(line->call, c.call);
        EXPECT_EQ(line->arguments, c.arguments);
        EXPECT_EQ(line->result, c.result);
        EXPECT_EQ(line->address_result, c.address_result);
        EXPECT_EQ(line->note, c.note);
        EXPECT_EQ(line->event, c.event);
    }
}

TEST(TraceParseLine, RefusesWhatIsNotATraceLine) {
    // Many cases are one slip away from a good line. Of the numbers, 0x8000000000000000 is one
    // more than a signed 64-bit result can hold, and the twenty nines are beyond it too.
    const char* cases[] = {
        "",
        "tyxemu: something else",
        "x 1 p sys_uptime() = 2",
        "-1 1 p sys_uptime() = 2",
        "1 x p sys_uptime() = 2",
        "1  p sys_uptime() = 2",
        "1 1 p",
        "1 1 p ",
        "1 1  sys_uptime() = 2",
        "1 1 p uptime() = 2",
        "1 1 p sys_uptime = 2",
        "1 1 p sys_uptime()",
        "1 1 p sys_uptime() =",
        "1 1 p sys_uptime() = ",
        "1 1 p sys_uptime() = 2x",
        "1 1 p sys_uptime() = 0x",
        "1 1 p sys_uptime() = 0xg",
        "1 1 p sys_mmap() = 0x8000000000000000",
        "1 1 p sys_uptime() = 99999999999999999999",
        "1 1 p sys_uptime() = 2 note",
        "1 1 p sys_uptime() = 2 (note",
        "1 1 p sys_uptime() = 2 ()",
        "1 1 p sys_uptime() = ?x",
        R"(1 1 p sys_read(3, "open, 4) = 4)",
        R"(1 1 p sys_write(1, "\q", 2) = 2)",
        R"(1 1 p sys_write(1, "\x4", 1) = 1)",
        R"(1 1 p sys_write(1, "a"b, 1) = 1)",
        "1 1 p sys_write(1, , 1) = 1",
        R"(1 1 p sys_exec("/x", ["x", null) = 0)",
        "1 1 p sys_kill(2)) = 0",
        "1 1 p sys_kill(2]) = 0",
        "1 1 p sys_kill(2",
        "1 1 p --",
        "1 1 p -- ",
    };
    for (const char* text : cases) EXPECT_FALSE(parse_line(text)) << text;
}

// ---- a real trace ----

std::vector<std::string> lines_in(const std::string& path) {
    // Binary mode keeps the bytes from being translated, as the comparison is byte for byte. A
    // file that does not open gives no lines, which the caller's count check catches.
    std::ifstream in(path, std::ios::binary);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// The line again from its parts, as tyxemu writes it.
std::string written_again(const trace_line& line) {
    if (line.call.empty()) return line_text(line.tick, line.pid, line.program, event_text(line.event));
    std::string arguments;
    // The separator goes in only once something has been added, so "1", "0x10 (bad)" and "3" give
    // "1, 0x10 (bad), 3". This relies on no argument being empty, and the parser refuses a line
    // that has one.
    for (const auto& a : line.arguments) arguments += (arguments.empty() ? "" : std::string(ARGUMENT_SEPARATOR)) + a;
    return line_text(line.tick, line.pid, line.program,
                     call_text(line.call, arguments, line.result, line.address_result, line.note));
}

TEST(TraceParseLine, EveryLineOfARealBootIsReadAndWrittenAgainToTheSameBytes) {
    auto texts = lines_in(REAL_TRACE);
    ASSERT_GT(texts.size(), 1000u) << REAL_TRACE;
    std::size_t events = 0, quoted = 0, cut = 0;
    for (const auto& text : texts) {
        auto line = parse_line(text);
        ASSERT_TRUE(line) << text;
        EXPECT_EQ(written_again(*line), text);
        if (line->call.empty()) events++;
        for (const auto& a : line->arguments) {
            // Numbers, addresses, null and lists are passed over; a list starts with a bracket
            // even when it holds quotes.
            if (a.front() != '"') continue;
            auto bytes = unquote(a);
            ASSERT_TRUE(bytes) << a;
            // The bytes read back are only those that were shown, so quote has nothing left to cut
            // and adds no mark; it is put back here when the argument had one.
            EXPECT_EQ(quote(bytes->bytes) + (bytes->cut ? std::string(CUT_MARK) : ""), a);
            quoted++;
            cut += bytes->cut;
        }
    }
    // What the boot did: a fair share of each kind of line was seen.
    EXPECT_GT(events, 10u);
    EXPECT_GT(quoted, 100u);
    // Without at least one cut buffer, the branch above that restores the mark would have gone
    // untested.
    EXPECT_GT(cut, 0u);

    auto first = parse_line(texts.front());
    ASSERT_TRUE(first);
    EXPECT_EQ(first->program, "tyxinit");
    EXPECT_EQ(first->event, "exec \"/sbin/tyxinit\" (native)");
}

}  // namespace
