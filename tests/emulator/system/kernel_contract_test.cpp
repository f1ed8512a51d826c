// The kernel's contract as tyxemu keeps it, seen from native programs: the
// registers across every call, a child's end waking its parent's poll at
// once, /proc/tyxinit written by process 1 alone, and process 1
// reincarnated whenever it dies, even before its first native call.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>

#include <iterator>
#include <map>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "host/unique_fd.h"
#include "lines_of.h"
#include "temp_folder.h"
#include "tyxemu_runner.h"

namespace {

using test_support::lines_of;
using tyxemu_test::machine;
using tyxemu_test::machine_options;
using tyxemu_test::test_root;
using namespace std::chrono_literals;

constexpr int DEFAULT_TICK_US = 10000;

// ---- registers ----

// One "emu_regs: NAME = RESULT kept|changed REG..." line.
struct register_report {
    std::string result;  // decimal, or "address" for a mapping
    std::string verdict; // "kept", or "changed" and the registers
};

std::map<std::string, register_report> register_reports(const std::string& console) {
    static const std::regex shape(R"(^emu_regs: (.+) = (\S+) (kept|changed.*)$)");
    std::map<std::string, register_report> out;
    std::smatch found;
    for (const auto& line : lines_of(console))
        if (std::regex_match(line, found, shape)) out[found[1]] = {found[2], found[3]};
    return out;
}

test_root& add_register_root(test_root& root) {
    root.add_program("/bin/emu_regs", "emu_regs");
    root.add_file("/etc/file", "abc\n");
    root.add_file("/etc/plain", "not a program\n");
    return root;
}

std::string run_register_fixture(test_root& root, std::vector<std::string> extra_args = {}, bool trace = true) {
    machine_options opts;
    opts.program = {"/bin/emu_regs"};
    opts.extra_args = std::move(extra_args);
    opts.trace = trace;
    machine m(root, opts);
    auto status = m.wait_exit();
    EXPECT_TRUE(status) << m.console();
    if (status) {
        EXPECT_EQ(*status, 0) << m.output();
    }
    EXPECT_NE(m.console().find("emu_regs: done\n"), std::string::npos) << m.console();
    return m.console();
}

enum class outcome { succeeds, fails, either };

struct register_case {
    const char* name;
    outcome expected;
};

// Every native call the fixture makes, with what it should come to.
const register_case REGISTER_CASES[] = {
    {"uptime", outcome::succeeds},
    {"open plain", outcome::succeeds},
    {"open missing", outcome::fails},
    {"open console", outcome::succeeds},
    {"open null", outcome::succeeds},
    {"open framebuffer", outcome::succeeds},
    {"open state file to read", outcome::succeeds},
    {"open state file to write", outcome::succeeds},
    {"write state file", outcome::succeeds},
    {"mkdir", outcome::succeeds},
    {"mknod", outcome::succeeds},
    {"open console node", outcome::succeeds},
    {"mount", outcome::either},
    {"read", outcome::succeeds},
    {"write", outcome::succeeds},
    {"dup", outcome::succeeds},
    {"dup2", outcome::succeeds},
    {"close", outcome::succeeds},
    {"getdents", outcome::succeeds},
    {"ioctl TIOCSCTTY", outcome::either},
    {"ioctl unknown request", outcome::fails},
    {"ioctl framebuffer", outcome::succeeds},
    {"mmap framebuffer", outcome::succeeds},
    {"write framebuffer", outcome::succeeds},
    {"mmap plain", outcome::succeeds},
    {"socketpair", outcome::succeeds},
    {"poll ready", outcome::succeeds},
    {"poll timeout", outcome::succeeds},
    {"attr set", outcome::succeeds},
    {"attr get", outcome::succeeds},
    {"index create", outcome::succeeds},
    {"index find", outcome::succeeds},
    {"attr remove", outcome::succeeds},
    {"fork parent", outcome::succeeds},
    {"fork child", outcome::succeeds},
    {"setsid in the child", outcome::succeeds},
    {"open state file to write in the child", outcome::fails},
    {"open state file to read and write in the child", outcome::fails},
    {"open state file to read in the child", outcome::succeeds},
    {"wait", outcome::succeeds},
    {"wait with nothing to reap", outcome::fails},
    {"setsid", outcome::either},
    {"sleep", outcome::succeeds},
    {"kill", outcome::succeeds},
    {"kill a missing pid", outcome::fails},
    {"poll while a child ends", outcome::succeeds},
    {"sleep while a child ends", outcome::succeeds},
    {"exec missing", outcome::fails},
    {"exec not executable", outcome::fails},
    {"unknown number", outcome::fails},
    {"placeholder", outcome::fails},
};

// A call made with the syscall instruction inline, as another compiler's
// stubs would, comes back with every register but rax, rcx and r11 as it
// went in, with either way of stopping native calls, and untraced, where
// a call that dispatch stops is made without a stop at its end.
TEST(Registers, OnlyRaxRcxAndR11ChangeAcrossEveryNativeCall) {
    struct mode {
        const char* name;
        std::vector<std::string> args;
        bool trace;
    };
    for (const auto& m : {mode{"traced", {}, true}, mode{"--seccomp", {"--seccomp"}, true}, mode{"untraced", {}, false}}) {
        SCOPED_TRACE(m.name);
        test_root root;
        std::string console = run_register_fixture(add_register_root(root), m.args, m.trace);
        auto reports = register_reports(console);
        for (const auto& c : REGISTER_CASES) {
            SCOPED_TRACE(c.name);
            auto found = reports.find(c.name);
            ASSERT_NE(found, reports.end()) << console;
            EXPECT_EQ(found->second.verdict, "kept");
            bool failed = found->second.result.front() == '-';
            if (c.expected != outcome::either) {
                EXPECT_EQ(failed, c.expected == outcome::fails) << found->second.result;
            }
        }
        EXPECT_EQ(reports.size(), std::size(REGISTER_CASES)) << "a call the table does not name:\n" << console;
    }
}

// ---- a child's end and the calls that wait ----

int ticks_reported(const std::string& console, const std::string& pattern) {
    std::smatch found;
    if (!std::regex_search(console, found, std::regex(pattern))) return -1;
    return std::stoi(found[1]);
}

TEST(ChildEnd, CutsAPendingPollShortButNotASleep) {
    test_root root;
    machine_options opts;
    opts.program = {"/bin/emu_regs"};
    machine m(add_register_root(root), opts);
    ASSERT_TRUE(m.wait_exit());
    std::string console = m.console();
    // The child ends after 5 ticks; the poll would wait 10000.
    int woken = ticks_reported(console, "emu_regs: poll woken after (-?\\d+) ticks\n");
    EXPECT_GE(woken, 0) << console;
    EXPECT_LT(woken, 1000) << console;
    int slept = ticks_reported(console, "emu_regs: slept (-?\\d+) ticks\n");
    EXPECT_GE(slept, 20) << console;
    EXPECT_TRUE(m.wait_for_trace("emu_regs sys_poll(", 0ms));
    EXPECT_NE(m.trace().find(", 1, 100000) = 0 (a child ended)"), std::string::npos) << m.trace();
    // The sleep that the child's end interrupted goes on as one call: one line, and its result 0.
    std::vector<std::string> sleeps;
    for (const auto& line : m.parsed_trace())
        if (line.call == "sys_sleep" && line.arguments == std::vector<std::string>{"20"}) sleeps.push_back(line.text);
    ASSERT_EQ(sleeps.size(), 1u) << m.trace();
    EXPECT_NE(sleeps[0].find("sys_sleep(20) = 0"), std::string::npos) << sleeps[0];
}

// tyxemu lets a native fork child run first, on its way to an exec; a
// child that makes no call at all still leaves its parent running.
TEST(Fork, AChildThatNeverMakesACallDoesNotHoldItsParentUp) {
    test_root root;
    std::string console = run_register_fixture(add_register_root(root));
    EXPECT_NE(console.find("emu_regs: parent runs beside a busy child\n"), std::string::npos) << console;
}

// ---- /proc/tyxinit ----

TEST(StateFile, OnlyProcessOneOpensItForWritingAndAnyProcessReadsIt) {
    test_root root;
    std::string console = run_register_fixture(add_register_root(root));
    auto reports = register_reports(console);
    struct { const char* who; bool opens; } cases[] = {
        {"open state file to write", true},
        {"open state file to write in the child", false},
        {"open state file to read and write in the child", false},
        {"open state file to read in the child", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.who);
        ASSERT_EQ(reports.count(c.who), 1u) << console;
        EXPECT_EQ(reports[c.who].result.front() != '-', c.opens) << reports[c.who].result;
    }
    EXPECT_NE(console.find("emu_regs: the child reads generation 1\n"), std::string::npos)
        << "process 1's write is what the child reads\n" << console;
}

// ---- KeepAlive at the default tick ----

// A job that ran past its throttle and ends runs again, and process 1's
// poll did not sit out its time-out before process 1 reaped it: from the
// job's end to its reaping, no poll of process 1 ran out its time.
TEST(KeepAlive, AJobPastItsThrottleRunsAgainAndItsEndCutsProcessOnesPollShort) {
    test_root root;
    root.add_program("/sbin/tyxinit", "tyxinit");
    root.add_program("/bin/tyxinitd", "tyxinitd");
    root.add_program("/bin/sup_job", "sup_job");
    // 105 ticks: just past ThrottleInterval 1, which is 100 ticks.
    root.add_file("/etc/tyxinit/keeper.job",
                  "Label=keeper\nProgram=/bin/sup_job\nArgs=sup_job keeper 105\nRunAtLoad=yes\nKeepAlive=yes\n"
                  "ThrottleInterval=1\n");
    machine_options opts;
    opts.tick_us = DEFAULT_TICK_US;
    machine m(root, opts);
    ASSERT_TRUE(m.wait_for_console_count("sup-job: keeper start", 2)) << m.console();
    std::vector<std::string> timed_out;
    ASSERT_TRUE(tyxemu_test::wait_for([&] {
        timed_out.clear();
        int job = 0;
        bool ended = false;
        for (const auto& line : m.parsed_trace()) {
            if (job == 0 && line.program == "sup_job") job = line.pid;
            if (job != 0 && line.pid == job && line.event == "exited with status 0") ended = true;
            if (!ended || line.pid != 1) continue;
            if (line.call == "sys_wait" && line.result == job) return true;  // reaped
            if (line.call == "sys_poll" && line.result == 0 && line.note.empty()) timed_out.push_back(line.text);
        }
        return false;
    })) << m.trace();
    EXPECT_TRUE(timed_out.empty()) << "process 1's poll ran out its time after the job's end: " << timed_out.front();
}

// ---- process 1 dies before its first native call ----

// A FIFO of the test's own, filled before tyxemu opens it.
class early_control {
public:
    early_control() : folder_("tyxemu-early"), path_(folder_ / "control") {
        if (mkfifo(path_.c_str(), 0600) == 0) fd_.reset(open(path_.c_str(), O_RDWR | O_NONBLOCK));
    }

