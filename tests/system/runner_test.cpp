// The runner's reading of program output from the trace: the decoder on
// trace text of known shape, then against the real tyxemu, whose console
// shows the same bytes when only one program writes.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tyxemu_runner.h"

namespace {

using tyxemu_test::ANY_PID;
using tyxemu_test::machine;
using tyxemu_test::machine_options;
using tyxemu_test::output_in_trace;
using tyxemu_test::test_root;
using tyxemu_test::TRACE_CUT;
using tyxemu_test::writer;

// 64 bytes, as many as tyxemu shows of a buffer.
const std::string SHOWN_64 = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

struct output_case {
    const char* name;
    std::vector<std::string> trace;  // lines, each ended by "\n" here
    writer who;
    std::string expected;
};

TEST(OutputInTrace, ReassemblesWhatOneWriterWrote) {
    const output_case cases[] = {
        {"pieces of one process, another's between them",
         {"3 1 tyxinit sys_write(1, \"tyxinit: TyxOS process 1\", 24) = 24",
          "3 2 tyxinitd sys_write(1, \"tyxinitd: \", 10) = 10",
          "3 1 tyxinit sys_write(1, \", generation \", 13) = 13", "4 1 tyxinit sys_write(1, \"2\", 1) = 1",
          "4 1 tyxinit sys_write(1, \"\\n\", 1) = 1"},
         {"tyxinit", 1},
         "tyxinit: TyxOS process 1, generation 2\n"},
        {"every process of a program in trace order",
         {"1 1 tyxinit sys_write(1, \"a\", 1) = 1", "1 5 tyxinit sys_write(1, \"b\", 1) = 1",
          "1 6 sup_job sys_write(1, \"c\", 1) = 1", "2 1 tyxinit sys_write(1, \"d\", 1) = 1"},
         {"tyxinit", ANY_PID},
         "abd"},
        {"one pid only", {"1 1 tyxinit sys_write(1, \"a\", 1) = 1", "1 5 tyxinit sys_write(1, \"b\", 1) = 1"},
         {"tyxinit", 5}, "b"},
        {"every escape of the trace",
         {R"(1 1 p sys_write(1, "\n\r\t\"\\\x01\x7f\xc3\xa9) = \x00", 14) = 14)"}, "p",
         std::string("\n\r\t\"\\\x01\x7f\xc3\xa9) = \0", 14)},
        {"a short write gives what went out", {"1 1 p sys_write(1, \"echo\", 4) = 2 (fault p:write=short:2)"}, "p", "ec"},
        {"a failed write gives nothing", {"1 1 p sys_write(1, \"lost\", 4) = -1 (fault p:write=-1)"}, "p", ""},
        {"other descriptors, calls and programs are not output",
         {"1 1 p sys_write(2, \"err\", 3) = 3", "1 1 p sys_write(11, \"x\", 1) = 1", "1 1 p sys_read(1, \"in\", 2) = 2",
          "1 1 p -- exec \"sys_write(1, \\\"x\\\", 1) = 1\" (native)", "1 1 q sys_write(1, \"q\", 1) = 1",
          "1 1 p sys_write(1, \"out\", 3) = 3"},
         "p", "out"},
        {"a write cut by the trace is marked where the cut is",
         {"1 1 p sys_write(1, \"" + SHOWN_64 + "\"..., 100) = 100", "1 1 p sys_write(1, \"next\\n\", 5) = 5"}, "p",
         SHOWN_64 + TRACE_CUT + "next\n"},
        {"a short write within what is shown is not cut",
         {"1 1 p sys_write(1, \"" + SHOWN_64 + "\"..., 100) = 10"}, "p", SHOWN_64.substr(0, 10)},
        {"an unreadable buffer that was written is a cut",
         {"1 1 p sys_write(1, 0x10 (bad), 3) = 3", "1 1 p sys_write(1, \"after\", 5) = 5"}, "p", TRACE_CUT + "after"},
        {"malformed lines are no writes",
         {"1 1 p sys_write(1, \"open, 4) = 4", "1 1 p sys_write(1, \"\\q\", 2) = 2", "x 1 p sys_write(1, \"a\", 1) = 1",
          "1 1 p sys_write(1, \"a\", 1) = ?"},
         "p", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string trace;
        for (const auto& line : c.trace) trace += line + "\n";
        EXPECT_EQ(output_in_trace(trace, c.who), c.expected);
    }
}

TEST(OutputInTrace, ALineStillBeingWrittenIsNotReadYet) {
    std::string trace = "1 1 p sys_write(1, \"whole\", 5) = 5\n1 1 p sys_write(1, \"part\", 4) = 4";
    EXPECT_EQ(output_in_trace(trace, "p"), "whole");
    EXPECT_EQ(output_in_trace(trace + "\n", "p"), "wholepart");
}

TEST(OutputInTrace, NoTextIsFoundAcrossACut) {
    std::string trace = "1 1 p sys_write(1, \"" + SHOWN_64 + "\"..., 66) = 66\n";
    std::string output = output_in_trace(trace, "p");
    EXPECT_NE(output.find(SHOWN_64), std::string::npos) << "the bytes shown are output";
    EXPECT_EQ(output.find(SHOWN_64 + "e"), std::string::npos) << "no byte is made up after the cut";
}

struct entry_case {
    const char* name;
    std::string line;
    bool parses;
    tyxemu_test::trace_entry expected;
};

TEST(ParseTraceLine, TakesCallsAndEventsApart) {
    const entry_case cases[] = {
        {"a call without arguments", "2 1 tyxinit sys_fork() = 2", true, {2, 1, "tyxinit", "sys_fork", {}, 2, "", ""}},
        {"strings, numbers and a null", "3 7 tyxinit sys_mount(\"dev\", \"/dev\", \"devtmpfs\", 0, 0x0) = -1",
         true, {3, 7, "tyxinit", "sys_mount", {"\"dev\"", "\"/dev\"", "\"devtmpfs\"", "0", "0x0"}, -1, "", ""}},
        {"a list of strings with commas and brackets in them",
         "6 3 sup_job sys_exec(\"/bin/x\", [\"x\", \"a, b]\"], null) = 0 (native)", true,
         {6, 3, "sup_job", "sys_exec", {"\"/bin/x\"", "[\"x\", \"a, b]\"]", "null"}, 0, "native", ""}},
        {"a buffer cut by the trace, and a note", "5 2 tyxinitd sys_write(3, \"ab\"..., 1684) = 8 (fault tyxinitd:write=short:8@2)",
         true, {5, 2, "tyxinitd", "sys_write", {"3", "\"ab\"...", "1684"}, 8, "fault tyxinitd:write=short:8@2", ""}},
        {"an unreadable address and a pair", "2 1 tyxinit sys_socketpair(1, 1, 0, 0x10 (bad)) = 0", true,
         {2, 1, "tyxinit", "sys_socketpair", {"1", "1", "0", "0x10 (bad)"}, 0, "", ""}},
        {"a call that did not return", "9 1 tyxinit sys_poll(0x7ffc, 1, 200) = ?", true,
         {9, 1, "tyxinit", "sys_poll", {"0x7ffc", "1", "200"}, std::nullopt, "", ""}},
        {"an event", "250 1 tyxinit -- signal 11: process 1 dies", true, {250, 1, "tyxinit", "", {}, std::nullopt, "", "signal 11: process 1 dies"}},
        {"no tick", "x 1 p sys_fork() = 1", false, {}},
        {"no call", "1 1 p write(1) = 1", false, {}},
        {"an open quote", "1 1 p sys_write(1, \"open, 4) = 4", false, {}},
        {"no result", "1 1 p sys_write(1, \"a\", 1)", false, {}},
        {"a line still being written", "1 1 p sys_write(1, \"a\", 1) = 1 (fau", false, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto entry = tyxemu_test::parse_trace_line(c.line);
        ASSERT_EQ(entry.has_value(), c.parses);
        if (!entry) continue;
        EXPECT_EQ(entry->tick, c.expected.tick);
        EXPECT_EQ(entry->pid, c.expected.pid);
        EXPECT_EQ(entry->program, c.expected.program);
        EXPECT_EQ(entry->call, c.expected.call);
        EXPECT_EQ(entry->args, c.expected.args);
        EXPECT_EQ(entry->result, c.expected.result);
        EXPECT_EQ(entry->note, c.expected.note);
        EXPECT_EQ(entry->event, c.expected.event);
    }
}

TEST(TextOfArgument, DecodesQuotedTextAndItsCut) {
    auto whole = tyxemu_test::text_of_argument("\"a\\x00\\n\"");
    ASSERT_TRUE(whole);
    EXPECT_EQ(whole->bytes, std::string("a\0\n", 3));
    EXPECT_FALSE(whole->cut);
    auto cut = tyxemu_test::text_of_argument("\"ab\"...");
    ASSERT_TRUE(cut);
    EXPECT_EQ(cut->bytes, "ab");
    EXPECT_TRUE(cut->cut);
    EXPECT_FALSE(tyxemu_test::text_of_argument("3"));
    EXPECT_FALSE(tyxemu_test::text_of_argument("0x10 (bad)"));
    EXPECT_FALSE(tyxemu_test::text_of_argument("\"ab\" more"));
}

// One program alone on the console: its output read from the trace is the
// console's text, whatever bytes it wrote, up to where the trace cuts a
// long write.
TEST(OutputOf, IsWhatTheConsoleShowsOfAProgramAlone) {
    test_root root;
    root.add_program("/bin/echo_args", "echo_args");
    const std::string odd = "tab\there \"quoted\" back\\slash \x01\x1b\x7f \xc3\xa9 ) = 3";
    const std::string tail = std::string(30, 'z');
    machine_options opts;
    opts.program = {"/bin/echo_args", odd, SHOWN_64 + tail};
    machine m(root, opts);
    ASSERT_TRUE(m.wait_exit()) << m.output();
    std::string console = m.console();
    std::string cut_at = SHOWN_64 + tail + "\n";
    ASSERT_NE(console.find(cut_at), std::string::npos) << console;
    std::string expected = console;
    expected.replace(console.find(cut_at), cut_at.size(), SHOWN_64 + TRACE_CUT + "\n");
    EXPECT_EQ(m.output_of("echo_args"), expected) << m.trace();
    EXPECT_EQ(m.output_of({"echo_args", 1}), expected);
    EXPECT_EQ(m.output_of({"echo_args", 2}), "");
    EXPECT_TRUE(m.wait_for_output("echo_args", "  " + odd + "\n", std::chrono::milliseconds(0)));
    EXPECT_TRUE(m.wait_for_output_count("echo_args", "  ", 3, std::chrono::milliseconds(0)));
    EXPECT_FALSE(m.wait_for_output_count("echo_args", "  ", 4, std::chrono::milliseconds(0)));
}

}  // namespace
