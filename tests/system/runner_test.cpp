// The runner's reading of the trace: each line's parts, on trace text of
// known shape and on the whole trace of a real boot; then the output of a
// program, on known text and against the real tyxemu, whose console shows
// the same bytes when only one program writes.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "tyxemu_runner.h"

namespace {

using tyxemu_test::ANY_PID;
using tyxemu_test::machine;
using tyxemu_test::machine_options;
using tyxemu_test::output_in_trace;
using tyxemu_test::parse_trace;
using tyxemu_test::parse_trace_line;
using tyxemu_test::test_root;
using tyxemu_test::trace_line;
using tyxemu_test::TRACE_CUT;
using tyxemu_test::writer;
using strings = std::vector<std::string>;

// 64 bytes, as many as tyxemu shows of a buffer.
const std::string SHOWN_64 = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

// ---- trace lines ----

trace_line call_line(long tick, int pid, const char* program, const char* call, strings arguments,
                     std::optional<long> result, std::string bytes = "", bool cut = false, std::string note = "") {
    // text and event stay at their defaults. The table test compares event too, so a call line
    // that is also read as an event fails.
    trace_line line;
    line.tick = tick;
    line.pid = pid;
    line.program = program;
    line.call = call;
    line.arguments = std::move(arguments);
    line.bytes = std::move(bytes);
    line.cut = cut;
    line.result = result;
    line.note = std::move(note);
    return line;
}

// Only the parts an event has are set. The call, arguments, bytes, cut, result and note keep their
// defaults, and the test compares them as well. An event that quotes a path, such as exec
// "/sbin/tyxinit", must therefore leave bytes empty.
trace_line event_line(long tick, int pid, const char* program, std::string event) {
    trace_line line;
    line.tick = tick;
    line.pid = pid;
    line.program = program;
    line.event = std::move(event);
    return line;
}

// name goes to SCOPED_TRACE, so a failure inside the shared loop tells which case it came from.
struct line_case {
    const char* name;
    std::string text;
    trace_line expected;  // all but the text
};

// Table test: each case pairs a line with the parts it must give. An argument is compared as the
// trace spells it, quotes and escapes included, while bytes holds the decoded form of the first
// quoted one.
TEST(ParseTraceLine, ReadsEachPartOfACallOrAnEvent) {
    // A spawn request as tyxemu shows it: kind 1, request 3, label "keeper",
    // and then the rest of its 1684 bytes, of which 64 are shown.
    const std::string request_shown = R"(\x01\x00\x00\x00\x03\x00\x00\x00keeper\x00)" + std::string(49, '.');
    // The length 15 is needed because the literal holds zero bytes, and a string built without it
    // would end at the first. It counts 4 bytes of kind, 4 of request number, 6 of "keeper" and
    // its closing zero. With the 49 dots that makes the 64 bytes the trace shows.
    const std::string request_bytes = std::string("\x01\0\0\0\x03\0\0\0keeper\0", 15) + std::string(49, '.');
    // Raw strings keep the trace's backslashes as tyxemu writes them. Where the text itself holds
    // a parenthesis followed by a quote, the delimiter t is used, since a plain raw string would
    // end there.
    const line_case cases[] = {
        {"a buffer cut by the trace is cut, with the bytes it shows",
         "12 2 tyxinitd sys_write(3, \"" + request_shown + "\"..., 1684) = 1684",
         call_line(12, 2, "tyxinitd", "sys_write", {"3", "\"" + request_shown + "\"...", "1684"}, 1684, request_bytes,
                   true)},
        {"a whole buffer is not cut", R"(3 1 tyxinit sys_write(1, "ready\n", 6) = 6)",
         call_line(3, 1, "tyxinit", "sys_write", {"1", R"("ready\n")", "6"}, 6, "ready\n")},
        {"no arguments", "2 1 tyxinit sys_uptime() = 2", call_line(2, 1, "tyxinit", "sys_uptime", {}, 2)},
        {"a call that does not return, with a note", "9 1 tyxinit sys_exit() = ? (process 1 dies)",
         call_line(9, 1, "tyxinit", "sys_exit", {}, std::nullopt, "", false, "process 1 dies")},
        {"a fault's note", R"(4 5 p sys_write(1, "lost", 4) = -1 (fault p:write=-1))",
         call_line(4, 5, "p", "sys_write", {"1", R"("lost")", "4"}, -1, "lost", false, "fault p:write=-1")},
        {"a list, null, and the first quoted argument as the bytes",
         R"(5 3 sh sys_exec("/bin/sh", ["sh", "-c", "a, b) = 1"], null) = 0 (native))",
         call_line(5, 3, "sh", "sys_exec", {R"("/bin/sh")", R"(["sh", "-c", "a, b) = 1"])", "null"}, 0, "/bin/sh", false,
                   "native")},
        {"quotes hold what would end an argument or the call", R"t(1 1 p sys_write(1, "\", \") = 7 (x)", 12) = 12)t",
         call_line(1, 1, "p", "sys_write", {"1", R"t("\", \") = 7 (x)")t", "12"}, 12, R"t(", ") = 7 (x))t")},
        {"every escape", R"(1 1 p sys_read(3, "\n\r\t\"\\\x00\x7f\xc3\xa9", 9) = 9)",
         call_line(1, 1, "p", "sys_read", {"3", R"("\n\r\t\"\\\x00\x7f\xc3\xa9")", "9"}, 9,
                   std::string("\n\r\t\"\\\0\x7f\xc3\xa9", 9))},
        {"an address the trace could not read", "1 1 p sys_write(1, 0x10 (bad), 3) = -14",
         call_line(1, 1, "p", "sys_write", {"1", "0x10 (bad)", "3"}, -14)},
        {"what the call filled in", "3 1 tyxinit sys_wait(-1, [256], 0) = 2",
         call_line(3, 1, "tyxinit", "sys_wait", {"-1", "[256]", "0"}, 2)},
        {"an address as the result", "7 1 raster sys_mmap(0x0, 8192, 3, 1, 5, 0x0) = 0x7f12ab000",
         call_line(7, 1, "raster", "sys_mmap", {"0x0", "8192", "3", "1", "5", "0x0"}, 0x7f12ab000L)},
        {"an unknown call", "8 1 p sys_native_3() = -1 (no such call)",
         call_line(8, 1, "p", "sys_native_3", {}, -1, "", false, "no such call")},
        {"an event", R"(0 1 tyxinit -- exec "/sbin/tyxinit" (native))",
         event_line(0, 1, "tyxinit", R"(exec "/sbin/tyxinit" (native))")},
        {"an event that looks like a call", R"(6 3 p -- exec "sys_write(1, \"x\", 1) = 1" (native))",
         event_line(6, 3, "p", R"(exec "sys_write(1, \"x\", 1) = 1" (native))")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto line = parse_trace_line(c.text);
        // The checks below dereference line, so an unparsed case has to end the test here; the
        // cases after it are then not run.
        ASSERT_TRUE(line) << c.text;
        EXPECT_EQ(line->tick, c.expected.tick);
        EXPECT_EQ(line->pid, c.expected.pid);
        EXPECT_EQ(line->program, c.expected.program);
        EXPECT_EQ(line->call, c.expected.call);
        EXPECT_EQ(line->arguments, c.expected.arguments);
        EXPECT_EQ(line->bytes, c.expected.bytes);
        EXPECT_EQ(line->cut, c.expected.cut);
        EXPECT_EQ(line->result, c.expected.result);
        EXPECT_EQ(line->note, c.expected.note);
        EXPECT_EQ(line->event, c.expected.event);
        // Compared with the input itself, because expected leaves text unset.
        EXPECT_EQ(line->text, c.text);
    }
}

