// The fast path seen from native programs: the emu_fast fixture's calls
// with the routine (the default, with the trace off), sealed by the
// filter (--seccomp) and without it (--no-fast-path), and what --stats
// counted.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <map>
#include <regex>
#include <string>
#include <vector>

#include "count_of.h"
#include "tyxemu_runner.h"

namespace {

using tyxemu_test::machine;
using tyxemu_test::machine_options;
using tyxemu_test::test_root;

constexpr const char* SLOW_PATH = "--no-fast-path";
constexpr const char* SEALED = "--seccomp";
bool runner_args_hold(const char* option) {
    const char* more = std::getenv("TYXEMU_RUNNER_ARGS");
    return more != nullptr && std::string(more).find(option) != std::string::npos;
}
// TYXEMU_RUNNER_ARGS=--no-fast-path takes even the fast runs off it.
bool fast_runs_are_fast() { return !runner_args_hold(SLOW_PATH); }

// What --stats counted, from its line in tyxemu's output; -1 where absent.
struct run_stats {
    long fast = -1;  // calls made by the fast path
    long at_tyxemu = -1;
    long stops = -1;
};

run_stats stats_in(const std::string& output) {
    run_stats stats;
    std::smatch counts;
    if (std::regex_search(output, counts, std::regex(R"(\((\d+) by the fast path, (\d+) at tyxemu\), (\d+) stops)"))) {
        stats.fast = std::stol(counts[1]);
        stats.at_tyxemu = std::stol(counts[2]);
        stats.stops = std::stol(counts[3]);
    }
    return stats;
}

struct fast_run : run_stats {
    std::string console;
    std::string trace;
    std::string output;
};

fast_run run_fixture(const std::string& mode, std::vector<std::string> extra = {}, bool trace = false,
                     std::vector<std::string> faults = {}) {
    test_root root;
    root.add_program("/bin/emu_fast", "emu_fast");
    root.add_file("/etc/file", "hello");
    machine_options opts;
    opts.program = {"/bin/emu_fast", mode};
    opts.trace = trace;
    opts.faults = std::move(faults);
    extra.push_back("--stats");
    opts.extra_args = std::move(extra);
    machine m(root, opts);
    auto status = m.wait_exit();
    fast_run run;
    run.console = m.console();
    run.trace = m.trace();
    run.output = m.output();
    EXPECT_TRUE(status && *status == 0) << run.console << run.output;
    static_cast<run_stats&>(run) = stats_in(run.output);
    return run;
}

using test_support::count_of;

TEST(FastPath, EveryRegisterButRaxRcxAndR11AndTheRedZoneAreKept) {
    for (const auto& extra : {std::vector<std::string>{}, std::vector<std::string>{SEALED},
                              std::vector<std::string>{SLOW_PATH}}) {
        fast_run run = run_fixture("regs", extra);
        EXPECT_EQ(count_of(run.console, "registers kept\n"), 8u) << run.console;  // fork's in both processes
        EXPECT_EQ(count_of(run.console, "changed"), 0u) << run.console;
        if (extra != std::vector<std::string>{SLOW_PATH} && fast_runs_are_fast()) {
            EXPECT_GE(run.fast, 5) << run.output;
        }
    }
}

// A program that calls the routine's entry with a number outside its table
// gets -1. Sealed by the filter, one that jumps past the entry to the
// routine's Linux syscall gets nothing the routine would not make either:
// the calls reach tyxemu as native numbers and fail. (Dispatch alone lets
// that syscall through, whatever it asks.)
TEST(FastPath, JumpsIntoTheRoutineWithForbiddenCallsFailCleanly) {
    if (!fast_runs_are_fast()) GTEST_SKIP() << "TYXEMU_RUNNER_ARGS takes the routine away";
    const std::vector<const char*> through_entry = {"emu_fast: entry with a placeholder = -1\n",
                                                    "emu_fast: entry beyond the table = -1\n",
                                                    "emu_fast: still here\n"};
    const std::vector<const char*> past_entry = {"emu_fast: Linux getppid from the routine = -1\n",
                                                 "emu_fast: Linux kill from the routine = -1\n",
                                                 "emu_fast: Linux prctl making it dumpable from the routine = -1\n",
                                                 "emu_fast: executable mmap from the routine = -1\n"};
    fast_run dispatched = run_fixture("jump");
    for (const char* line : through_entry)
        EXPECT_NE(dispatched.console.find(line), std::string::npos) << line << dispatched.console;
    fast_run sealed = run_fixture("jump-past", {SEALED});
    for (const auto* lines : {&through_entry, &past_entry})
        for (const char* line : *lines)
            EXPECT_NE(sealed.console.find(line), std::string::npos) << line << sealed.console;
}

// Nothing above 4 GiB, where --seccomp's filter lets a call through at
// once, is left to a native program to make a Linux call from: an
// executable mapping it asks for lies below, and the vDSO's code is gone
// from its copy. With dispatch (the default) either call stops at tyxemu
// anyway. The program may die in the vDSO; it makes no directory.
TEST(FastPath, ANativeProgramFindsNoSyscallAboveFourGiB) {
    for (const auto& extra : {std::vector<std::string>{}, std::vector<std::string>{SEALED}}) {
        SCOPED_TRACE(extra.empty() ? "dispatch" : "sealed");
        test_root root;
        root.add_program("/bin/emu_fast", "emu_fast");
        machine_options opts;
        opts.program = {"/bin/emu_fast", "high"};
        opts.trace = false;
        opts.extra_args = extra;
        machine m(root, opts);
        ASSERT_TRUE(m.wait_exit()) << m.output();
        std::string console = m.console();
        EXPECT_NE(console.find("emu_fast: copy below 4 GiB 1\n"), std::string::npos) << console << m.output();
        EXPECT_NE(console.find("emu_fast: Linux mkdir from the copy = -1\n"), std::string::npos) << console;
        bool sealed = !extra.empty() || runner_args_hold(SEALED);
        const char* vdso = sealed ? "emu_fast: the vdso holds no code\n" : "emu_fast: into the vdso\n";
        EXPECT_NE(console.find(vdso), std::string::npos) << console;
        EXPECT_FALSE(root.exists("/escaped-copy"));
        EXPECT_FALSE(root.exists("/escaped-vdso"));
    }
}

// The differential: the same calls with the routine and through tyxemu.
TEST(FastPath, PlainCallsGiveWhatTheSlowPathGives) {
    fast_run fast = run_fixture("calls");
    fast_run slow = run_fixture("calls", {SLOW_PATH});
    EXPECT_EQ(fast.console, slow.console);
    for (const char* line : {"emu_fast: read 5 hello\n", "emu_fast: one message 2\n", "emu_fast: mapped hello\n",
                             "emu_fast: its status 0\n", "emu_fast: getdents gives records 1\n",
                             "emu_fast: close again -9\n", "emu_fast: open flags 7 -1\n",
                             "emu_fast: open of the longest path -2\n", "emu_fast: open of a path too long -36\n"})
        EXPECT_NE(fast.console.find(line), std::string::npos) << line << fast.console;
    if (fast_runs_are_fast()) {
        EXPECT_GT(fast.fast, 20) << fast.output;
    }
    EXPECT_EQ(slow.fast, 0) << slow.output;
}

// Under --trace the fast calls stay fast, and the lines their records
// become are the slow path's.
TEST(FastPath, TheTraceOfAFastCallIsTheSlowPathsTrace) {
    // Each process's calls in its order; between processes the order is the scheduler's.
    auto calls_of = [](const std::string& trace) {
        std::vector<std::string> out;
        auto lines = tyxemu_test::parse_trace(trace);
        std::stable_sort(lines.begin(), lines.end(), [](const auto& a, const auto& b) { return a.pid < b.pid; });
        for (const auto& line : lines)
            if (!line.call.empty()) {  // without what differs from run to run: ticks and addresses
                std::string text = std::regex_replace(line.text.substr(line.text.find(' ') + 1),
                                                      std::regex("0x[0-9a-f]+"), "0x...");
                out.push_back(std::regex_replace(text, std::regex("sys_uptime\\(\\) = \\d+"), "sys_uptime() = N"));
            }
        return out;
    };
    fast_run slow = run_fixture("calls", {SLOW_PATH}, true);
    auto slow_calls = calls_of(slow.trace);
    for (const auto& extra : {std::vector<std::string>{}, std::vector<std::string>{SEALED}}) {
        SCOPED_TRACE(extra.empty() ? "dispatched" : "sealed");
        fast_run fast = run_fixture("calls", extra, true);
        auto fast_calls = calls_of(fast.trace);
        EXPECT_GT(fast_calls.size(), 20u);
        EXPECT_EQ(fast_calls.size(), slow_calls.size());
        for (std::size_t i = 0; i < fast_calls.size() && i < slow_calls.size(); i++)
            if (fast_calls[i] != slow_calls[i]) {
                ADD_FAILURE() << "line " << i << ":\n" << fast_calls[i] << "\n" << slow_calls[i];
                break;
            }
        if (fast_runs_are_fast()) {
            EXPECT_GT(fast.fast, 20) << fast.output;
        }
    }
}

// An exec made by the routine (untraced) or at tyxemu (traced) names the
// new image by the path it was given (a link's own name), as a rule names
// it, and a failed one fails alike.
TEST(FastPath, AnExecNamesItsProgramByThePathItWasGiven) {
    struct {
        const char* path;
        const char* rule;
        const char* shown;    // on the console, or nullptr
        const char* missing;  // not on the console, or nullptr
    } cases[] = {
        {"/bin/alias", "alias:write=-5", "emu_fast: ran it\n", "echo_args: "},
        {"/bin/alias", "echo_args:write=-5", "echo_args: 1 argument(s)\n  /bin/alias\n", nullptr},
        {"/bin/missing", nullptr, "emu_fast: exec failed -2\n", nullptr},
        {"", nullptr, "emu_fast: exec failed -1\n", nullptr},
    };
    for (const auto& c : cases) {
        for (bool traced : {false, true}) {
            SCOPED_TRACE(std::string(c.path) + (c.rule ? std::string(" ") + c.rule : "") + (traced ? ", traced" : ""));
            test_root root;
            root.add_program("/bin/emu_fast", "emu_fast");
            root.add_program("/bin/echo_args", "echo_args");
            root.add_symlink("/bin/alias", "echo_args");
            machine_options opts;
            opts.program = {"/bin/emu_fast", "run", c.path};
            opts.trace = traced;
            if (c.rule) opts.faults = {c.rule};
            machine m(root, opts);
            ASSERT_TRUE(m.wait_exit());
            EXPECT_NE(m.console().find(c.shown), std::string::npos) << m.console();
            if (c.missing) {
                EXPECT_EQ(m.console().find(c.missing), std::string::npos) << m.console();
            }
        }
    }
}

// Process 1's writes of /proc/tyxinit stop nowhere on the fast path, yet
// a read sees the last of them at once and the trace shows every one; a
// child of process 1 still may not write it.
TEST(FastPath, ProcessOnesStateWritesMakeNoStopAndAReadSeesTheLast) {
    constexpr long REWRITES = 50;
    for (const auto& extra : {std::vector<std::string>{}, std::vector<std::string>{SEALED},
                              std::vector<std::string>{SLOW_PATH}}) {
        SCOPED_TRACE(extra.empty() ? "dispatched" : extra[0]);
        fast_run run = run_fixture("state", extra, true);
        EXPECT_NE(run.console.find("emu_fast: state reads state 50\n"), std::string::npos) << run.console;
        EXPECT_NE(run.console.find("emu_fast: a child's write-open -1\n"), std::string::npos) << run.console;
        long writes = 0;
        for (const auto& line : tyxemu_test::parse_trace(run.trace))
            if (line.pid == 1 && line.call == "sys_write" && line.bytes.rfind("state ", 0) == 0 &&
                line.arguments.at(0) != "1")  // not its line on the console
                writes++;
        EXPECT_EQ(writes, REWRITES) << run.trace;
        bool slow = extra == std::vector<std::string>{SLOW_PATH} || !fast_runs_are_fast();
        if (slow) {
            EXPECT_GT(run.stops, 3 * REWRITES) << run.output;
        } else {
            EXPECT_LT(run.stops, REWRITES) << run.output;
        }
    }
}

// Two processes pass messages to and fro, each making calls enough to
// fill its ring of records twice: every call is in the trace, and each
// message's write comes before the read that got it, whichever process
// the scheduler ran first.
TEST(FastPath, TheTraceShowsEachMessagesWriteBeforeItsRead) {
    constexpr int ROUNDS = 300;
    fast_run run = run_fixture("relay", {}, true);
    EXPECT_NE(run.console.find("emu_fast: relayed 300\n"), std::string::npos) << run.console;
    std::map<std::string, std::pair<int, int>> at;  // message: its write's line, its read's line
    int line_number = 0;
    for (const auto& line : tyxemu_test::parse_trace(run.trace)) {
        line_number++;
        if ((line.call != "sys_write" && line.call != "sys_read") || line.bytes.rfind("p", 0) != 0) continue;
        auto& places = at[line.bytes];
        (line.call == "sys_write" ? places.first : places.second) = line_number;
    }
    EXPECT_EQ(at.size(), 2u * ROUNDS);
    int out_of_order = 0;
    for (const auto& [message, places] : at) {
        EXPECT_TRUE(places.first > 0 && places.second > 0) << message;
        if (places.first > places.second) out_of_order++;
    }
    EXPECT_EQ(out_of_order, 0) << run.trace;
    if (fast_runs_are_fast()) {
        EXPECT_GT(run.fast, 4 * ROUNDS) << run.output;
    }
}

// By name or by "*", traced or not.
TEST(FastPath, AFaultRuleStrikesAFastCallAtItsNthUse) {
    for (const char* rule : {"emu_fast:uptime=-5@3", "*:uptime=-5@3"})
        for (bool traced : {false, true}) {
            SCOPED_TRACE(std::string(rule) + (traced ? ", traced" : ""));
            fast_run run = run_fixture("count", {}, traced, {rule});
            EXPECT_EQ(count_of(run.console, "emu_fast: uptime 0\n"), 4u) << run.console;
            EXPECT_EQ(count_of(run.console, "emu_fast: uptime -5\n"), 1u) << run.console;
            EXPECT_LT(run.console.find("uptime 0\nemu_fast: uptime 0\nemu_fast: uptime -5\n"), run.console.size())
                << run.console;
            if (traced) {
                EXPECT_NE(run.trace.find("sys_uptime() = -5 (fault " + std::string(rule) + ")"), std::string::npos)
                    << run.trace;
            }
            if (fast_runs_are_fast()) {
                EXPECT_GE(run.fast, 5) << "the console writes stay fast: " << run.output;
            }
        }
}

TEST(FastPath, AForkedChildKeepsTheFastPath) {
    fast_run run = run_fixture("fork");
    EXPECT_NE(run.console.find("emu_fast: forked and reaped\n"), std::string::npos) << run.console;
    if (fast_runs_are_fast()) {
        EXPECT_GE(run.fast, 200) << run.output;  // both copies' uptime calls
        EXPECT_LT(run.at_tyxemu, 20) << run.output;
    }
}

// A child's end during a poll ends it; one before a poll ends the next
// poll at once. The poll would wait 10000 ticks.
TEST(FastPath, AChildsEndWakesAFastPollEveryTime) {
    for (bool traced : {false, true}) {
        SCOPED_TRACE(traced ? "traced" : "untraced");
        fast_run run = run_fixture("wake", {}, traced);
        std::regex woken("emu_fast: poll (after an end )?woken after (\\d+)\n");
        int rounds = 0, after_an_end = 0;
        for (auto it = std::sregex_iterator(run.console.begin(), run.console.end(), woken); it != std::sregex_iterator();
             ++it) {
            ((*it)[1].matched ? after_an_end : rounds)++;
            EXPECT_LT(std::stol((*it)[2]), 5000) << run.console;
        }
        EXPECT_EQ(rounds, 2) << run.console;
        EXPECT_EQ(after_an_end, 1) << run.console;
        if (!traced) continue;
        // Each poll's line says why it ended, after the child's end.
        std::vector<std::string> notes;
        bool child_ended = false;
        for (const auto& line : tyxemu_test::parse_trace(run.trace)) {
            if (line.pid != 1 && line.event == "exited with status 0") child_ended = true;
            if (line.pid != 1 || line.call != "sys_poll") continue;
            EXPECT_TRUE(child_ended) << "a poll's line before the child's end:\n" << run.trace;
            child_ended = false;
            notes.push_back(line.note);
        }
        EXPECT_EQ(notes, (std::vector<std::string>{"a child ended", "a child ended", "a child had ended"})) << run.trace;
    }
}

// A static Linux program that a native process starts (termcheck, loaded
// below 4 GiB) makes its calls without a stop at tyxemu: the kernel ends
// dispatch at its exec. Sealed, each of its calls stops.
TEST(FastPath, AStaticLinuxProgramStartedByANativeOneRunsWithoutStops) {
    auto stops_running_termcheck = [](const std::vector<std::string>& extra) {
        test_root root;
        root.add_program("/bin/emu_fast", "emu_fast");
        root.add_program("/bin/termcheck", "termcheck");
        machine_options opts;
        opts.trace = false;
        opts.program = {"/bin/emu_fast", "run", "/bin/termcheck"};
        opts.extra_args = extra;
        opts.extra_args.push_back("--stats");
        machine m(root, opts);
        auto status = m.wait_exit();
        EXPECT_TRUE(status && *status == 0) << m.console() << m.output();
        EXPECT_NE(m.console().find("emu_fast: ran it\n"), std::string::npos) << m.console();
        long stops = stats_in(m.output()).stops;
        EXPECT_GE(stops, 0) << m.output();
        return stops;
    };
    if (!fast_runs_are_fast()) GTEST_SKIP() << "TYXEMU_RUNNER_ARGS takes the fast path off";
    if (runner_args_hold(SEALED)) GTEST_SKIP() << "TYXEMU_RUNNER_ARGS seals every run";
    long dispatched = stops_running_termcheck({});
    long sealed = stops_running_termcheck({SEALED});
    // The native side alone (the routine's mapping, fork, exec, wait, exit)
    // takes about a dozen stops; termcheck makes about sixty calls.
    EXPECT_LT(dispatched, 30);
    EXPECT_GT(sealed, dispatched + 40);
}

// A whole machine on the fast path: process 1 and the supervisor boot, a
// job runs, the supervisor is frozen and thawed, process 1 crashes and is
// reincarnated, and the job runs again.
TEST(FastPath, AMachineBootsFreezesThawsAndReincarnatesOnIt) {
    test_root root;
    root.add_program("/sbin/tyxinit", "tyxinit");
    root.add_program("/bin/tyxinitd", "tyxinitd");
    root.add_program("/bin/emu_fast", "emu_fast");
    root.add_file("/etc/file", "hello");
    // Kept alive: whether process 1 dies before or after the job's end is
    // seen, the job runs again after the reincarnation.
    root.add_file("/etc/tyxinit/count.job",
                  "Label=count\nProgram=/bin/emu_fast\nArgs=emu_fast count\nRunAtLoad=yes\nKeepAlive=yes\n"
                  "ThrottleInterval=1\n");
    machine_options opts;
    opts.trace = false;
    opts.tick_us = 5000;  // a steady supervisor: no replacement while the machine is loaded
    opts.extra_args = {"--stats"};
    machine m(root, opts);
    ASSERT_TRUE(m.wait_for_console("tyxinit: ready (pid 1)\n")) << m.console();
    ASSERT_TRUE(m.wait_for_console_count("emu_fast: uptime 0\n", 5)) << m.console();
    ASSERT_TRUE(m.control("freeze 2"));
    ASSERT_TRUE(m.control("thaw 2"));
    ASSERT_TRUE(m.control("crash 1"));
    ASSERT_TRUE(m.wait_for_console(" (reincarnated)")) << m.console();
    ASSERT_TRUE(m.wait_for_console_count("tyxinit: ready (pid 1)\n", 2)) << m.console();
    ASSERT_TRUE(m.wait_for_console_count("emu_fast: uptime 0\n", 10)) << m.console();
    EXPECT_EQ(m.stop(), 0);
    run_stats stats = stats_in(m.output());
    ASSERT_GE(stats.fast, 0) << m.output();
    if (fast_runs_are_fast()) {
        EXPECT_GT(stats.fast, 20) << m.output();
    }
}

}  // namespace
