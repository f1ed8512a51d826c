// termcheck stands alone: it reads no terminfo file, whatever the
// environment points at, and it is a static executable with no interpreter.

#include "lines_of.h"
#include "probe_runner.h"
#include "temp_folder.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

namespace {

using test_support::lines_of;
using probe::Outcome;
using probe::Launch;

bool runnable(const std::string &path)
{
    return access(path.c_str(), X_OK) == 0;
}

// Entries that answer differently from the compiled-in ones: a linux
// without cup and with other colours, and a vt220 that has no fallback.
const char *const DECOY_SOURCE =
    "linux|decoy linux console,\n"
    "\tcols#132, lines#60, colors#99,\n"
    "\tbold=\\E[5m, sgr0=\\E[0m, cud1=^J,\n"
    "vt220|decoy vt220,\n"
    "\tcols#80, lines#24, colors#8, cup=\\E[%i%p1%d;%p2%dH,\n"
    "\tbold=\\E[1m, sgr0=\\E[m,\n";

TEST(TermcheckIsolation, NoTerminfoFileIsRead)
{
    if (std::string why = probe::no_pseudo_terminal(); !why.empty()) GTEST_SKIP() << why;
    ASSERT_TRUE(runnable(STRACE_PATH)) << "strace is needed (Debian package strace)";
    ASSERT_TRUE(runnable(TIC_PATH)) << "tic is needed (Debian package ncurses-bin)";
    ASSERT_TRUE(runnable(INFOCMP_PATH)) << "infocmp is needed (Debian package ncurses-bin)";

    test_support::temp_folder home("termcheck-test");
    const std::string source = home.path() + "/decoy.src";
    probe::write_file(source, DECOY_SOURCE);
    // $TERMINFO, $TERMINFO_DIRS and ~/.terminfo all get a compiled tree.
    for (const std::string &tree : {home.path() + "/terminfo", home.path() + "/.terminfo"}) {
        Outcome tic = probe::run_captured({TIC_PATH, "-x", "-o", tree, source}, {"LC_ALL=C"});
        ASSERT_EQ(tic.exit_status, 0) << tic.file;
        // The tree is real and would change the answers if it were read.
        Outcome shown = probe::run_captured({INFOCMP_PATH, "-1", "-A", tree, "linux"}, {"LC_ALL=C"});
        ASSERT_EQ(shown.exit_status, 0) << shown.file;
        EXPECT_NE(shown.file.find("decoy linux console"), std::string::npos) << shown.file;
        EXPECT_EQ(shown.file.find("cup="), std::string::npos) << shown.file;
    }

    const struct {
        const char *term;
        // Lines of the report that only the compiled-in entries give.
        std::vector<std::string> expected_lines;
        int status;
    } cases[] = {
        {"linux",
         {"             Linux console", "  cup      absolute cursor move   ok (16 bytes)",
          "  colors   8", "PASS"},
         0},
        {"vt220", {"setupterm failed (err=0) -- no compiled-in fallback for \"vt220\""}, 1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.term);
        const std::string log = home.path() + "/strace-" + c.term + ".log";
        Launch launch;
        launch.argv = {STRACE_PATH, "-f", "-qq", "-e", "trace=%file", "-o", log, TERMCHECK_PATH};
        launch.env = {std::string("TERM=") + c.term, "HOME=" + home.path(),
                     "TERMINFO=" + home.path() + "/terminfo",
                     "TERMINFO_DIRS=" + home.path() + "/terminfo:" + home.path() + "/.terminfo"};
        Outcome outcome = probe::run_on_terminal(launch);
        ASSERT_FALSE(outcome.timed_out);
        EXPECT_EQ(outcome.exit_status, c.status) << outcome.terminal;

        const std::string trace = probe::read_file(log);
        // The trace really covers termcheck: its own exec is in it.
        EXPECT_NE(trace.find(std::string("execve(\"") + TERMCHECK_PATH + "\""), std::string::npos)
            << trace;
        for (const auto &line : lines_of(trace)) {
            if (line.find("execve(") != std::string::npos) continue;  // its argv, not a lookup
            EXPECT_EQ(line.find("terminfo"), std::string::npos) << line;
        }

        const auto report = lines_of(outcome.terminal);
        for (const auto &want : c.expected_lines) {
            EXPECT_NE(std::find(report.begin(), report.end(), want), report.end())
                << "missing line: " << want << "\n"
                << outcome.terminal;
        }
    }
}

TEST(TermcheckIsolation, StaticExecutableWithoutInterpreter)
{
    ASSERT_TRUE(runnable(READELF_PATH)) << "readelf is needed (Debian package binutils)";
    ASSERT_TRUE(runnable(FILE_PATH)) << "file is needed (Debian package file)";

    Outcome headers = probe::run_captured({READELF_PATH, "-lW", TERMCHECK_PATH}, {"LC_ALL=C"});
    ASSERT_EQ(headers.exit_status, 0) << headers.file;
    EXPECT_NE(headers.file.find("LOAD"), std::string::npos) << headers.file;
    EXPECT_EQ(headers.file.find("INTERP"), std::string::npos) << headers.file;
    EXPECT_EQ(headers.file.find("DYNAMIC"), std::string::npos) << headers.file;

    Outcome dynamic = probe::run_captured({READELF_PATH, "-d", TERMCHECK_PATH}, {"LC_ALL=C"});
    ASSERT_EQ(dynamic.exit_status, 0) << dynamic.file;
    EXPECT_NE(dynamic.file.find("There is no dynamic section in this file."), std::string::npos)
        << dynamic.file;

    Outcome kind = probe::run_captured({FILE_PATH, "-b", TERMCHECK_PATH}, {"LC_ALL=C"});
    ASSERT_EQ(kind.exit_status, 0) << kind.file;
    EXPECT_NE(kind.file.find("ELF 64-bit LSB executable, x86-64"), std::string::npos) << kind.file;
    EXPECT_NE(kind.file.find("statically linked"), std::string::npos) << kind.file;
}

}  // namespace
