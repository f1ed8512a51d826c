/*
 * Runs the whole supervisor against a scripted process 1 and checks what it prints, sends and
 * spawns, from the handshake through the start at load to the restarts and the end of the channel.
 * A test queues its messages and waiting times on fake_pid1 before run_supervisor; what must
 * happen during a spawn wait goes into on_spawn. fake_pid1 logs reads, pongs, spawns and console
 * lines in one events list, which is how their relative order is checked. The supervisor's state
 * is global and is reset before each run.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "fake_kernel.h"
#include "supervisor/adoption.h"
#include "supervisor/job_file.h"
#include "supervisor/spawn.h"
#include "supervisor/supervisor.h"
#include "supervisor_fixture.h"

namespace {

using supervisor_test::console_lines;
using supervisor_test::exited;
using supervisor_test::fake_pid1;
using supervisor_test::message;
using supervisor_test::ping;
using supervisor_test::reset_supervisor;
using supervisor_test::run_supervisor;
using supervisor_test::spawned;

const char* const REPLACED = "tyxinitd: channel closed; this supervisor has been replaced";

using job_files = std::vector<std::pair<std::string, std::string>>;

// A supervisor about to start: process 1 has its welcome ready, the job
// directory lists the given files in order.
struct boot {
    // Declared before pid1, because members are built in this order and pid1 is constructed from
    // k.
    fake::kernel k;
    fake_pid1 pid1{k};
    // The reset comes first so that nothing from an earlier run remains. Queuing the welcome here
    // puts it ahead of whatever a test sends later, which the handshake relies on. The order of
    // files becomes the order of job_table.
    explicit boot(const job_files& files, int32_t generation = 1) {
        reset_supervisor();
        pid1.send(message(MSG_WELCOME, PROTOCOL_VERSION, generation));
        supervisor_test::directory_batch names;
        for (const auto& [name, text] : files) {
            names.push_back(name);
            k.add_file("/etc/tyxinit/" + name, text);
        }
        supervisor_test::serve_directory(k, {names});
    }
    // The events from the first match onward, which lets a test leave out the start. If the event
    // never happened the result is empty, and a comparison with an expected story fails.
    std::vector<std::string> story_from(const std::string& first) const {
        auto it = std::find(pid1.events.begin(), pid1.events.end(), first);
        return std::vector<std::string>(it, pid1.events.end());
    }
};

TEST(SupervisorMain, WithNoJobsShakesHandsCountsZeroAndAnswersPings) {
    boot b({}, 4);
    b.pid1.send(ping(4));
    run_supervisor();
    EXPECT_EQ(b.pid1.events,
              (std::vector<std::string>{"hello", "read welcome", "console: tyxinitd: 0 job(s) loaded, generation 4",
                                        "console: tyxinitd: ready", "read ping", "pong",
                                        std::string("console: ") + REPLACED}));
    ASSERT_EQ(b.pid1.controls.size(), 2u);
    EXPECT_EQ(b.pid1.controls[0].kind, MSG_HELLO);
    // The hello and the pong have the same form: the protocol version in a, zeros in b and c.
    for (const auto& m : b.pid1.controls) {
        EXPECT_EQ(m.a, PROTOCOL_VERSION);
        EXPECT_EQ(m.b, 0);
        EXPECT_EQ(m.c, 0);
    }
    EXPECT_EQ(b.pid1.controls[1].kind, MSG_PONG);
    auto polls = b.k.calls_of(native_call::poll);
    ASSERT_FALSE(polls.empty());
    // With no restart pending, the poll may sleep for the full default timeout.
    EXPECT_EQ(polls[0].args[2], SUPERVISOR_POLL_TIMEOUT);
}

// Process 1 keeps no handshake state: on a new channel it may report a
// job's end or ping before it has read the hello. The handshake passes over
// those two and waits on for the welcome; anything else ends it.
TEST(SupervisorMain, TheHandshakeWaitsForTheWelcomeAndEndsOnAnythingElse) {
    // The line about /etc/tyxinit appears because these rows serve no directory. boot({}) serves
    // an empty one and does not produce it.
    const std::string loaded = "tyxinit: no /etc/tyxinit\ntyxinitd: 0 job(s) loaded, generation 2\ntyxinitd: ready\n" +
                               std::string(REPLACED) + "\n";
    const struct {
        const char* behaviour;
        int32_t hello_result;
        std::vector<channel_message> answers;
        std::string console;
    } cases[] = {
        {"the hello write fails", -1, {}, "tyxinitd: no channel to pid 1\n"},
        {"the hello write is short", 8, {}, "tyxinitd: no channel to pid 1\n"},
        {"no answer at all", 0, {}, "tyxinitd: pid 1 did not answer\n"},
        {"the welcome", 0, {message(MSG_WELCOME, 1, 2)}, loaded},
        {"an exit report and pings ahead of the welcome", 0,
         {exited(4, 21, 256), ping(2), exited(5, 22), ping(2), message(MSG_WELCOME, 1, 2)}, loaded},
        {"a ping and then no answer", 0, {ping()}, "tyxinitd: pid 1 did not answer\n"},
        {"a spawn answer ahead of the welcome", 0, {spawned(1, 20), message(MSG_WELCOME, 1, 2)},
         "tyxinitd: pid 1 did not answer\n"},
        {"a kind of the supervisor's own", 0, {message(MSG_HELLO, 1), message(MSG_WELCOME, 1, 2)},
         "tyxinitd: pid 1 did not answer\n"},
        {"another version", 0, {message(MSG_WELCOME, 2, 1)}, "tyxinitd: protocol mismatch with pid 1\n"},
        {"another version after an exit report", 0, {exited(4, 21), message(MSG_WELCOME, 2, 1)},
         "tyxinitd: protocol mismatch with pid 1\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.behaviour);
        fake::kernel k;
        fake_pid1 pid1(k);
        reset_supervisor();
        // Sets the result of the first write, the hello. The rows with 0 let it succeed, -1 makes
        // it fail and 8 reports fewer bytes than the message has.
        pid1.write_results = {c.hello_result};
        for (const auto& m : c.answers) pid1.send(m);
        run_supervisor();
        EXPECT_EQ(k.console(), c.console);
        bool loaded_jobs = c.console == loaded;
        // A supervisor whose handshake failed must not have opened any file, so the count is 0 for
        // those rows.
        EXPECT_EQ(k.calls_of(native_call::open).size(), loaded_jobs ? 2u : 0u) << "the directory and the state file";
        EXPECT_TRUE(std::none_of(pid1.controls.begin(), pid1.controls.end(),
                                 [](const channel_message& m) { return m.kind == MSG_PONG; }))
            << "no pong for a ping read in the handshake";
    }
}

// Of the five jobs only run and later are started: off is disabled, adopted is already running and
// idle does not ask for a start at load.
TEST(SupervisorMain, StartsEachRunAtLoadJobOnceInTableOrder) {
    boot b({{"run.job", "Program=/bin/run\nLabel=run\nRunAtLoad=yes\n"},
            {"off.job", "Program=/bin/off\nLabel=off\nRunAtLoad=yes\nDisabled=yes\n"},
            {"adopted.job", "Program=/bin/adopted\nLabel=adopted\nRunAtLoad=yes\n"},
            {"idle.job", "Program=/bin/idle\nLabel=idle\n"},
            {"later.job", "Program=/bin/later\nLabel=later\nRunAtLoad=on\n"}},
           3);
    // The highest number listed is 7, so the first spawn is request 8. The line for gone matches
    // no record and adopts nothing.
    b.k.add_file(STATE_FILE_PATH, "generation 3\nsupervisor 2\n3 20 5 gone\n7 21 6 adopted\n");
    // Queues a ping ahead of each spawn answer, so the supervisor has to send a pong while it is
    // still waiting for that answer.
    b.pid1.on_spawn = [&](const spawn_request& r) {
        b.pid1.send(ping(3));  // answered by the wait
        b.pid1.answer_in_order(r);
    };
    // Holds the next ping back until the ready line, so that the main loop reads it and not one of
    // the spawn waits.
    b.pid1.hold_until_ready();
    b.pid1.send(ping(3));
    run_supervisor();
    EXPECT_EQ(b.story_from("hello"),
              (std::vector<std::string>{"hello", "read welcome", "console: tyxinitd: 5 job(s) loaded, generation 3",
                                        "console: tyxinitd: adopting adopted", "console: tyxinitd: starting run",
                                        "spawn 8 run", "read ping", "pong", "read spawned",
                                        "console: tyxinitd: starting later", "spawn 9 later", "read ping", "pong",
                                        "read spawned", "console: tyxinitd: ready",
                                        "read ping", "pong", std::string("console: ") + REPLACED}));
    // The fake's pids are 100 plus the request number: 8 gives 108 for run and 9 gives 109 for
    // later.
    EXPECT_EQ(job_table[0].pid, 108);
    EXPECT_EQ(job_table[2].pid, 21);
    EXPECT_EQ(job_table[2].request_number, 7);
    EXPECT_EQ(job_table[4].pid, 109);
}

// An adopted KeepAlive job whose end is read in the wait for another job's
// answer at load is restarted once, when its throttle is out, and not
// started again at load as well (which gave two live instances).
TEST(SupervisorMain, AnAdoptedJobThatEndsDuringTheStartAtLoadStartsOnce) {
    boot b({{"a.job", "Program=/bin/a\nLabel=first\nRunAtLoad=yes\n"},
            {"k.job", "Program=/bin/k\nLabel=keeper\nRunAtLoad=yes\nKeepAlive=yes\n"}});
    // keeper is adopted as request 4 with start time 0, which makes the start of first request 5.
    b.k.add_file(STATE_FILE_PATH, "generation 1\nsupervisor 2\n4 21 0 keeper\n");
    b.pid1.on_spawn = [&](const spawn_request& r) {
        if (r.request_number == 5) b.pid1.send(exited(4, 21));  // keeper ends in first's wait
        b.pid1.answer_in_order(r);
    };
    b.pid1.hold_until_ready();
    // The throttle is 100 ticks from the start at 0, so 150 quiet ticks are enough for keeper's
    // restart to come due.
    b.pid1.quiet(150);
    run_supervisor();
    int keeper_starts = 0;
    for (const auto& r : b.pid1.spawns) keeper_starts += std::string(r.label) == "keeper";
    EXPECT_EQ(keeper_starts, 1) << testing::PrintToString(b.pid1.events);
    auto said = console_lines(b.k);
    // The two wordings tell the paths apart: "starting" is printed at load, "restarting" by the
    // throttle path.
    EXPECT_EQ(std::count(said.begin(), said.end(), "tyxinitd: starting keeper"), 0);
    EXPECT_EQ(std::count(said.begin(), said.end(), "tyxinitd: restarting keeper"), 1);
}

TEST(SupervisorMain, ARequestThatFailsToBeSentStillUsesUpItsNumber) {
    boot b({{"a.job", "Program=/bin/a\nLabel=a\nRunAtLoad=yes\n"},
            {"b.job", "Program=/bin/b\nLabel=b\nRunAtLoad=yes\n"}});
    b.pid1.write_results = {0, 100};  // the hello goes, a's request comes back short
    run_supervisor();
    // The short write for a is not recorded as a spawn. Request 1 is spent all the same, so b goes
    // out as 2 and gets pid 102.
    ASSERT_EQ(b.pid1.spawns.size(), 1u);
    EXPECT_EQ(b.pid1.spawns[0].request_number, 2);
    EXPECT_EQ(job_table[0].pid, 0);
    EXPECT_EQ(job_table[1].pid, 102);
}

// keeper ends 30 ticks after its start; the loop polls until the rest of
// its throttle is out, answering a ping meanwhile, and restarts it at 100.
// Its second run lasts 200 ticks: restarted as soon as its end is read.
TEST(SupervisorMain, RestartsAKeepAliveJobAtTheEndOfItsThrottleAndServesTheChannelMeanwhile) {
    boot b({{"k.job", "Program=/bin/k\nLabel=keeper\nRunAtLoad=yes\nKeepAlive=yes\n"},
            {"once.job", "Program=/bin/once\nLabel=once\nRunAtLoad=yes\n"}});
    b.pid1.hold_until_ready();
    // Time line of the first run: keeper ends at tick 30, the ping comes at 50 and the throttle is
    // out at 100.
    b.pid1.quiet(30);
    b.pid1.send(exited(1, 101));
    b.pid1.quiet(20);
    b.pid1.send(ping());
    b.pid1.quiet(50);
    b.pid1.on_spawn = [&](const spawn_request& r) {
        b.pid1.answer_in_order(r);
        // Requests 1 and 2 are the starts at load and 3 is keeper's first restart, at tick 100.
        // What follows is queued only then, so that the second run begins at 100 and ends at 300.
        if (r.request_number != 3) return;
        b.pid1.send(exited(2, 102));  // once ends for good
        b.pid1.quiet(200);
        b.pid1.send(exited(3, 103));
    };
    run_supervisor();
    EXPECT_EQ(b.story_from("console: tyxinitd: ready"),
              (std::vector<std::string>{"console: tyxinitd: ready", "read exited", "read ping", "pong",
                                        "console: tyxinitd: restarting keeper", "spawn 3 keeper", "read spawned",
                                        "read exited", "read exited", "console: tyxinitd: restarting keeper",
                                        "spawn 4 keeper", "read spawned", std::string("console: ") + REPLACED}));
    // The last spawn comes at 300 without a further wait, because a run of 200 ticks has outlasted
    // the throttle of 100.
    EXPECT_EQ(b.pid1.spawn_times, (std::vector<int32_t>{0, 0, 100, 300}));
    // Waiting happens inside poll. A sleep would leave the ping at tick 50 unanswered until it was
    // over.
    EXPECT_TRUE(b.k.calls_of(native_call::sleep).empty());
    std::vector<int32_t> timeouts;
    for (int32_t timeout : b.pid1.poll_timeouts) {
        // Drops the idle polls, leaving those shortened for a pending restart: 100 - 30 = 70 ticks
        // after the exit, then 100 - 50 = 50 after the ping.
        if (timeout != SUPERVISOR_POLL_TIMEOUT) timeouts.push_back(timeout);
    }
    EXPECT_EQ(timeouts, (std::vector<int32_t>{70 * POLL_UNITS_PER_TICK, 50 * POLL_UNITS_PER_TICK}))
        << "the polls that wait for the throttle wake when it is out";
    EXPECT_EQ(job_table[1].pid, 0);
}

// A throttle of 10 or more once cost a replacement: the loop goes on serving
// pings for all of its 1000 ticks.
TEST(SupervisorMain, ALongThrottleIsWaitedOutWhileEveryPingIsAnswered) {
    boot b(job_files{{"k.job", "Program=/bin/k\nLabel=keeper\nRunAtLoad=yes\nKeepAlive=yes\nThrottleInterval=10\n"}});
    b.pid1.hold_until_ready();
    b.pid1.send(exited(1, 101));
    // Pings arrive every 200 ticks from 200 to 1200, so some fall before the restart at 1000 and
    // some do not.
    for (int i = 0; i < 6; i++) {
        b.pid1.quiet(200);
        b.pid1.send(ping());
    }
    run_supervisor();
    ASSERT_EQ(b.pid1.spawn_times, (std::vector<int32_t>{0, 1000}));
    auto story = b.story_from("read exited");
    EXPECT_EQ(std::count(story.begin(), story.end(), "pong"), 6);
    // Index 0 is the exit report, and four pings with their pongs fill 1 to 8, which puts the
    // restart at 9.
    EXPECT_EQ(std::find(story.begin(), story.end(), "console: tyxinitd: restarting keeper") - story.begin(), 9)
        << "restarted after the pings at 200 to 800 were answered";
}

TEST(SupervisorMain, EachFailureBitOfThePollEndsWithoutReading) {
    const struct {
        const char* behaviour;
        int16_t revents;
    } cases[] = {
        {"a hang-up with input waiting", POLLIN | POLLHUP},
        {"an error alone", POLLERR},
        {"a hang-up alone", POLLHUP},
        {"an invalid descriptor alone", POLLNVAL},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.behaviour);
        boot b({});
        // A failure bit outranks waiting input: even with POLLIN set, the ping queued next must
        // stay unread.
        b.pid1.fail_channel(c.revents);
        b.pid1.send(ping());
        run_supervisor();
        EXPECT_EQ(console_lines(b.k).back(), REPLACED);
        EXPECT_EQ(b.pid1.channel_reads, 1) << "only the handshake was read";
        // The single control message is the hello.
        EXPECT_EQ(b.pid1.controls.size(), 1u) << "no pong";
    }
}

// Here poll reports no failure and the read itself finds the end, which has its own closing line,
// different from REPLACED.
TEST(SupervisorMain, AnEndOfChannelReadEndsWithChannelClosed) {
    boot b({});
    b.pid1.close_channel();
    run_supervisor();
    EXPECT_EQ(console_lines(b.k).back(), "tyxinitd: channel closed");
}

// Takes the first bytes of the message as they lie in memory. The length is passed explicitly
// because the words contain zero bytes, which would otherwise end the string.
std::string cut(const channel_message& m, size_t bytes) { return std::string(reinterpret_cast<const char*>(&m), bytes); }

// A message is acted on by its first word, however long it is, and read
// against zeros: a cut exit report after a ping names request 0, not the
// ping's version word 1.
TEST(SupervisorMain, ActsOnAShortMessageByItsFirstWordReadAgainstZeros) {
    const struct {
        const char* behaviour;
        std::vector<std::string> messages;
        size_t pongs;
        bool restarted;
    } cases[] = {
        {"an 8-byte exit report", {cut(exited(1, 101), 8)}, 0, true},
        {"an 8-byte ping", {cut(ping(), 8)}, 1, false},
        {"a 4-byte ping", {cut(ping(), 4)}, 1, false},
        {"a ping, then an exit report cut to its kind", {cut(ping(), 16), cut(exited(1, 101), 4)}, 1, false},
        {"a spawn answer that nothing awaits, and an unknown kind", {cut(spawned(1, 2), 16), cut(message(77, 1), 16)},
         0, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.behaviour);
        boot b(job_files{{"k.job", "Program=/bin/k\nLabel=keeper\nRunAtLoad=yes\nKeepAlive=yes\n"}});
        b.pid1.hold_until_ready();
        // With the throttle of 100 already past, an accepted exit report leads to a restart at
        // once, and the number of spawns shows whether it was accepted.
        b.pid1.quiet(500);  // past the throttle
        for (const auto& m : c.messages) b.pid1.send_bytes(m);
        run_supervisor();
        auto story = b.story_from("console: tyxinitd: ready");
        EXPECT_EQ(size_t(std::count(story.begin(), story.end(), "pong")), c.pongs);
        // Eight bytes hold the kind and request 1, enough to find keeper and spawn it again. Four
        // bytes hold the kind alone; the request then reads as 0 and matches no run.
        EXPECT_EQ(b.pid1.spawns.size(), c.restarted ? 2u : 1u);
        EXPECT_EQ(console_lines(b.k).back(), REPLACED);
    }
}

TEST(SupervisorMain, WarnsOnceWhenPingsStopForTheDeadline) {
    // The deadline is 1000 ticks: nine polls of 111 make 999 and bring no warning, while ten of
    // 100 or one of 1000 reach it.
    const struct {
        int32_t ticks_per_timeout;
        int32_t polls;
        int32_t ping_every;  // polls between pings; 0: none at all
        bool warned;
    } cases[] = {{111, 9, 0, false}, {100, 10, 0, true}, {100, 9, 0, false}, {1000, 1, 0, true},
                 {100, 48, 8, false}};  // 800 ticks apart for 4800 ticks: each ping resets the deadline
    const std::string warning = "tyxinitd: pid 1 has not pinged for the deadline -- it may be wedged";
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.polls) + " polls of " + std::to_string(c.ticks_per_timeout) +
                     ", a ping every " + std::to_string(c.ping_every));
        boot b({});
        b.pid1.ticks_per_timeout = c.ticks_per_timeout;
        if (c.ping_every == 0) b.pid1.silence(c.polls);
        // The test for zero comes first because a step of 0 would never end the loop. With 48
        // polls and a ping after every 8, six pings are sent.
        for (int32_t quiet = 0; c.ping_every != 0 && quiet < c.polls; quiet += c.ping_every) {
            b.pid1.silence(c.ping_every);
            b.pid1.send(ping());
        }
        run_supervisor();
        auto lines = console_lines(b.k);
        EXPECT_EQ(std::count(lines.begin(), lines.end(), warning), c.warned ? 1 : 0);
    }
    boot b({});
    b.pid1.silence(12);  // warned
    b.pid1.send(ping());
    // A ping after the warning is answered as usual but does not make a second warning possible in
    // the same run.
    b.pid1.silence(30);  // silent again: no second warning
    b.pid1.send(ping());
    run_supervisor();
    EXPECT_EQ(b.story_from("console: tyxinitd: ready"),
              (std::vector<std::string>{"console: tyxinitd: ready", "console: " + warning, "read ping", "pong",
                                        "read ping", "pong", std::string("console: ") + REPLACED}));
}

// The pings that come while a restart is awaited are answered and count as
// heard: a long wait costs no silence toward process 1 and earns it no
// warning.
TEST(SupervisorMain, PingsReadInALongSpawnWaitAreAnsweredAndCountAsHeard) {
    const std::string warning = "tyxinitd: pid 1 has not pinged for the deadline -- it may be wedged";
    boot b(job_files{{"k.job", "Program=/bin/k\nLabel=keeper\nRunAtLoad=yes\nKeepAlive=yes\n"}});
    b.pid1.hold_until_ready();
    b.pid1.send(exited(1, 101));
    // Moves the clock to 100, when the restart goes out as request 2 and the long wait begins.
    b.pid1.quiet(100);  // the rest of its throttle
    b.pid1.on_spawn = [&](const spawn_request& r) {
        if (r.request_number != 2) return b.pid1.answer_in_order(r);
        for (int i = 0; i < 8; i++) {  // 1600 ticks of waiting
            b.pid1.quiet(200);
            b.pid1.send(ping());
        }
        b.pid1.answer_in_order(r);
        // More silent polls after the answer give the loop the chance to warn. It would do so if
        // it still measured from before the wait.
        b.pid1.silence(5);
    };
    run_supervisor();
    auto story = b.story_from("spawn 2 keeper");
    auto answer = std::find(story.begin(), story.end(), "read spawned");
    // Counting stops at the spawn answer, so these eight pongs were sent during the wait and not
    // caught up on afterwards.
    EXPECT_EQ(std::count(story.begin(), answer, "pong"), 8);
    auto lines = console_lines(b.k);
    EXPECT_EQ(std::count(lines.begin(), lines.end(), warning), 0) << b.k.console();
    // The wait began at 100 and its eighth ping came 8 * 200 ticks later, at 1700.
    EXPECT_EQ(last_ping_heard, 1700);
}

}  // namespace
