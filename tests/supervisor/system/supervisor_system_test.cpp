// tyxinitd under tyxemu with the real tyxinit (or a fixture process 1): each
// test builds a small root with job files, boots it with a short tick, and
// reads what a user would see: the console, the files the jobs wrote, and
// the trace for tick counts and request numbers. The supervisor writes a
// message in pieces while its jobs write to the same console, so its
// messages are read from its own writes in the trace (output_of).
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "count_of.h"
#include "abi/channel.h"
#include "tyxemu_runner.h"

namespace {

using tyxemu_test::machine;
using tyxemu_test::machine_options;
using tyxemu_test::test_root;
using tyxemu_test::trace_line;
using tyxemu_test::writer;
using namespace std::chrono_literals;
using tyxos::channel_message;
using tyxos::CONTROL_MESSAGE_SIZE;
using tyxos::MSG_EXITED;
using tyxos::MSG_SPAWNED;
using tyxos::MSG_WELCOME;
using tyxos::SPAWN_REQUEST_SIZE;

// ---- the trace, as far as the supervisor's channel is concerned ----

std::vector<trace_line> supervisor_calls(const machine& m) {
    std::vector<trace_line> out;
    for (auto& call : m.parsed_trace()) {
        if (call.program == "tyxinitd" && call.result) out.push_back(std::move(call));
    }
    return out;
}

bool on_channel(const trace_line& c) {
    return !c.arguments.empty() && c.arguments[0] == std::to_string(tyxos::SUPERVISOR_CHANNEL_FD);
}

channel_message message_of(const trace_line& c) {
    channel_message m{};
    std::memcpy(&m, c.bytes.data(), std::min(c.bytes.size(), sizeof m));
    return m;
}

// One spawn request as the trace shows it (the bytes are cut at 64, which
// keeps the request number and a short label; a label that runs past the
// cut is kept with TRACE_CUT after it, so that it matches no whole label).
struct traced_spawn {
    int pid;
    long tick;  // when the supervisor wrote it
    int32_t request_number;
    std::string label;
};

std::optional<traced_spawn> spawn_of(const trace_line& c) {
    if (c.call != "sys_write" || !on_channel(c) || c.result != SPAWN_REQUEST_SIZE || c.bytes.size() < 9) {
        return std::nullopt;
    }
    traced_spawn s;
    s.pid = c.pid;
    s.tick = c.tick;
    std::memcpy(&s.request_number, c.bytes.data() + 4, 4);
    s.label = std::string(c.bytes.c_str() + 8);
    if (8 + s.label.size() == c.bytes.size() && c.cut) s.label += tyxemu_test::TRACE_CUT;
    return s;
}

std::vector<traced_spawn> spawns(const machine& m) {
    std::vector<traced_spawn> out;
    for (const auto& c : supervisor_calls(m)) {
        if (auto s = spawn_of(c)) out.push_back(*s);
    }
    return out;
}

// ---- roots and waits ----

const writer SUPERVISOR{"tyxinitd"};
const std::string READY = "tyxinitd: ready\n";

void add_system(test_root& root) {
    root.add_program("/sbin/tyxinit", "tyxinit");
    root.add_program("/bin/tyxinitd", "tyxinitd");
    root.add_program("/bin/sup_job", "sup_job");
    root.add_program("/bin/show_env", "show_env");
    root.add_dir("/etc/tyxinit");
    root.add_dir("/log");
}

using test_support::count_of;

// A file that a job writes: waits until it holds the text.
bool wait_for_file(const test_root& root, const std::string& path, const std::string& text) {
    return tyxemu_test::wait_for([&] { return root.read_file(path).find(text) != std::string::npos; });
}

int supervisor_pid(const machine& m, int skip = 0) {
    std::vector<int> pids;
    for (const auto& c : supervisor_calls(m)) {
        if (std::find(pids.begin(), pids.end(), c.pid) == pids.end()) pids.push_back(c.pid);
    }
    return skip < static_cast<int>(pids.size()) ? pids[skip] : -1;
}

TEST(SupervisorSystem, BootsEachKindOfJob) {
    test_root root;
    add_system(root);
    root.add_file("/etc/tyxinit/plain.job",
                  "Label=plain\nProgram=/bin/sup_job\nArgs=sup_job plain\nRunAtLoad=yes\n"
                  "StandardOut=/log/plain.out\nStandardError=/log/plain.err\n");
    root.add_file("/log/plain.out", "");
    root.add_file("/log/plain.err", "");
    root.add_file("/etc/tyxinit/off.job", "Label=off\nProgram=/bin/sup_job\nArgs=sup_job off\nRunAtLoad=yes\nDisabled=yes\n");
    root.add_file("/etc/tyxinit/idle.job", "Label=idle\nProgram=/bin/sup_job\nArgs=sup_job idle\n");
    root.add_file("/etc/tyxinit/keeper.job",
                  "Label=keeper\nProgram=/bin/sup_job\nArgs=sup_job keeper 5\nRunAtLoad=yes\nKeepAlive=yes\n"
                  "ThrottleInterval=2\n");
    root.add_file("/etc/tyxinit/env.job",
                  "Program=/bin/show_env\nArgs=show_env first second\nRunAtLoad=yes\nEnvironment=HOME=/\n"
                  "Environment=GREETING=hello there\nStandardOut=/log/env.out\n");
    root.add_file("/log/env.out", "");
    root.add_file("/etc/tyxinit/ctty.job",
                  "Label=ctty\nProgram=/bin/show_env\nRunAtLoad=yes\nControllingTerminal=yes\n"
                  "StandardOut=/log/ctty.out\n");
    root.add_file("/log/ctty.out", "");
    machine m(root);
    ASSERT_TRUE(m.wait_for_output(SUPERVISOR, READY)) << m.console() << m.output();
    ASSERT_TRUE(m.wait_for_console_count("sup-job: keeper start", 3)) << m.console();
    ASSERT_TRUE(wait_for_file(root, "/log/env.out", "show-env: done")) << root.read_file("/log/env.out");
    ASSERT_TRUE(wait_for_file(root, "/log/ctty.out", "show-env: done"));
    ASSERT_TRUE(wait_for_file(root, "/log/plain.err", "sup-job: plain errors here\n"));
    std::string console = m.console();
    std::string said = m.output_of(SUPERVISOR);

    EXPECT_NE(said.find("tyxinitd: 6 job(s) loaded, generation 1\n"), std::string::npos) << said;
    for (const char* label : {"plain", "keeper", "/bin/show_env", "ctty"}) {
        EXPECT_EQ(count_of(said, std::string("tyxinitd: starting ") + label + "\n"), 1u) << label;
    }
    for (const char* label : {"off", "idle"}) {
        EXPECT_EQ(count_of(said, std::string("tyxinitd: starting ") + label + "\n"), 0u) << label;
        EXPECT_EQ(count_of(console, std::string("sup-job: ") + label), 0u) << label;
    }
    EXPECT_LT(said.find("tyxinitd: starting ctty\n"), said.find(READY)) << "started at load";

    EXPECT_EQ(count_of(console, "sup-job: plain"), 0u) << "plain writes into its files, not the console";
    EXPECT_NE(root.read_file("/log/plain.out").find("sup-job: plain start "), std::string::npos);

    std::string env = root.read_file("/log/env.out");
    EXPECT_NE(env.find("show-env: arg show_env\nshow-env: arg first\nshow-env: arg second\n"), std::string::npos) << env;
    EXPECT_NE(env.find("show-env: env HOME=/\nshow-env: env GREETING=hello there\n"), std::string::npos) << env;
    EXPECT_NE(env.find("show-env: controlling terminal no\n"), std::string::npos) << env;
    std::string ctty = root.read_file("/log/ctty.out");
    EXPECT_NE(ctty.find("show-env: arg /bin/show_env\n"), std::string::npos) << ctty;
    EXPECT_NE(ctty.find("show-env: controlling terminal yes\n"), std::string::npos) << ctty;

    // The supervisor's requests for keeper lie at least its throttle apart
    // (the throttle counts from the answer to a request, which comes after
    // it). The jobs' own start readings are no measure: each is late by
    // however long its start took.
    std::vector<long> requests;
    ASSERT_TRUE(tyxemu_test::wait_for([&] {
        requests.clear();
        for (const auto& s : spawns(m)) if (s.label == "keeper") requests.push_back(s.tick);
        return requests.size() >= 3;
    })) << m.trace();
    for (size_t i = 1; i < requests.size(); i++) EXPECT_GE(requests[i] - requests[i - 1], 200) << i;
}

// What the supervisor did about one run of a job, from its own calls.
struct traced_run {
    std::string label;
    long started = -1;   // its sys_uptime reading when the answer came
    long ended = -1;     // the tick of its read of the exit report
    long restart = -1;   // the tick of the next request for the same job
    std::vector<long> waits;  // the time-outs of its polls in between, in ticks
};

constexpr long THROTTLE = 100;  // ThrottleInterval 1, the default
constexpr long POLL_UNITS_PER_TICK = 10;
constexpr long READ_SLACK = 20;  // ticks between reading an end and the next pass, on a loaded machine

std::vector<traced_run> runs_of(const std::vector<trace_line>& calls) {
    std::vector<traced_run> runs;
    std::vector<std::pair<int32_t, std::string>> labels;  // request number -> label
    std::vector<std::pair<int32_t, size_t>> running;      // request number -> run index
    auto label_of = [&](int32_t n) {
        for (auto& [number, label] : labels) if (number == n) return label;
        return std::string();
    };
    for (size_t i = 0; i < calls.size(); i++) {
        const trace_line& c = calls[i];
        if (auto s = spawn_of(c)) {
            labels.emplace_back(s->request_number, s->label);
            for (auto& run : runs) if (run.label == s->label && run.ended >= 0 && run.restart < 0) run.restart = s->tick;
            continue;
        }
        if (c.call == "sys_poll" && c.arguments.size() == 3) {
            for (auto& run : runs) if (run.ended >= 0 && run.restart < 0) run.waits.push_back(std::stol(c.arguments[2]) / POLL_UNITS_PER_TICK);
            continue;
        }
        if (c.call != "sys_read" || !on_channel(c) || !c.result || *c.result < 4) continue;
        channel_message m = message_of(c);
        if (m.kind == MSG_SPAWNED && m.b > 0) {
            if (i + 1 >= calls.size() || calls[i + 1].call != "sys_uptime" || !calls[i + 1].result) continue;
            running.emplace_back(m.a, runs.size());
            runs.push_back({label_of(m.a), *calls[i + 1].result});
        } else if (m.kind == MSG_EXITED) {
            for (auto& [number, index] : running) if (number == m.a) runs[index].ended = c.tick;
        }
    }
    return runs;
}

// quick ends 30 ticks after its start: the loop polls out the rest of its
// throttle and restarts it then; slow ran past its throttle: its restart is
// sent at once, with no poll in between.
TEST(SupervisorSystem, RestartsAfterTheRestOfTheThrottleOrAtOnce) {
    test_root root;
    add_system(root);
    root.add_file("/etc/tyxinit/quick.job",
                  "Label=quick\nProgram=/bin/sup_job\nArgs=sup_job quick 30\nRunAtLoad=yes\nKeepAlive=yes\n");
    root.add_file("/etc/tyxinit/slow.job",
                  "Label=slow\nProgram=/bin/sup_job\nArgs=sup_job slow 150\nRunAtLoad=yes\nKeepAlive=yes\n");
    machine_options opts;
    // quick's 30 ticks leave 70 of its throttle: 700 ms for its end to be
    // reported, which a loaded machine needs now and then.
    opts.tick_us = 10000;
    machine m(root, opts);
    auto restarted = [&](const std::string& label) {
        auto runs = runs_of(supervisor_calls(m));
        return std::count_if(runs.begin(), runs.end(), [&](const traced_run& r) { return r.label == label && r.restart >= 0; });
    };
    ASSERT_TRUE(tyxemu_test::wait_for([&] { return restarted("quick") >= 2 && restarted("slow") >= 1; }))
        << m.output_of(SUPERVISOR);
    int quick_waited = 0, slow_checked = 0;
    for (const auto& run : runs_of(supervisor_calls(m))) {
        if (run.restart < 0) continue;
        SCOPED_TRACE(run.label + " started " + std::to_string(run.started) + " ended " + std::to_string(run.ended));
        EXPECT_GE(run.restart - run.started, THROTTLE) << "never restarted within its throttle";
        long ran = run.ended - run.started;
        if (run.label == "quick") {
            EXPECT_GE(ran, 30);
            // An end read just before the throttle is out may find it out
            // by the next pass; one read well before must be waited for.
            if (ran < THROTTLE - READ_SLACK) {
                ASSERT_FALSE(run.waits.empty()) << "its restart waited for the throttle";
                for (long wait : run.waits) EXPECT_LE(wait, THROTTLE - ran) << "the poll wakes when the throttle is out";
                quick_waited++;
            }
        } else if (run.label == "slow") {
            EXPECT_GE(ran, 150);
            EXPECT_TRUE(run.waits.empty()) << "restarted at once";
            slow_checked++;
        }
    }
    EXPECT_GE(quick_waited, 1) << "no end of quick came within its throttle";
    EXPECT_GE(slow_checked, 1);
    EXPECT_EQ(m.trace().find("tyxinitd sys_sleep"), std::string::npos) << "the supervisor never sleeps";
}

// Measured at the kernel's default reckoning of ticks, with ordinary job
// files, for 6000 ticks (60 s at the default 10 ms tick): restarts that
// keep the supervisor busy once got it replaced again and again, and each
// new supervisor started the finished RunAtLoad job anew.
TEST(SupervisorSystem, BusyRestartsCostNoReplacementForAMinuteOfTicks) {
    constexpr long MINUTE_OF_TICKS = 6000;
    const struct {
        const char* behaviour;
        std::vector<std::pair<std::string, std::string>> jobs;  // label, the rest of the file
    } cases[] = {
        {"a KeepAlive job at ThrottleInterval=5 that ends at once",
         {{"blink", "Args=sup_job blink 0\nRunAtLoad=yes\nKeepAlive=yes\nThrottleInterval=5\n"}}},
        {"six KeepAlive jobs that end after 10 ticks",
         {{"q1", "Args=sup_job q1 10\nRunAtLoad=yes\nKeepAlive=yes\n"},
          {"q2", "Args=sup_job q2 10\nRunAtLoad=yes\nKeepAlive=yes\n"},
          {"q3", "Args=sup_job q3 10\nRunAtLoad=yes\nKeepAlive=yes\n"},
          {"q4", "Args=sup_job q4 10\nRunAtLoad=yes\nKeepAlive=yes\n"},
          {"q5", "Args=sup_job q5 10\nRunAtLoad=yes\nKeepAlive=yes\n"},
          {"q6", "Args=sup_job q6 10\nRunAtLoad=yes\nKeepAlive=yes\n"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.behaviour);
        test_root root;
        add_system(root);
        for (const auto& [label, rest] : c.jobs) {
            root.add_file("/etc/tyxinit/" + label + ".job", "Label=" + label + "\nProgram=/bin/sup_job\n" + rest);
        }
        root.add_file("/etc/tyxinit/once.job", "Label=once\nProgram=/bin/sup_job\nArgs=sup_job once 0\nRunAtLoad=yes\n");
        machine_options opts;
        opts.trace = false;
        machine m(root, opts);
        // The jobs' start lines carry the machine's clock.
        const std::regex start_line("sup-job: " + c.jobs.front().first + " start (\\d+)\n");
        auto latest_start = [&] {
            long latest = -1;
            std::string console = m.console();
            for (std::sregex_iterator it(console.begin(), console.end(), start_line), end; it != end; ++it) {
                latest = std::max(latest, std::stol((*it)[1]));
            }
            return latest;
        };
        ASSERT_TRUE(tyxemu_test::wait_for([&] { return latest_start() >= MINUTE_OF_TICKS; }, 60s)) << m.console();
        std::string console = m.console();
        EXPECT_EQ(count_of(console, "tyxinit: supervisor stopped answering; replacing it\n"), 0u) << console;
        EXPECT_EQ(count_of(console, "tyxinitd: ready\n"), 1u);
        EXPECT_EQ(count_of(console, "sup-job: once start"), 1u) << "a finished RunAtLoad job runs once";
        EXPECT_EQ(count_of(console, "it may be wedged"), 0u);
    }
}

// Process 1's fork for keeper's first restart fails: the supervisor says
// so and tries again after the throttle, and keeper runs again.
TEST(SupervisorSystem, AFailedForkOfARestartIsTriedAgainAfterTheThrottle) {
    test_root root;
    add_system(root);
    root.add_file("/etc/tyxinit/keeper.job",
                  "Label=keeper\nProgram=/bin/sup_job\nArgs=sup_job keeper 5\nRunAtLoad=yes\nKeepAlive=yes\n");
    machine_options opts;
    opts.faults = {"tyxinit:fork=-11@3"};  // the supervisor, keeper, then keeper's restart
    machine m(root, opts);
    const std::string failed = "tyxinitd: could not start keeper; trying again in 100 ticks\n";
    ASSERT_TRUE(m.wait_for_output(SUPERVISOR, failed)) << m.output_of(SUPERVISOR);
    ASSERT_TRUE(m.wait_for_console_count("sup-job: keeper start", 2)) << m.console();
    std::string said = m.output_of(SUPERVISOR);
    EXPECT_EQ(count_of(said, failed), 1u) << said;
    size_t at = said.find(failed);
    EXPECT_EQ(said.find("tyxinitd: restarting keeper\n", at), at + failed.size()) << said;
    // The retry's request lies a throttle after the failed one was answered.
    std::vector<long> requests;
    for (const auto& s : spawns(m)) if (s.label == "keeper") requests.push_back(s.tick);
    ASSERT_GE(requests.size(), 3u);
    EXPECT_GE(requests[2] - requests[1], THROTTLE);
}

// A supervisor that is really stuck is still replaced, and its successor
// adopts the running job.
TEST(SupervisorSystem, AFrozenSupervisorIsStillReplaced) {
    test_root root;
    add_system(root);
    root.add_file("/etc/tyxinit/long.job", "Label=long\nProgram=/bin/sup_job\nArgs=sup_job long\nRunAtLoad=yes\n");
    machine m(root);
    ASSERT_TRUE(m.wait_for_output(SUPERVISOR, READY)) << m.console();
    const int old_pid = supervisor_pid(m);
    ASSERT_GT(old_pid, 1);
    ASSERT_TRUE(m.control("freeze " + std::to_string(old_pid)));
    ASSERT_TRUE(m.wait_for_console("tyxinit: supervisor stopped answering; replacing it\n")) << m.console();
    ASSERT_TRUE(m.wait_for_output_count(SUPERVISOR, READY, 2)) << m.output_of(SUPERVISOR);
    EXPECT_NE(m.output_of(SUPERVISOR).find("tyxinitd: adopting long\n"), std::string::npos);
    EXPECT_EQ(count_of(m.console(), "sup-job: long start"), 1u);
}

// Two jobs running when the supervisor goes: one for good, one KeepAlive that
// ends later.
void add_running_pair(test_root& root) {
    add_system(root);
    root.add_file("/etc/tyxinit/long.job", "Label=long\nProgram=/bin/sup_job\nArgs=sup_job long\nRunAtLoad=yes\n");
    root.add_file("/etc/tyxinit/keeper.job",
                  "Label=keeper\nProgram=/bin/sup_job\nArgs=sup_job keeper 1500\nRunAtLoad=yes\nKeepAlive=yes\n");
}

// After the old supervisor's requests 1 and 2, the new supervisor adopts
// both jobs, starts neither, and restarts keeper under request 3.
void expect_adoption_then_restart(machine& m, const std::string& count_line, int old_pid) {
    // The new supervisor's own words: the old one's last ones may come between them.
    int new_pid = -1;
    ASSERT_TRUE(tyxemu_test::wait_for([&] { return (new_pid = supervisor_pid(m, 1)) > 0; })) << m.output_of(SUPERVISOR);
    const writer fresh{"tyxinitd", new_pid};
    ASSERT_TRUE(m.wait_for_output(fresh, count_line)) << m.output_of(fresh);
    ASSERT_TRUE(m.wait_for_output(fresh, READY)) << m.output_of(fresh);
    ASSERT_TRUE(m.wait_for_output(fresh, "tyxinitd: restarting keeper\n")) << m.output_of(fresh);
    ASSERT_TRUE(m.wait_for_console_count("sup-job: keeper start", 2)) << m.console();
    std::string said = m.output_of(fresh);
    std::string after = said.substr(said.rfind(count_line));  // the new supervisor's
    EXPECT_NE(after.find("tyxinitd: adopting long\n"), std::string::npos) << after;
    EXPECT_NE(after.find("tyxinitd: adopting keeper\n"), std::string::npos) << after;
    EXPECT_EQ(count_of(after, "tyxinitd: starting"), 0u) << after;
    EXPECT_EQ(count_of(m.console(), "sup-job: long start"), 1u);

    std::vector<traced_spawn> all = spawns(m);
    std::vector<std::pair<int32_t, std::string>> old_requests, new_requests;
    for (const auto& s : all) (s.pid == old_pid ? old_requests : new_requests).emplace_back(s.request_number, s.label);
    EXPECT_EQ(old_requests.size(), 2u);
    ASSERT_FALSE(new_requests.empty());
    EXPECT_EQ(new_requests[0], (std::pair<int32_t, std::string>{3, "keeper"})) << "numbers go on above the old ones";

    // The new supervisor heard keeper's end under the old request number.
    int32_t keeper_number = 0;
    for (const auto& [number, label] : old_requests) if (label == "keeper") keeper_number = number;
    bool heard = false;
    for (const auto& c : supervisor_calls(m)) {
        if (c.pid == old_pid || c.call != "sys_read" || !on_channel(c) || c.result != CONTROL_MESSAGE_SIZE) continue;
        channel_message msg = message_of(c);
        if (msg.kind == MSG_EXITED && msg.a == keeper_number) heard = true;
    }
    EXPECT_TRUE(heard);
}

TEST(SupervisorSystem, ANewSupervisorAdoptsTheJobsOfAKilledOne) {
    test_root root;
    add_running_pair(root);
    machine m(root);
    ASSERT_TRUE(m.wait_for_output(SUPERVISOR, READY)) << m.console();
    ASSERT_TRUE(m.wait_for_console("sup-job: long start")) << m.console();
    int old_pid = supervisor_pid(m);
    ASSERT_GT(old_pid, 1);
    ASSERT_TRUE(m.control("kill " + std::to_string(old_pid)));
    expect_adoption_then_restart(m, "tyxinitd: 2 job(s) loaded, generation 1\n", old_pid);
    EXPECT_EQ(count_of(m.output_of(SUPERVISOR), "tyxinitd: 2 job(s) loaded, generation 1\n"), 2u);
}

TEST(SupervisorSystem, AfterProcess1CrashesTheJobsAreReclaimedAndAdopted) {
    test_root root;
    add_running_pair(root);
    machine m(root);
    ASSERT_TRUE(m.wait_for_output(SUPERVISOR, READY)) << m.console();
    ASSERT_TRUE(m.wait_for_console("sup-job: long start")) << m.console();
    int old_pid = supervisor_pid(m);
    ASSERT_TRUE(m.control("crash 1"));
    ASSERT_TRUE(m.wait_for_output({"tyxinit", 1}, "tyxinit: reclaimed 2 running job(s) from /proc/tyxinit\n"))
        << m.output_of({"tyxinit", 1});
    expect_adoption_then_restart(m, "tyxinitd: 2 job(s) loaded, generation 2\n", old_pid);
}

// A job that ends while no supervisor listens is neither lost nor run
// again. Process 1 is held while the supervisor and the job die, so that one
// pass of its reaper restarts the supervisor and then reaps the job.
TEST(SupervisorSystem, AnEndNoSupervisorHeardIsToldToTheNextAfterItAdopts) {
    test_root root;
    add_system(root);
    root.add_file("/etc/tyxinit/long.job", "Label=long\nProgram=/bin/sup_job\nArgs=sup_job long\nRunAtLoad=yes\n");
    machine m(root);
    ASSERT_TRUE(m.wait_for_output(SUPERVISOR, READY)) << m.console();
    ASSERT_TRUE(m.wait_for_console("sup-job: long start")) << m.console();
    const int old_pid = supervisor_pid(m);
    int job_pid = 0;
    for (const auto& c : supervisor_calls(m)) {
        if (c.call == "sys_read" && on_channel(c) && c.result == CONTROL_MESSAGE_SIZE &&
            message_of(c).kind == MSG_SPAWNED) {
            job_pid = message_of(c).b;
        }
    }
    ASSERT_GT(old_pid, 1);
    ASSERT_GT(job_pid, 1);
    ASSERT_TRUE(m.control("freeze 1"));
    ASSERT_TRUE(m.wait_for_trace(" 1 tyxinit -- frozen")) << m.trace();
    ASSERT_TRUE(m.control("kill " + std::to_string(old_pid)));
    ASSERT_TRUE(m.control("kill " + std::to_string(job_pid)));
    ASSERT_TRUE(m.wait_for_trace(" " + std::to_string(old_pid) + " tyxinitd -- killed by signal")) << m.trace();
    ASSERT_TRUE(m.wait_for_trace(" " + std::to_string(job_pid) + " sup_job -- killed by signal")) << m.trace();
    ASSERT_TRUE(m.control("thaw 1"));
    ASSERT_TRUE(m.wait_for_output_count(SUPERVISOR, READY, 2)) << m.output_of(SUPERVISOR);

    const int new_pid = supervisor_pid(m, 1);
    // The end that no supervisor heard stayed listed: the new supervisor
    // adopts the job, and only then, after its welcome, hears of its end.
    std::vector<channel_message> heard;
    ASSERT_TRUE(tyxemu_test::wait_for([&] {
        heard.clear();
        for (const auto& c : supervisor_calls(m)) {
            if (c.pid == new_pid && c.call == "sys_read" && on_channel(c)) heard.push_back(message_of(c));
        }
        return std::any_of(heard.begin(), heard.end(), [](const channel_message& h) { return h.kind == MSG_EXITED; });
    })) << m.trace();
    EXPECT_EQ(heard.front().kind, MSG_WELCOME) << "nothing ahead of the welcome";
    auto exited = std::find_if(heard.begin(), heard.end(), [](const channel_message& h) { return h.kind == MSG_EXITED; });
    EXPECT_EQ(exited->b, job_pid);
    std::string said = m.output_of(SUPERVISOR);
    EXPECT_EQ(count_of(said, "tyxinitd: adopting long\n"), 1u) << said;
    EXPECT_EQ(count_of(said, "tyxinitd: pid 1 did not answer\n"), 0u) << said;
    EXPECT_EQ(supervisor_pid(m, 2), -1) << "no third supervisor";
    EXPECT_EQ(count_of(said, "tyxinitd: starting long\n"), 1u) << "a job that ran once and ended is not run again: " << said;
}

// A socket at a host path of the root, for as long as the test runs.
void add_socket(const test_root& root, const std::string& tyxos_path) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::string host = root.host_path(tyxos_path);
    ASSERT_LT(host.size(), sizeof address.sun_path);
    std::strcpy(address.sun_path, host.c_str());
    int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0) << host;
    close(fd);  // the node stays
}

// An entry named like a job file that is no file to read would block the
// supervisor for good, and every supervisor after it: a FIFO is passed by
// its entry type; behind a link, the kernel opens no FIFO or socket, a loop
// of links opens nothing, and the console, which has nothing to read, is
// closed unread. Either way the supervisor gets ready and starts a.
TEST(SupervisorSystem, AJobFileThatLeadsToNoFileIsPassedBy) {
    const struct {
        const char* behaviour;
        std::function<void(test_root&)> add;
        bool opened = true;
    } cases[] = {
        {"a FIFO", [](test_root& root) { root.add_fifo("/etc/tyxinit/pipe.job"); }, false},
        {"a link to a FIFO",
         [](test_root& root) {
             root.add_dir("/tmp");
             root.add_fifo("/tmp/fifo");
             root.add_symlink("/etc/tyxinit/pipe.job", "/tmp/fifo");
         }},
        {"a link to a socket",
         [](test_root& root) {
             root.add_dir("/tmp");
             add_socket(root, "/tmp/sock");
             root.add_symlink("/etc/tyxinit/pipe.job", "/tmp/sock");
         }},
        {"a link to the console", [](test_root& root) { root.add_symlink("/etc/tyxinit/pipe.job", "/dev/console"); }},
        {"a loop of links",
         [](test_root& root) {
             root.add_symlink("/etc/tyxinit/pipe.job", "loop.job");
             root.add_symlink("/etc/tyxinit/loop.job", "pipe.job");
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.behaviour);
        test_root root;
        add_system(root);
        c.add(root);
        root.add_file("/etc/tyxinit/a.job", "Label=a\nProgram=/bin/sup_job\nArgs=sup_job a\nRunAtLoad=yes\n");
        machine m(root);
        ASSERT_TRUE(m.wait_for_output(SUPERVISOR, READY, 10s)) << m.console();
        ASSERT_TRUE(m.wait_for_console("sup-job: a start")) << m.console();
        EXPECT_NE(m.output_of(SUPERVISOR).find("tyxinitd: 1 job(s) loaded, generation 1\n"), std::string::npos);
        const auto calls = supervisor_calls(m);
        bool opened = std::any_of(calls.begin(), calls.end(), [](const trace_line& call) {
            return call.call == "sys_open" && call.text.find("pipe.job") != std::string::npos;
        });
        EXPECT_EQ(opened, c.opened) << "a FIFO's own entry is passed by unopened";
    }
}

TEST(SupervisorSystem, FortyJobFilesLoadThirtyTwo) {
    test_root root;
    add_system(root);
    for (int i = 0; i < 40; i++) {
        root.add_file("/etc/tyxinit/job" + std::to_string(i) + ".job",
                      "Label=job" + std::to_string(i) + "\nProgram=/bin/sup_job\n");
    }
    machine m(root);
    ASSERT_TRUE(m.wait_for_output(SUPERVISOR, READY)) << m.console();
    std::string said = m.output_of(SUPERVISOR);
    EXPECT_NE(said.find("tyxinitd: 32 job(s) loaded, generation 1\n"), std::string::npos) << said;
    // The supervisor's own words, for all their "tyxinit: ".
    std::regex refused(R"(tyxinit: too many jobs, ignoring /etc/tyxinit/job\d+\.job\n)");
    auto begin = std::sregex_iterator(said.begin(), said.end(), refused);
    EXPECT_EQ(std::distance(begin, std::sregex_iterator()), 8) << said;
}

TEST(SupervisorSystem, PingsAndAnEndDuringAWaitAreHandledAndTheRestartWaitsItsTurn) {
    test_root root;
    root.add_program("/sbin/tyxinit", "fixture_pid1");
    root.add_program("/bin/tyxinitd", "tyxinitd");
    for (const char* name : {"a", "b", "c"}) {
        root.add_file(std::string("/etc/tyxinit/") + name + ".job",
                      std::string("Label=") + name + "\nProgram=/bin/none\nRunAtLoad=yes\nKeepAlive=yes\n");
    }
    machine m(root);
    bool done = m.wait_for_console("fixture-pid1: done\n");
    std::string console = m.console();
    ASSERT_EQ(console.find("FAIL"), std::string::npos) << console;
    ASSERT_TRUE(done) << console << m.output();

    std::regex spawn_line(R"(fixture-pid1: spawn (\d+) (\w+)\n)");
    std::vector<std::pair<int, std::string>> seen;
    for (std::sregex_iterator it(console.begin(), console.end(), spawn_line), end; it != end; ++it) {
        seen.emplace_back(std::stoi((*it)[1]), (*it)[2]);
    }
    ASSERT_EQ(seen.size(), 5u) << console;
    for (int i = 0; i < 5; i++) EXPECT_EQ(seen[i].first, i + 1);
    EXPECT_EQ(seen[3].second, seen[1].second) << "the 2nd job restarted after the 3rd's wait";
    EXPECT_EQ(seen[4].second, seen[2].second) << "the 3rd job's answer reached its record";
    EXPECT_EQ(count_of(console, "fixture-pid1: pong\n"), 2u) << "the ping in the wait got its pong";

    // From the supervisor's own calls: the 3rd request's answer was read
    // before the 4th request was written. Its fast calls reach the trace a
    // little after the console has shown what came of them.
    long third_answer = -1, fourth_request = -1;
    tyxemu_test::wait_for([&] {
        third_answer = fourth_request = -1;
        const auto calls = supervisor_calls(m);
        for (size_t i = 0; i < calls.size(); i++) {
            const trace_line& c = calls[i];
            if (auto s = spawn_of(c); s && s->request_number == 4) fourth_request = static_cast<long>(i);
            if (c.call == "sys_read" && on_channel(c) && c.result == CONTROL_MESSAGE_SIZE &&
                message_of(c).kind == MSG_SPAWNED && message_of(c).a == 3) {
                third_answer = static_cast<long>(i);
            }
        }
        return third_answer >= 0 && fourth_request >= 0;
    });
    ASSERT_GE(third_answer, 0) << m.trace();
    ASSERT_GE(fourth_request, 0) << m.trace();
    EXPECT_LT(third_answer, fourth_request);
    std::string said = m.output_of(SUPERVISOR);
    EXPECT_LT(said.find(READY), said.find("tyxinitd: restarting " + seen[1].second + "\n")) << said;
}

}  // namespace