// Lines of every other shape are trace_format's to refuse (its own test
// has the table); the runner passes each refusal on.
TEST(ParseTraceLine, RefusesWhatIsNotATraceLine) {
    // In order: an empty line, a negative tick, an escape the trace does not use, and an event
    // with nothing after its dashes.
    const char* cases[] = {"", "-1 1 p sys_uptime() = 2", R"(1 1 p sys_write(1, "\q", 2) = 2)", "1 1 p -- "};
    for (const char* text : cases) EXPECT_FALSE(parse_trace_line(text)) << text;
}

// Of the four pieces, the second is dropped because it does not parse and the last because it has
// no newline. A bad line in the middle does not stop the reading: the line after it is still
// returned.
TEST(ParseTrace, ReadsTheCompleteLinesThatParse) {
    auto lines = parse_trace("1 1 p sys_uptime() = 1\nnot a line\n2 1 p sys_uptime() = 2\n3 1 p sys_upt");
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0].result, 1);
    EXPECT_EQ(lines[1].result, 2);
}

// Every line that tyxemu writes in a boot of the real system parses, and
// the parts are what the machine did.
TEST(ParseTrace, ReadsEveryLineOfARealBoot) {
    // Declared before the machine, so it is destroyed after it: the machine is stopped before its
    // root directory is removed.
    test_root root;
    root.add_program("/sbin/tyxinit", "tyxinit");
    root.add_program("/bin/tyxinitd", "tyxinitd");
    root.add_program("/bin/echo_args", "echo_args");
    // The added "!" makes the argument 65 bytes, one more than the trace shows, so the exec line
    // must show it cut while the console still shows it whole.
    root.add_file("/etc/tyxinit/echo.job",
                  "Label=echo\nProgram=/bin/echo_args\nArgs=echo_args " + SHOWN_64 + "!\nRunAtLoad=yes\n");
    // With default options no program is named, so this boots /sbin/tyxinit, with the trace on.
    machine m(root);
    // The argument is one write, but its line's end is another: the
    // supervisor's own lines may come between them on the console.
    ASSERT_TRUE(m.wait_for_console("  " + SHOWN_64 + "!")) << m.console();
    // Read from the trace rather than the console, where another process's output could split this
    // message. The bare name converts to a writer that matches any pid.
    ASSERT_TRUE(m.wait_for_output("tyxinitd", "tyxinitd: ready\n")) << m.console();
    // The machine must have ended before the two reads below. If it were still running, the second
    // read could hold lines the first did not, and the sizes would differ.
    m.stop();
    auto texts = m.trace_lines();
    auto lines = m.parsed_trace();
    // Parsing each line singly names the ones that fail; the size check after it would only tell
    // that some are missing.
    for (const auto& text : texts) EXPECT_TRUE(parse_trace_line(text)) << text;
    // Has to stop the test on a mismatch, since the loop below uses one index for both vectors.
    ASSERT_EQ(lines.size(), texts.size());
    for (std::size_t i = 0; i < lines.size(); i++) EXPECT_EQ(lines[i].text, texts[i]);

    // The checks in the loop run only on matching lines. Without these flags, a trace with no such
    // line would pass unchecked.
    bool exec_seen = false, request_seen = false;
    for (const auto& line : lines) {
        if (line.call == "sys_exec" && line.program == "echo_args") {
            exec_seen = true;
            EXPECT_EQ(line.bytes, "/bin/echo_args");
            // The dots stand after the closing quote but inside the list's bracket: the cut
            // belongs to that one string, and the list still ends properly. at() throws if the
            // argument is missing, which fails the test instead of reading past the end.
            EXPECT_EQ(line.arguments.at(1), "[\"echo_args\", \"" + SHOWN_64 + "\"...]") << "a string is cut too";
        }
        // The supervisor's spawn request is longer than the trace shows.
        if (line.call == "sys_write" && line.program == "tyxinitd" && line.arguments.at(0) == "3" &&
            line.result == 1684) {
            request_seen = true;
            EXPECT_TRUE(line.cut);
            EXPECT_EQ(line.bytes.size(), 64u);
            // Skips 4 bytes of kind and 4 of number. Building from c_str() ends the string at the
            // zero after the label, so the rest of the request is not compared.
            EXPECT_EQ(std::string(line.bytes.c_str() + 8), "echo") << "the label, after the kind and number";
        }
    }
    EXPECT_TRUE(exec_seen) << m.trace();
    EXPECT_TRUE(request_seen) << m.trace();
}

