// termcheck's report, run on a pseudo-terminal of a known size with a
// controlled environment: nothing of the host's TERM or terminfo is used.

#include "lines_of.h"
#include "probe_runner.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <optional>
#include <string>
#include <vector>

namespace {

// Every report is read off a pseudo-terminal.
class TermcheckReport : public testing::Test {
protected:
    // A skip raised in SetUp keeps the test body from running, so each test here can open its
    // terminal without checking again.
    void SetUp() override
    {
        if (std::string why = probe::no_pseudo_terminal(); !why.empty()) GTEST_SKIP() << why;
    }
};

using test_support::lines_of;
using probe::Outcome;
using probe::Launch;

const std::string FIRST_LINE = "ncurses ncurses 6.4.20221231 on TyxOS";
const std::string BOLD_TEXT = "this should be bold";
// Matches Launch's default size {40, 100, 800, 600}. winsize holds rows before columns, the report
// prints columns first, so 40, 100 reads "100 cols x 40 rows".
const std::string WINDOW_LINE = "TIOCGWINSZ   100 cols x 40 rows (800x600 px)";
const std::string SETUP_OK_LINE = "setupterm    ok, from compiled-in fallback (no terminfo files)";

// One line of the capability or key section; missing capabilities are matched by name, and the
// description is part of the expected text.
struct Probe {
    const char *name;
    const char *description;
    bool is_key;
};

// The order is the report's own, since CompiledInEntries compares line by line. kcuu1 has to stay
// the first key, because the key heading is inserted just before it.
const Probe PROBES[] = {
    {"cup", "absolute cursor move", false},   {"cuu1", "cursor up", false},
    {"cud1", "cursor down", false},           {"cub1", "cursor left", false},
    {"cuf1", "cursor right", false},          {"el", "erase to end of line", false},
    {"ed", "erase to end of screen", false},  {"clear", "clear screen", false},
    {"bold", "bold", false},                  {"sgr0", "reset attributes", false},
    {"setaf", "set foreground colour", false}, {"kcuu1", "up arrow", true},
    {"kcud1", "down arrow", true},            {"kcub1", "left arrow", true},
    {"kcuf1", "right arrow", true},           {"khome", "home", true},
    {"kend", "end", true},                    {"kdch1", "delete", true},
};

// Pads the name to 8 and the description to 22 columns: "cup" gets five spaces and a separator,
// while "erase to end of screen" fills its 22 exactly. The verdict is appended straight after the
// final space.
std::string cap_prefix(const Probe &p)
{
    char line[128];
    std::snprintf(line, sizeof line, "  %-8s %-22s ", p.name, p.description);
    return line;
}

// nullopt leaves TERM out of the environment altogether, which differs from an empty string: unset
// falls back to linux, while "TERM=" is a failed lookup.
Launch on_terminal(std::optional<std::string> term, std::vector<std::string> env = {})
{
    Launch launch;
    launch.argv = {TERMCHECK_PATH};
    if (term) env.push_back("TERM=" + *term);
    launch.env = env;
    return launch;
}

// Uses EXPECT because gtest's ASSERT macros need a void function. A timeout is therefore recorded
// here while the caller goes on to compare what was read.
Outcome run(const Launch &launch)
{
    Outcome outcome = probe::run_on_terminal(launch);
    EXPECT_FALSE(outcome.timed_out);
    return outcome;
}

// The line after "  NAME" in the numbers section, or "" when absent.
std::string number_line(const std::string &report, const std::string &name)
{
    for (const auto &line : lines_of(report)) {
        // rfind with position 0 is a prefix test, and the space after the name keeps a longer name
        // with the same beginning from matching.
        if (line.rfind("  " + name + " ", 0) == 0) return line;
    }
    return "";
}

// A negative value is printed as it is: colors with -1 gives "  colors   -1", the form expected of
// entries that have no colours.
std::string number_expect(const char *name, int value)
{
    char line[64];
    std::snprintf(line, sizeof line, "  %-8s %d", name, value);
    return line;
}

std::string linux_report(const std::string &term_line)
{
    return FIRST_LINE + "\n\n" + WINDOW_LINE + "\n" + term_line + "\n" + R"(setupterm    ok, from compiled-in fallback (no terminfo files)
             Linux console

capabilities a line editor needs:
  cup      absolute cursor move   ok (16 bytes)
  cuu1     cursor up              ok (3 bytes)
  cud1     cursor down            ok (1 bytes)
  cub1     cursor left            ok (1 bytes)
  cuf1     cursor right           ok (3 bytes)
  el       erase to end of line   ok (3 bytes)
  ed       erase to end of screen ok (3 bytes)
  clear    clear screen           ok (6 bytes)
  bold     bold                   ok (4 bytes)
  sgr0     reset attributes       ok (4 bytes)
  setaf    set foreground colour  ok (9 bytes)

keys ZLE binds:
  kcuu1    up arrow               ok (3 bytes)
  kcud1    down arrow             ok (3 bytes)
  kcub1    left arrow             ok (3 bytes)
  kcuf1    right arrow            ok (3 bytes)
  khome    home                   ok (4 bytes)
  kend     end                    ok (4 bytes)
  kdch1    delete                 ok (4 bytes)

numbers:
  colors   8
  cols     100
  lines    40

output test: )" "\x1b[1m" + BOLD_TEXT + "\x1b[m\x0f" "\n\nPASS\n";
}

// The linux entry, whole report: by name, with TERM unset, and with
// arguments that must be ignored.
TEST_F(TermcheckReport, LinuxReportIsExact)
{
    struct Case {
        const char *label;
        std::optional<std::string> term;
        std::vector<std::string> extra_args;
        std::string term_line;
    };
    // Had "dumb" been taken as a terminal name, the report would show MISSING lines and FAIL, so
    // the third case would not match.
    const Case cases[] = {
        {"TERM=linux", "linux", {}, "TERM         linux"},
        {"TERM unset", std::nullopt, {}, "TERM         unset -- falling back to \"linux\""},
        {"arguments ignored", "linux", {"dumb", "--help"}, "TERM         linux"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.label);
        Launch launch = on_terminal(c.term);
        launch.argv.insert(launch.argv.end(), c.extra_args.begin(), c.extra_args.end());
        Outcome outcome = run(launch);
        EXPECT_EQ(outcome.terminal, linux_report(c.term_line));
        EXPECT_EQ(outcome.exit_status, 0);
    }
}

// Every compiled-in entry: the whole shape of the report, which probes are
// MISSING, colours, the output test's bytes, the verdict and the status.
TEST_F(TermcheckReport, CompiledInEntries)
{
    // One entry's expectations. An empty term means TERM is unset, and missing uses the names of
    // PROBES.
    struct Case {
        std::optional<std::string> term;
        const char *long_name;
        std::vector<std::string> missing;
        int colors;
        // Bytes between "output test: " and the blank line; empty when the
        // test is skipped.
        std::string output_test;
        const char *verdict;
        int status;
    };
    // 17 of the 18 probes; cud1 is the one that dumb has. A name not spelled as in PROBES would
    // match nothing and leave "ok" expected for that probe.
    const std::vector<std::string> all_but_cud1 = {
        "cup",   "cuu1",  "cub1",  "cuf1",  "el",    "ed",   "clear", "bold",  "sgr0",
        "setaf", "kcuu1", "kcud1", "kcub1", "kcuf1", "khome", "kend", "kdch1"};
    const std::vector<std::string> vt1xx_missing = {"setaf", "khome", "kend", "kdch1"};
    // These differ after the text, where each entry's own sgr0 is written: ESC [ m and 0x0f here,
    // ESC ( B ESC [ m for xterm.
    const std::string linux_bold = "\x1b[1m" + BOLD_TEXT + "\x1b[m\x0f";
    const std::string xterm_bold = "\x1b[1m" + BOLD_TEXT + "\x1b(B\x1b[m";
    // The rows with missing probes are the ones that end in FAIL and status 1. A colour count of
    // -1 goes with a missing setaf.
    const Case cases[] = {
        {"linux", "Linux console", {}, 8, linux_bold, "PASS", 0},
        {std::nullopt, "Linux console", {}, 8, linux_bold, "PASS", 0},
        {"xterm", "xterm terminal emulator (X Window System)", {}, 8, xterm_bold, "PASS", 0},
        {"xterm-256color", "xterm with 256 colors", {}, 256, xterm_bold, "PASS", 0},
        {"screen", "VT 100/ANSI X3.64 virtual terminal", {}, 8, linux_bold, "PASS", 0},
        // The vt100 strings carry delay marks, which putp must not write.
        {"vt100", "DEC VT100 (w/advanced video)", vt1xx_missing, -1, linux_bold, "FAIL", 1},
        {"vt102", "DEC VT102", vt1xx_missing, -1, linux_bold, "FAIL", 1},
        {"dumb", "80-column dumb tty", all_but_cud1, -1, "", "FAIL", 1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.term.value_or("(TERM unset)"));
        Outcome outcome = run(on_terminal(c.term));
        EXPECT_EQ(outcome.exit_status, c.status);

        // The long name is indented by 13 columns, the width of "setupterm" and its four spaces,
        // so it lines up under the text above it.
        std::vector<std::string> expected = {
            FIRST_LINE,
            "",
            WINDOW_LINE,
            c.term ? "TERM         " + *c.term : "TERM         unset -- falling back to \"linux\"",
            SETUP_OK_LINE,
            std::string("             ") + c.long_name,
            "",
            "capabilities a line editor needs:",
        };
        for (const auto &p : PROBES) {
            if (p.is_key && p.name == std::string("kcuu1")) {
                expected.push_back("");
                expected.push_back("keys ZLE binds:");
            }
            bool missing = false;
            for (const auto &m : c.missing) missing = missing || m == p.name;
            // "#" stands for a positive byte count.
            expected.push_back(cap_prefix(p) + (missing ? "MISSING" : "ok (# bytes)"));
        }
        // The closing nine lines bring the total to 37: 8 at the top, 18 probes, a blank line and
        // a heading before the keys, and these. For dumb the output line is expected to end right
        // after "output test: ".
        for (const auto &line :
             {std::string(""), std::string("numbers:"), number_expect("colors", c.colors),
              number_expect("cols", 100), number_expect("lines", 40), std::string(""),
              "output test: " + c.output_test, std::string(""), std::string(c.verdict)}) {
            expected.push_back(line);
        }

        const std::string &report = outcome.terminal;
        ASSERT_FALSE(report.empty());
        EXPECT_EQ(report.back(), '\n');
        const auto actual = lines_of(report);
        // Has to stop the test on a mismatch, because the loop below indexes actual by expected's
        // length.
        ASSERT_EQ(actual.size(), expected.size()) << report;
        for (size_t i = 0; i < expected.size(); ++i) {
            const std::string &want = expected[i];
            const auto hash = want.find("ok (# bytes)");
            if (hash == std::string::npos) {
                EXPECT_EQ(actual[i], want) << "line " << i;
                continue;
            }
            // Splits a line around its number. For "ok (16 bytes)" the head ends at the
            // parenthesis, the last 7 characters are " bytes)", and "16" is left as the count.
            const std::string head = want.substr(0, hash) + "ok (";
            const std::string &got = actual[i];
            ASSERT_EQ(got.rfind(head, 0), 0u) << "line " << i << ": " << got;
            // Leaves room for at least one digit and keeps the unsigned subtractions below from
            // wrapping.
            ASSERT_GT(got.size(), head.size() + 7);
            ASSERT_EQ(got.substr(got.size() - 7), " bytes)") << got;
            const std::string count = got.substr(head.size(), got.size() - head.size() - 7);
            EXPECT_EQ(count.find_first_not_of("0123456789"), std::string::npos) << got;
            EXPECT_GT(std::stoi(count), 0) << got;
        }
    }
}

// The count is of the stored string, delay marks included.
TEST_F(TermcheckReport, CupByteCountIsOfTheStoredString)
{
    // The two strings differ by 4 bytes, the length of a delay mark such as $<5>. Counting what
    // putp writes would leave the mark out.
    const struct {
        const char *term;
        const char *line;
    } cases[] = {
        {"linux", "  cup      absolute cursor move   ok (16 bytes)"},
        {"vt100", "  cup      absolute cursor move   ok (20 bytes)"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.term);
        const auto lines = lines_of(run(on_terminal(c.term)).terminal);
        ASSERT_GT(lines.size(), 8u);
        // Index 8 is the first probe: the title, a blank, the window, TERM, setupterm, the long
        // name, a blank and the heading come before it.
        EXPECT_EQ(lines[8], c.line);
    }
}

// Names without a compiled-in entry stop the report after the failure line.
TEST_F(TermcheckReport, UnknownTerminalStopsTheReport)
{
    // 512 and 513 characters sit on either side of a length limit: up to it the name is looked up
    // and err is 0, past it err is -1.
    const struct {
        const char *label;
        std::string term;
        int err;
    } cases[] = {
        {"vt220", "vt220", 0},
        {"empty", "", 0},
        {"512 characters", std::string(512, 'x'), 0},
        {"513 characters", std::string(513, 'x'), -1},
        {"600 characters", std::string(600, 'v'), -1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.label);
        Outcome outcome = run(on_terminal(c.term));
        // The name is expected in full in both places, even at 600 characters, so a shortened copy
        // fails the comparison. Matching the whole output also proves that no capability section
        // follows.
        const std::string expected = FIRST_LINE + "\n\n" + WINDOW_LINE + "\nTERM         " + c.term +
                                     "\n\nsetupterm failed (err=" + std::to_string(c.err) +
                                     ") -- no compiled-in fallback for \"" + c.term + "\"\n";
        EXPECT_EQ(outcome.terminal, expected);
        EXPECT_EQ(outcome.exit_status, 1);
    }
}

// cols and lines: the window size, replaced by positive LINES and COLUMNS,
// else the entry's own, else 80 x 24.
TEST_F(TermcheckReport, ScreenSizeNumbers)
{
    // Sizes are rows, columns, width and height in pixels, so {51, 163, 1, 65535} reads "163 cols
    // x 51 rows (1x65535 px)"; 65535 is the largest value a field holds. Each dimension is settled
    // by itself: LINES=50 on a zero window gives 50 lines but 80 columns.
    const struct {
        const char *label;
        std::vector<std::string> env;
        winsize size;
        const char *window_line;
        int cols;
        int lines;
    } cases[] = {
        {"LINES=50", {"LINES=50"}, {40, 100, 800, 600}, WINDOW_LINE.c_str(), 100, 50},
        {"COLUMNS=132", {"COLUMNS=132"}, {40, 100, 800, 600}, WINDOW_LINE.c_str(), 132, 40},
        {"LINES=0 is not positive", {"LINES=0"}, {40, 100, 800, 600}, WINDOW_LINE.c_str(), 100, 40},
        {"LINES=50 on a zero window", {"LINES=50"}, {0, 0, 0, 0},
         "TIOCGWINSZ   0 cols x 0 rows (0x0 px)", 80, 50},
        {"zero window", {}, {0, 0, 0, 0}, "TIOCGWINSZ   0 cols x 0 rows (0x0 px)", 80, 24},
        {"odd window", {}, {51, 163, 1, 65535}, "TIOCGWINSZ   163 cols x 51 rows (1x65535 px)", 163, 51},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.label);
        Launch launch = on_terminal("linux", c.env);
        launch.size = c.size;
        Outcome outcome = run(launch);
        const auto lines = lines_of(outcome.terminal);
        ASSERT_GT(lines.size(), 2u);
        // The window line shows the raw query result, so LINES and COLUMNS must leave it unchanged
        // even where they replace the numbers further down.
        EXPECT_EQ(lines[2], c.window_line);
        EXPECT_EQ(number_line(outcome.terminal, "cols"), number_expect("cols", c.cols));
        EXPECT_EQ(number_line(outcome.terminal, "lines"), number_expect("lines", c.lines));
        // A zero window is no failure: the query itself succeeded.
        EXPECT_EQ(lines.back(), "PASS");
        EXPECT_EQ(outcome.exit_status, 0);
    }
}

// Standard output into a file: the window-size query fails and is counted,
// and the size comes from stderr's terminal, or is 80 x 24 without one.
TEST_F(TermcheckReport, StdoutRedirectedToAFile)
{
    const struct {
        const char *label;
        bool stderr_on_terminal;
        int cols;
        int lines;
    } cases[] = {
        {"no terminal at all", false, 80, 24},
        {"stderr on the terminal", true, 100, 40},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.label);
        Launch launch = on_terminal("linux");
        launch.stdout_on_terminal = false;
        // stdin follows stderr so that the first case has no descriptor on the terminal.
        // run_on_terminal then also leaves the child without a controlling terminal.
        launch.stdin_on_terminal = c.stderr_on_terminal;
        launch.stderr_on_terminal = c.stderr_on_terminal;
        Outcome outcome = run(launch);
        const std::string &report = outcome.file;
        const auto lines = lines_of(report);
        ASSERT_GT(lines.size(), 4u);
        EXPECT_EQ(lines[0], FIRST_LINE);
        EXPECT_EQ(lines[2], "TIOCGWINSZ   FAILED");
        EXPECT_EQ(lines[3], "TERM         linux");
        EXPECT_EQ(lines[4], SETUP_OK_LINE);
        // With no probe missing, the FAIL below can be put down to the failed window query.
        EXPECT_EQ(report.find("MISSING"), std::string::npos) << report;
        EXPECT_EQ(number_line(report, "cols"), number_expect("cols", c.cols));
        EXPECT_EQ(number_line(report, "lines"), number_expect("lines", c.lines));
        // The leading newline ties the match to the start of a line, and the escape bytes show
        // that the output test still runs when stdout is a file.
        EXPECT_NE(report.find("\noutput test: \x1b[1m" + BOLD_TEXT + "\x1b[m\x0f\n\nFAIL\n"),
                  std::string::npos)
            << report;
        EXPECT_EQ(lines.back(), "FAIL");
        EXPECT_EQ(outcome.exit_status, 1);
        // In the second case stderr is on the terminal, so this also checks that nothing is
        // written to stderr.
        EXPECT_EQ(outcome.terminal, "");
    }
}

// The terminal is descriptor 1: with only stdout on it, the report is the
// same as with every descriptor there.
TEST_F(TermcheckReport, OnlyStdoutOnTheTerminal)
{
    Launch launch = on_terminal("linux");
    launch.stdin_on_terminal = false;
    launch.stderr_on_terminal = false;
    Outcome outcome = run(launch);
    EXPECT_EQ(outcome.terminal, linux_report("TERM         linux"));
    // stdout is on the terminal here, so the file could hold just stderr's text; empty means there
    // was none.
    EXPECT_EQ(outcome.file, "");
    EXPECT_EQ(outcome.exit_status, 0);
}

}  // namespace