    bool send(const std::string& line) {
        std::string text = line + "\n";
        return fd_ && write(fd_.get(), text.data(), text.size()) == static_cast<ssize_t>(text.size());
    }
    const std::string& path() const { return path_; }

private:
    test_support::temp_folder folder_;
    std::string path_;
    tyxos::unique_fd fd_;
};

TEST(Reincarnation, ACommandQueuedBeforeTyxemuStartsReincarnatesProcessOne) {
    for (const char* command : {"crash 1", "kill 1"}) {
        SCOPED_TRACE(command);
        test_root root;
        root.add_program("/sbin/tyxinit", "tyxinit");
        root.add_program("/bin/tyxinitd", "tyxinitd");
        early_control control;
        ASSERT_TRUE(control.send(command));
        machine_options opts;
        opts.extra_args = {"--control", control.path()};  // the later --control is the one tyxemu takes
        machine m(root, opts);
        // Process 1 writes its banner in pieces, which another's line may part on the console.
        const tyxemu_test::writer process_one{"tyxinit", 1};
        ASSERT_TRUE(m.wait_for_output(process_one, "tyxinit: TyxOS process 1, generation 2 (reincarnated)\n"))
            << m.console() << m.output();
        ASSERT_TRUE(m.wait_for_output("tyxinitd", "tyxinitd: ready\n")) << m.console();
        EXPECT_TRUE(m.running()) << m.output();
        EXPECT_EQ(m.output().find("cannot reincarnate"), std::string::npos) << m.output();
        EXPECT_TRUE(m.wait_for_trace("1 tyxinit -- reincarnated as generation 2", 0ms)) << m.trace();
        auto lines = m.parsed_trace();
        EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                                [](const auto& line) { return line.event.find("process 1 dies") != std::string::npos; }),
                  1)
            << "one death, one line\n" << m.trace();
        ASSERT_TRUE(control.send("stop"));
        auto status = m.wait_exit();
        ASSERT_TRUE(status);
        EXPECT_EQ(*status, 0);
    }
}

}  // namespace