// ---- what one writer wrote ----

struct output_case {
    const char* name;
    std::vector<std::string> trace;  // lines, each ended by "\n" here
    // Cases give either a name with a pid, or just "p", which converts to a writer with ANY_PID.
    writer who;
    std::string expected;
};

// The call's result, not its length argument, decides how many bytes count. "echo" with result 2
// gives "ec", and a result of -1 or ? gives nothing. A 64-byte view of a 100-byte write gives
// those 64 and TRACE_CUT if the result is 100, but just the first 10, with no mark, if it is 10.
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
        // The newline completes each line, the last included; without it the last write would be
        // left out of the output.
        for (const auto& line : c.trace) trace += line + "\n";
        EXPECT_EQ(output_in_trace(trace, c.who), c.expected);
    }
}

TEST(OutputInTrace, ALineStillBeingWrittenIsNotReadYet) {
    // The second line is already well formed, so the missing newline is the sole reason to leave
    // it out. Its result could still be growing: "= 4" may be the start of "= 40".
    std::string trace = "1 1 p sys_write(1, \"whole\", 5) = 5\n1 1 p sys_write(1, \"part\", 4) = 4";
    EXPECT_EQ(output_in_trace(trace, "p"), "whole");
    EXPECT_EQ(output_in_trace(trace + "\n", "p"), "wholepart");
}

