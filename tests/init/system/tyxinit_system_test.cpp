// The real tyxinit under tyxemu, in a fresh root with a short tick, with
// fixture programs in place of its peers: a supervisor that behaves as the
// test chooses (/fixture/supervisor), a job, and the shells. tyxinit
// writes a message in pieces and shares the console with its children, so
// its messages are read from its own writes in the trace (output_of),
// never from the console.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "count_of.h"
#include "tyxemu_runner.h"

namespace {

using namespace std::chrono_literals;
using tyxemu_test::machine;
using tyxemu_test::machine_options;
using tyxemu_test::test_root;
using tyxemu_test::trace_line;
using tyxemu_test::wait_for;
using tyxemu_test::writer;

constexpr int32_t SILENCE_DEADLINE = 1000;
constexpr int32_t RESTART_DELAY = 100;
constexpr int32_t SAFE_MODE_SLEEP = 20;
constexpr int32_t FIXTURE_REQUEST_NUMBER = 7;

const std::string READY = "tyxinit: ready (pid 1)\n";
const std::string BANNER = "tyxinit: TyxOS process 1\n";
const std::string SAFE_MODE = "tyxinit: safe mode -- console shell only, /etc/tyxinit ignored\n";
const writer PROCESS_1{"tyxinit", 1};

// The 1 ms tick of the runner makes SILENCE_DEADLINE one second, and a
// loaded machine can hold back a serving supervisor, or process 1 itself,
// that long; a replacement would add a supervisor to the story. Tests that
// need one supervisor throughout run with this tick (a 5 s deadline);
// tests of the deadline and the delays keep 1 ms and read ticks.
constexpr int STEADY_TICK_US = 5000;

machine_options steady() {
    machine_options opts;
    opts.tick_us = STEADY_TICK_US;
    return opts;
}

// A root with process 1 and, unless told otherwise, the fixture supervisor
// in the given mode.
struct init_root : test_root {
    explicit init_root(const std::string& supervisor_mode = "serve") {
        add_program("/sbin/tyxinit", "tyxinit");
        add_program("/bin/fixture_job", "fixture_job");
        if (!supervisor_mode.empty()) {
            add_program("/bin/tyxinitd", "fixture_supervisor");
            add_file("/fixture/supervisor", supervisor_mode + "\n");
        }
    }
};

using test_support::count_of;

// The numbers of every console line "fixture-supervisor: <what> a b c".
std::vector<std::vector<long>> reports(const std::string& console, const std::string& what) {
    std::vector<std::vector<long>> out;
    std::regex line("fixture-supervisor: " + what + " (-?[0-9]+) (-?[0-9]+) (-?[0-9]+)\n");
    for (std::sregex_iterator it(console.begin(), console.end(), line), end; it != end; ++it) {
        out.push_back({std::stol((*it)[1]), std::stol((*it)[2]), std::stol((*it)[3])});
    }
    return out;
}

// Ticks at which the fixture supervisors started, from their first lines.
std::vector<long> supervisor_starts(const std::string& console) {
    std::vector<long> out;
    std::regex line("fixture-supervisor: started at ([0-9]+) as");
    for (std::sregex_iterator it(console.begin(), console.end(), line), end; it != end; ++it) {
        out.push_back(std::stol((*it)[1]));
    }
    return out;
}

// The tick of process 1's nth call of the given name.
long tick_of(const std::vector<trace_line>& trace, const std::string& call, size_t nth = 0) {
    for (const auto& line : trace) {
        if (line.pid != 1 || line.program != "tyxinit" || line.call != call) continue;
        if (nth-- == 0) return line.tick;
    }
    return -1;
}

// How many calls of the given name a program made, with these arguments
// (as the trace shows them) if they are given.
size_t calls_of(const std::vector<trace_line>& trace, const std::string& program, const std::string& call,
                const std::optional<std::vector<std::string>>& arguments = std::nullopt) {
    return std::count_if(trace.begin(), trace.end(), [&](const trace_line& line) {
        return line.program == program && line.call == call && (!arguments || line.arguments == *arguments);
    });
}

TEST(TyxinitSystem, NormalBootSpawnsAJobAndReportsItsEnd) {
    init_root root("spawn /bin/fixture_job");
    machine m(root, steady());
    ASSERT_TRUE(m.wait_for_console("fixture-supervisor: exited ")) << m.console();
    std::string console = m.console();
    EXPECT_EQ(m.output_of(PROCESS_1).find(BANNER + READY), 0u) << m.output_of(PROCESS_1);
    EXPECT_NE(console.find("fixture-supervisor: welcome 1 1 0\n"), std::string::npos);
    EXPECT_NE(console.find("fixture-job: started /bin/fixture_job\n"), std::string::npos)
        << "arg_count 0: the program path is the only argument";
    auto spawned = reports(console, "spawned");
    auto exited = reports(console, "exited");
    ASSERT_EQ(spawned.size(), 1u);
    ASSERT_EQ(exited.size(), 1u);
    long pid = spawned[0][1];
    EXPECT_GT(pid, 1);
    EXPECT_EQ(spawned[0], (std::vector<long>{FIXTURE_REQUEST_NUMBER, pid, 0}));
    EXPECT_EQ(exited[0][0], FIXTURE_REQUEST_NUMBER);
    EXPECT_EQ(exited[0][1], pid);
    EXPECT_EQ(exited[0][2], 0) << "a native program ends without a status";
    // The job was in the state file while it ran, and left it when reaped.
    std::string trace = m.trace();
    EXPECT_NE(trace.find("\\n7 " + std::to_string(pid) + " "), std::string::npos) << trace;
    EXPECT_NE(trace.find("tyxinitd sys_exec(\"/bin/tyxinitd\", [\"tyxinitd\"], null) = 0"), std::string::npos)
        << "the supervisor starts with no environment";
    EXPECT_EQ(m.stop(), 0);
}

TEST(TyxinitSystem, AJobsWaitStatusIsPassedOnUnchanged) {
    init_root root("spawn /bin/sh -c false");
    root.add_symlink("/bin/sh", "/usr/bin/sh");  // the host's shell, a Linux program
    machine m(root, steady());
    ASSERT_TRUE(m.wait_for_console("fixture-supervisor: exited ")) << m.console();
    auto exited = reports(m.console(), "exited");
    ASSERT_EQ(exited.size(), 1u);
    EXPECT_EQ(exited[0][0], FIXTURE_REQUEST_NUMBER);
    EXPECT_EQ(exited[0][2], 1 << 8) << "the wait status is passed on unchanged: " << m.console();
}

TEST(TyxinitSystem, EveryHelloIsWelcomedWhateverItsVersion) {
    init_root root("hello-twice");
    machine m(root, steady());
    ASSERT_TRUE(m.wait_for_console_count("fixture-supervisor: welcome 1 1 0\n", 2)) << m.console();
    EXPECT_EQ(count_of(m.console(), "fixture-supervisor: welcome"), 2u);
    EXPECT_EQ(m.stop(), 0);
}

TEST(TyxinitSystem, ASilentSupervisorIsReplacedAndItsDeathIgnored) {
    init_root root("silent");
    machine m(root);
    const std::string replacing = "tyxinit: supervisor stopped answering; replacing it\n";
    ASSERT_TRUE(m.wait_for_console_count(replacing, 2, 20s)) << m.console();
    ASSERT_TRUE(m.wait_for_console_count("tyxinit: new supervisor started\n", 2)) << m.console();
    std::string console = m.console();
    EXPECT_EQ(count_of(console, "tyxinit: supervisor died; restarting\n"), 0u)
        << "the killed supervisors' deaths start nothing";
    auto trace = m.parsed_trace();
    long started = tick_of(trace, "sys_uptime");
    long first_kill = tick_of(trace, "sys_kill");
    long second_kill = tick_of(trace, "sys_kill", 1);
    ASSERT_GE(started, 0);
    ASSERT_GE(first_kill, 0);
    EXPECT_GE(first_kill - started, SILENCE_DEADLINE);
    EXPECT_GE(second_kill - first_kill, SILENCE_DEADLINE);
    // The first supervisor (pid 2) was killed, then reaped.
    EXPECT_GE(calls_of(trace, "tyxinit", "sys_kill", {{"2"}}), 1u);
    EXPECT_TRUE(wait_for([&] {
        auto t = m.parsed_trace();
        return std::any_of(t.begin(), t.end(), [](const trace_line& l) {
            return l.pid == 1 && l.program == "tyxinit" && l.call == "sys_wait" && l.arguments.size() == 3 &&
                   l.arguments[0] == "-1" && l.result == 2 && l.note.empty();
        });
    })) << "the replaced supervisor is reaped";
    EXPECT_EQ(m.stop(), 0);
}

TEST(TyxinitSystem, ASupervisorThatExitsIsRestartedAfterTheDelayEachTime) {
    init_root root("exit");
    machine m(root);
    ASSERT_TRUE(m.wait_for_console_count("tyxinit: supervisor died; restarting\n", 3)) << m.console();
    ASSERT_TRUE(wait_for([&] { return supervisor_starts(m.console()).size() >= 4; })) << m.console();
    auto starts = supervisor_starts(m.console());
    for (size_t i = 1; i < starts.size(); i++) {
        EXPECT_GE(starts[i] - starts[i - 1], RESTART_DELAY) << "restart " << i;
    }
    EXPECT_TRUE(m.wait_for_trace("tyxinit sys_sleep(100)"));
    EXPECT_EQ(m.stop(), 0);
}

TEST(TyxinitSystem, AMissingSupervisorIsTriedAgainAfterEveryDeath) {
    init_root root("");
    machine m(root);
    ASSERT_TRUE(m.wait_for_console_count("tyxinit: supervisor died; restarting\n", 2)) << m.console();
    std::string console = m.console();
    EXPECT_EQ(m.output_of(PROCESS_1).find(BANNER + READY), 0u) << "a supervisor that cannot run is not a failed start\n"
                                                                << m.output_of(PROCESS_1);
    EXPECT_GE(count_of(console, "tyxinit: cannot exec /bin/tyxinitd\n"), 2u);
    EXPECT_EQ(count_of(console, "falling back"), 0u);
    EXPECT_EQ(m.stop(), 0);
}

TEST(TyxinitSystem, ASocketpairFaultFallsBackToAShellThenGetsReady) {
    init_root root;
    root.add_program("/bin/sh", "fixture_shell");
    machine_options opts;
    opts.faults = {"tyxinit:socketpair=-1"};
    machine m(root, opts);
    ASSERT_TRUE(m.wait_for_console(READY)) << m.console();
    ASSERT_TRUE(m.wait_for_console("fixture-shell: console is controlling terminal")) << m.console();
    std::string console = m.console();
    EXPECT_NE(m.output_of(PROCESS_1).find(BANNER +
                                          "tyxinit: socketpair failed\n"
                                          "tyxinit: no supervisor; falling back to a shell\n"),
              std::string::npos)
        << m.output_of(PROCESS_1);
    EXPECT_NE(console.find("fixture-shell: argv [sh]\n"), std::string::npos) << console;
    EXPECT_NE(console.find("fixture-shell: environment entries 0\n"), std::string::npos);
    EXPECT_NE(console.find("fixture-shell: session leader yes\n"), std::string::npos);
    EXPECT_NE(console.find("fixture-shell: console is controlling terminal no\n"), std::string::npos)
        << "the fallback shell claims no terminal";
    EXPECT_EQ(calls_of(m.parsed_trace(), "tyxinit", "sys_socketpair"), 1u) << "no supervisor is tried again";
    EXPECT_NE(m.trace().find("sys_exec(\"/bin/sh\", [\"sh\"], null)"), std::string::npos) << "a null environment";
    EXPECT_EQ(m.stop(), 0);
}

TEST(TyxinitSystem, NoDevConsoleAndNoConsoleMakesTheNode) {
    init_root root;
    ASSERT_FALSE(root.exists("/console"));
    machine_options opts;
    opts.faults = {"tyxinit:open=-1@1"};  // "/dev/console"; the root has no "console"
    machine m(root, opts);
    ASSERT_TRUE(m.wait_for_console(READY)) << m.console() << m.output();
    EXPECT_EQ(m.output_of(PROCESS_1).find(BANNER + READY), 0u) << m.output_of(PROCESS_1);
    std::string trace = m.trace();
    for (const char* step : {"sys_open(\"/dev/console\", 2) = -", "sys_open(\"console\", 2) = -",
                             "sys_mknod(\"console\", 1, 1) = 0", "sys_open(\"console\", 2) = 0",
                             "sys_dup(0) = 1", "sys_dup(0) = 2"}) {
        EXPECT_NE(trace.find(step), std::string::npos) << step << "\n" << trace;
    }
    EXPECT_EQ(m.stop(), 0);
}

TEST(TyxinitSystem, AJobWhoseProgramIsMissingIsReportedThenEnds) {
    init_root root("spawn /bin/nope");
    machine m(root, steady());
    ASSERT_TRUE(m.wait_for_console("fixture-supervisor: exited ")) << m.console();
    std::string console = m.console();
    auto spawned = reports(console, "spawned");
    auto exited = reports(console, "exited");
    ASSERT_EQ(spawned.size(), 1u);
    ASSERT_EQ(exited.size(), 1u);
    EXPECT_GT(spawned[0][1], 1) << "a positive pid first";
    EXPECT_EQ(exited[0][1], spawned[0][1]);
    // The job's process says so itself, before it ends.
    writer job{"tyxinit", static_cast<int>(spawned[0][1])};
    EXPECT_EQ(m.output_of(job), "tyxinit: cannot exec /bin/nope\n") << m.trace();
    EXPECT_LT(console.find("fixture-supervisor: spawned"), console.find("fixture-supervisor: exited"));
    EXPECT_EQ(m.stop(), 0);
}

// Crashes process 1 once its incarnation is ready (a crash between its
// banner and its ready line would leave that line out), then waits for
// the next incarnation's banner.
void crash_to(machine& m, int generation) {
    ASSERT_TRUE(m.wait_for_output_count(PROCESS_1, READY, generation - 1)) << m.output_of(PROCESS_1);
    ASSERT_TRUE(m.control("crash 1"));
    std::string banner = "tyxinit: TyxOS process 1, generation " + std::to_string(generation) + " (reincarnated)\n";
    ASSERT_TRUE(m.wait_for_output(PROCESS_1, banner)) << m.output_of(PROCESS_1) << "\n" << m.console();
}

// The text of process 1's last write of /proc/tyxinit in the trace.
std::string last_state_text(const std::vector<trace_line>& trace) {
    std::string fd, text;
    for (const auto& line : trace) {
        if (line.pid != 1 || line.program != "tyxinit") continue;
        if (line.call == "sys_open" && line.bytes == "/proc/tyxinit" && line.arguments.size() == 2 &&
            line.arguments[1] == "1" && line.result) {
            fd = std::to_string(*line.result);
        } else if (line.call == "sys_write" && !line.arguments.empty() && line.arguments[0] == fd) {
            text = line.bytes;
        }
    }
    return text;
}

TEST(TyxinitSystem, ReincarnationReclaimsARunningJobAndEndsInSafeMode) {
    init_root root("spawn /bin/fixture_job /go");
    root.add_program("/bin/zsh", "fixture_shell");
    machine m(root, steady());
    ASSERT_TRUE(m.wait_for_console("fixture-supervisor: spawned ")) << m.console();
    long pid = reports(m.console(), "spawned").at(0).at(1);
    ASSERT_TRUE(m.wait_for_console("fixture-job: started /bin/fixture_job /go\n"));

    crash_to(m, 2);
    ASSERT_TRUE(m.wait_for_output_count(PROCESS_1, READY, 2)) << m.output_of(PROCESS_1);
    EXPECT_NE(m.output_of(PROCESS_1).find("tyxinit: reclaimed 1 running job(s) from /proc/tyxinit\n"
                                          "tyxinit: TyxOS process 1, generation 2 (reincarnated)\n" +
                                          READY),
              std::string::npos)
        << m.output_of(PROCESS_1);
    ASSERT_TRUE(m.wait_for_console("fixture-supervisor: welcome 1 2 0\n")) << m.console();
    // The new supervisor has its welcome, so a channel is connected: let
    // the job end and see it reported with its old request number.
    root.add_file("/go", "");
    ASSERT_TRUE(m.wait_for_console("fixture-supervisor: exited ")) << m.console();
    auto exited = reports(m.console(), "exited");
    ASSERT_EQ(exited.size(), 1u);
    EXPECT_EQ(exited[0], (std::vector<long>{FIXTURE_REQUEST_NUMBER, pid, 0}));
    // The entry goes with the state file's next write, after the report:
    // a death before it would rightly reclaim the job and tell its end again.
    std::regex listed("\n-?[0-9]+ " + std::to_string(pid) + " ");
    ASSERT_TRUE(wait_for([&] {
        std::string state = last_state_text(m.parsed_trace());
        return !state.empty() && !std::regex_search(state, listed);
    })) << m.trace();

    crash_to(m, 3);
    ASSERT_TRUE(m.wait_for_console("fixture-supervisor: welcome 1 3 0\n")) << m.console();
    EXPECT_EQ(count_of(m.output_of(PROCESS_1), "tyxinit: reclaimed"), 1u) << "nothing left to reclaim";

    crash_to(m, 4);
    ASSERT_TRUE(m.wait_for_console(SAFE_MODE)) << m.console();
    ASSERT_TRUE(m.wait_for_console("fixture-shell: argv [-zsh]\n")) << m.console();
    EXPECT_EQ(supervisor_starts(m.console()).size(), 3u) << "no supervisor in safe mode";
    EXPECT_EQ(m.stop(), 0);
}

// ---- crash points (--fault PROGRAM:CALL=crash[-after][@N]) ----

const std::string REBORN = "tyxinit: TyxOS process 1, generation 2 (reincarnated)\n";
const std::string SUPERVISOR_DIED = "tyxinit: supervisor died; restarting\n";
const std::string JOB_STARTED = "fixture-job: started /bin/fixture_job /go\n";
const std::string RECLAIMED = "tyxinit: reclaimed 1 running job(s) from /proc/tyxinit\n";

struct console_count {
    std::string text;  // written with one write, so whole on the console too
    size_t count;
};

struct crash_point_case {
    const char* rule;
    const char* supervisor;       // the fixture supervisor's mode
    std::vector<console_count> then;  // waited for, in this order
    std::vector<std::string> never;   // not on the console once those are there
    bool takes_effect;            // crash-after: the struck call shows its result
    size_t deaths_of_process_one;
    size_t supervisor_deaths;
    bool reclaims;                // generation 2 reclaims the job
};

// A rule without @N strikes again while the test looks.
bool repeats(const crash_point_case& c) { return std::string(c.rule).find('@') == std::string::npos; }

// The trace of a crash: each struck call's line carries the rule, with
// its result only when it took effect, and the next line of its process
// is its one death; process 1 dies only where the rule says so.
void expect_crash_trace(const machine& m, const crash_point_case& c) {
    auto lines = m.parsed_trace();
    const std::string note = std::string("fault ") + c.rule;
    const bool of_process_one = c.deaths_of_process_one > 0;
    size_t process_one_deaths = 0;
    std::set<int> dead_supervisors;
    for (size_t i = 0; i < lines.size(); i++) {
        const trace_line& line = lines[i];
        if (line.pid == 1 && line.event.find("process 1 dies") != std::string::npos) process_one_deaths++;
        if (line.note.rfind(note, 0) != 0) continue;
        EXPECT_EQ(line.pid == 1, of_process_one) << line.text;
        EXPECT_EQ(line.result.has_value(), c.takes_effect) << line.text;
        auto next = std::find_if(lines.begin() + static_cast<long>(i) + 1, lines.end(),
                                 [&](const trace_line& l) { return l.pid == line.pid; });
        if (next == lines.end() && repeats(c)) continue;  // struck just now: its death is on its way
        ASSERT_NE(next, lines.end()) << "no death after " << line.text;
        EXPECT_EQ(next->event, line.pid == 1 ? "signal 11: process 1 dies" : "killed by signal 11") << line.text;
        if (line.pid != 1) EXPECT_TRUE(dead_supervisors.insert(line.pid).second) << "one death, one line";
    }
    EXPECT_EQ(process_one_deaths, c.deaths_of_process_one) << m.trace();
    if (repeats(c)) EXPECT_GE(dead_supervisors.size(), c.supervisor_deaths) << m.trace();
    else EXPECT_EQ(dead_supervisors.size(), c.supervisor_deaths) << m.trace();
    for (size_t g = 2; g <= c.deaths_of_process_one + 1; g++)
        EXPECT_EQ(count_of(m.trace(), "1 tyxinit -- reincarnated as generation " + std::to_string(g) + "\n"), 1u);
}

TEST(TyxinitSystem, CrashPointsKillProcessOneOrTheSupervisorAtTheCallTheRuleNames) {
    const crash_point_case cases[] = {
        // Process 1 at its job's fork: before it, no child; after it, a
        // child that process 1 died before writing down, which ends at its
        // gate without running the job. Nothing is reclaimed either way.
        {"tyxinit:fork=crash@2", "spawn /bin/fixture_job /go", {{READY, 2}}, {JOB_STARTED, "reclaimed"}, false, 1, 0,
         false},
        {"tyxinit:fork=crash-after@2", "spawn /bin/fixture_job /go", {{READY, 2}}, {JOB_STARTED, "reclaimed"}, true,
         1, 0, false},
        // Process 1's seventh write is the state file that lists the job
        // (after the banner's two, the boot's state file, "ready", the
        // welcome and the pid told at the gate): the gate closes unopened,
        // and the job runs since it was written down, and is reclaimed.
        {"tyxinit:write=crash-after@7", "spawn /bin/fixture_job /go", {{JOB_STARTED, 1}, {READY, 2}}, {}, true, 1, 0,
         true},
        // Every incarnation dies at its socketpair, until safe mode needs none.
        {"tyxinit:socketpair=crash", "serve", {{READY, 0}, {SAFE_MODE, 1}}, {}, false, 3, 0, false},
        // The supervisor before its hello, and after reading its welcome:
        // only the next one shows a welcome.
        {"tyxinitd:write=crash@2", "serve", {{SUPERVISOR_DIED, 1}, {"fixture-supervisor: welcome 1 1 0\n", 1}}, {},
         false, 0, 1, false},
        {"tyxinitd:read=crash-after@2", "serve", {{SUPERVISOR_DIED, 1}, {"fixture-supervisor: welcome 1 1 0\n", 1}},
         {}, true, 0, 1, false},
        // The supervisor's exec, in process 1's child: before it the child
        // dies as tyxinit; after it the new image, tyxinitd, dies before
        // its first instruction. Either way the supervisor died.
        {"tyxinit:exec=crash@1", "serve", {{SUPERVISOR_DIED, 1}, {"fixture-supervisor: started at", 1}}, {}, false, 0,
         1, false},
        {"tyxinit:exec=crash-after@1", "serve", {{SUPERVISOR_DIED, 1}, {"fixture-supervisor: started at", 1}}, {}, true,
         0, 1, false},
        {"tyxinitd:write=crash", "serve", {{SUPERVISOR_DIED, 2}}, {"fixture-supervisor: welcome"}, false, 0, 2, false},
        // Calls the programs never make: nothing strikes.
        {"tyxinit:mknod=crash", "serve", {{READY, 1}, {"fixture-supervisor: welcome 1 1 0\n", 1}}, {SUPERVISOR_DIED},
         false, 0, 0, false},
        {"tyxinitd:fork=crash-after", "serve", {{READY, 1}, {"fixture-supervisor: welcome 1 1 0\n", 1}},
         {SUPERVISOR_DIED}, true, 0, 0, false},
    };
    for (const auto& c : cases) {
        for (bool traced : {true, false}) {
            SCOPED_TRACE(std::string(c.rule) + (traced ? ", traced" : ", untraced (the default's fast path)"));
            init_root root(c.supervisor);
            machine_options opts = steady();
            opts.faults = {c.rule};
            opts.trace = traced;
            machine m(root, opts);
            for (const auto& [text, count] : c.then)
                if (count > 0) ASSERT_TRUE(m.wait_for_console_count(text, static_cast<int>(count))) << text << m.console();
            std::string console = m.console();
            for (const auto& [text, count] : c.then) {
                if (repeats(c)) EXPECT_GE(count_of(console, text), count) << text << console;
                else EXPECT_EQ(count_of(console, text), count) << text << console;
            }
            for (const auto& text : c.never) EXPECT_EQ(console.find(text), std::string::npos) << text << console;
            // Process 1 writes these in pieces, which the console may interleave with others'.
            EXPECT_EQ(console.find(" running job(s) from /proc/tyxinit\n") != std::string::npos, c.reclaims) << console;
            if (!repeats(c)) EXPECT_EQ(count_of(console, SUPERVISOR_DIED), c.supervisor_deaths) << console;
            if (traced) {
                expect_crash_trace(m, c);
                if (c.deaths_of_process_one > 0) {
                    std::string output = m.output_of(PROCESS_1);
                    EXPECT_NE(output.find(c.reclaims ? RECLAIMED + REBORN : REBORN), std::string::npos) << output;
                }
            }
            EXPECT_EQ(m.stop(), 0);
        }
    }
}

// Safe mode ends the jobs that were running, so that its shell is the one
// that reads the console, and a death in safe mode finds that shell still
// running and starts no second one.
TEST(TyxinitSystem, SafeModeEndsTheJobsAndKeepsOneShellThroughFurtherDeaths) {
    init_root root("spawn /bin/fixture_job /go");
    root.add_program("/bin/zsh", "fixture_shell");
    root.add_file("/fixture/shell-stays", "");
    machine m(root, steady());
    ASSERT_TRUE(m.wait_for_console("fixture-job: started /bin/fixture_job /go\n")) << m.console();
    // The supervisor says so once the answer comes, which may be after the job's own first line.
    ASSERT_TRUE(wait_for([&] { return !reports(m.console(), "spawned").empty(); })) << m.console();
    long job = reports(m.console(), "spawned").at(0).at(1);
    for (int generation = 2; generation <= 4; generation++) crash_to(m, generation);
    ASSERT_TRUE(m.wait_for_console("fixture-shell: argv [-zsh]\n")) << m.console();
    ASSERT_TRUE(m.wait_for_trace(" " + std::to_string(job) + " fixture_job -- killed by signal 9")) << m.trace();
    for (int generation = 5; generation <= 6; generation++) {
        ASSERT_TRUE(m.control("crash 1"));
        std::string banner = "tyxinit: TyxOS process 1, generation " + std::to_string(generation) + " (reincarnated)\n";
        ASSERT_TRUE(m.wait_for_output(PROCESS_1, banner)) << m.output_of(PROCESS_1);
    }
    // Generation 6 has written its state file and is reaping.
    auto sleeps = [&] { return calls_of(m.parsed_trace(), "tyxinit", "sys_sleep", {{std::to_string(SAFE_MODE_SLEEP)}}); };
    size_t sleeps_before = sleeps();
    ASSERT_TRUE(wait_for([&] { return sleeps() >= sleeps_before + 3; }));
    EXPECT_EQ(count_of(m.console(), "fixture-shell: argv"), 1u) << "one shell: " << m.console();
    std::regex shell_only("generation 6\nsupervisor 0\n0 [0-9]+ [0-9]+ safe-mode shell\n");
    std::string state = last_state_text(m.parsed_trace());
    EXPECT_TRUE(std::regex_match(state, shell_only)) << state;
    EXPECT_EQ(m.stop(), 0);
}

// Boots with the given shells present and crashes process 1 into safe mode.
std::string safe_mode_console(bool with_zsh) {
    init_root root;
    root.add_program("/bin/sh", "fixture_shell");
    if (with_zsh) root.add_program("/bin/zsh", "fixture_shell");
    machine m(root, steady());
    EXPECT_TRUE(m.wait_for_console(READY)) << m.console();
    for (int generation = 2; generation <= 4; generation++) crash_to(m, generation);
    EXPECT_TRUE(m.wait_for_console("fixture-shell: console is controlling terminal")) << m.console();
    // The shell has ended; process 1 reaps it and goes on sleeping and
    // reaping without starting another.
    auto sleeps = [&] { return calls_of(m.parsed_trace(), "tyxinit", "sys_sleep", {{std::to_string(SAFE_MODE_SLEEP)}}); };
    size_t sleeps_before = sleeps();
    EXPECT_TRUE(wait_for([&] { return sleeps() >= sleeps_before + 10; }));
    std::string console = m.console();
    EXPECT_EQ(count_of(console, "fixture-shell: argv"), 1u) << "the shell is not started again";
    std::string trace = m.trace();
    EXPECT_NE(trace.find("sys_exec(\"/bin/zsh\", [\"-zsh\"], null)"), std::string::npos);
    if (!with_zsh) EXPECT_NE(trace.find("sys_exec(\"/bin/sh\", [\"sh\"], null)"), std::string::npos);
    EXPECT_NE(trace.find("sys_ioctl(0, 21518, 0x0) = 0"), std::string::npos) << "TIOCSCTTY on the console";
    EXPECT_EQ(count_of(console, READY), 3u) << "no ready line in safe mode";
    EXPECT_EQ(m.stop(), 0);
    return console;
}

TEST(TyxinitSystem, SafeModeRunsZshAsALoginShellLeadingTheConsole) {
    std::string console = safe_mode_console(true);
    EXPECT_NE(console.find(SAFE_MODE), std::string::npos);
    EXPECT_NE(console.find("fixture-shell: argv [-zsh]\n"
                           "fixture-shell: environment entries 0\n"
                           "fixture-shell: session leader yes\n"
                           "fixture-shell: console is controlling terminal yes\n"),
              std::string::npos)
        << console;
}

TEST(TyxinitSystem, SafeModeWithoutZshRunsSh) {
    std::string console = safe_mode_console(false);
    EXPECT_NE(console.find("fixture-shell: argv [sh]\n"
                           "fixture-shell: environment entries 0\n"
                           "fixture-shell: session leader yes\n"
                           "fixture-shell: console is controlling terminal yes\n"),
              std::string::npos)
        << console;
}

}  // namespace