TEST(OutputInTrace, NoTextIsFoundAcrossACut) {
    // 66 bytes were written and 64 are shown, so two are unknown. A search for the 64 succeeds,
    // while a search for 65 fails even though the program did write that many.
    std::string trace = "1 1 p sys_write(1, \"" + SHOWN_64 + "\"..., 66) = 66\n";
    std::string output = output_in_trace(trace, "p");
    EXPECT_NE(output.find(SHOWN_64), std::string::npos) << "the bytes shown are output";
    EXPECT_EQ(output.find(SHOWN_64 + "e"), std::string::npos) << "no byte is made up after the cut";
}

// One program alone on the console: its output read from the trace is the
// console's text, whatever bytes it wrote, up to where the trace cuts a
// long write.
TEST(OutputOf, IsWhatTheConsoleShowsOfAProgramAlone) {
    test_root root;
    root.add_program("/bin/echo_args", "echo_args");
    // Holds what the trace must escape (tab, quotes, backslash, control and non-ASCII bytes) and
    // ends in text that looks like the end of a call. At 41 bytes it is below the trace's limit,
    // so it comes back whole.
    const std::string odd = "tab\there \"quoted\" back\\slash \x01\x1b\x7f \xc3\xa9 ) = 3";
    // Brings the last argument to 94 bytes, 30 past what the trace shows.
    const std::string tail = std::string(30, 'z');
    machine_options opts;
    opts.program = {"/bin/echo_args", odd, SHOWN_64 + tail};
    machine m(root, opts);
    // Checks that an exit status came in time, not that it is zero. After it the logs no longer
    // grow, so console and trace can be compared.
    ASSERT_TRUE(m.wait_exit()) << m.output();
    std::string console = m.console();
    std::string cut_at = SHOWN_64 + tail + "\n";
    ASSERT_NE(console.find(cut_at), std::string::npos) << console;
    std::string expected = console;
    // The long argument is the one place where the two may differ: its last 30 bytes become
    // TRACE_CUT. The newline stays, because it is a write of its own and the trace shows it.
    expected.replace(console.find(cut_at), cut_at.size(), SHOWN_64 + TRACE_CUT + "\n");
    EXPECT_EQ(m.output_of("echo_args"), expected) << m.trace();
    EXPECT_EQ(m.output_of({"echo_args", 1}), expected);
    // The program ran as pid 1, so the same name with another pid must match nothing.
    EXPECT_EQ(m.output_of({"echo_args", 2}), "");
    // A zero deadline suffices because the machine has ended: the text must be there at the first
    // look.
    EXPECT_TRUE(m.wait_for_output("echo_args", "  " + odd + "\n", std::chrono::milliseconds(0)));
    EXPECT_TRUE(m.wait_for_output_count("echo_args", "  ", 3, std::chrono::milliseconds(0)));
    // Found 3 times but not 4 means exactly three: one two-space indent for each of the three
    // words in opts.program. The odd argument has just single spaces, so it adds none.
    EXPECT_FALSE(m.wait_for_output_count("echo_args", "  ", 4, std::chrono::milliseconds(0)));
}

}  // namespace
