/*
 * Checks how a job record becomes a spawn request, how the supervisor sends it and waits for the
 * answer, and how ends and failed starts turn into restarts. fake_pid1 plays process 1: its
 * on_spawn handler runs for a request that arrives and queues the messages that the wait then
 * reads, while its event list keeps the order of sends, reads and console lines. Time is the fake
 * kernel's now, which the tests move by hand. Nothing restarts by itself: handle_job_exit and
 * start_job only set a restart due, and start_due_restarts sends it once the clock has got there.
 * reset_supervisor has to come before load_job, which appends to the shared job table.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "fake_kernel.h"
#include "supervisor/job_file.h"
#include "supervisor/spawn.h"
#include "supervisor/supervisor.h"
#include "supervisor_fixture.h"

namespace {

using supervisor_test::exited;
using supervisor_test::fake_pid1;
using supervisor_test::ping;
using supervisor_test::reset_supervisor;
using supervisor_test::spawned;

// Parses one job file into the next record and returns it.
job_spec& load_job(const std::string& text) {
    // A kernel for this call alone, separate from the one the test holds, so the parse leaves no
    // calls or console text in what the test checks later.
    fake::kernel k;
    k.add_file("/t.job", text);
    EXPECT_EQ(parse_job_file("/t.job"), 0);
    // The parse has just counted the record, so it is the last one. Later loads take the following
    // records, and references returned earlier stay good.
    return job_table[job_count - 1];
}

// A record whose vectors point at strings of the given lengths, for sizes
// that no parsed record reaches.
struct sized_job {
    job_spec job{};
    // These own the characters that job.argv and job.envp point at, so the object must outlive
    // every use of its job, and a copy would still point into the original.
    std::vector<std::string> args, env;
    sized_job(const std::vector<size_t>& arg_lengths, const std::vector<size_t>& env_lengths) {
        reset_job_spec(job);
        std::strcpy(job.label, "big");
        std::strcpy(job.program, "/bin/big");
        // Neighbouring entries get different letters, so a wrong offset shows: entry 0 is all a,
        // entry 15 all p.
        for (size_t i = 0; i < arg_lengths.size(); i++) args.push_back(std::string(arg_lengths[i], 'a' + i % 26));
        for (size_t i = 0; i < env_lengths.size(); i++) env.push_back(std::string(env_lengths[i], 'A' + i % 26));
        // Pointers are taken only after all strings are in place. Growing the vector moves the
        // strings, and a short string keeps its characters inside the object, so an earlier
        // pointer could dangle.
        for (size_t i = 0; i < args.size(); i++) job.argv[i] = args[i].data();
        job.argv[args.size()] = nullptr;
        for (size_t i = 0; i < env.size(); i++) job.envp[i] = env[i].data();
        job.envp[env.size()] = nullptr;
        job.env_count = static_cast<int32_t>(env.size());
    }
};

TEST(BuildSpawnRequest, FillsEveryFieldAndZeroesTheRest) {
    reset_supervisor();
    job_spec& job = load_job(
        "Program=/bin/web\nLabel=" + std::string(70, 'w') +
        "\nArgs=web --port 80\nEnvironment=HOME=/\nEnvironment=TERM=vt100\nStandardIn=/dev/console\n"
        "StandardOut=/log/out\nControllingTerminal=yes\n");
    spawn_request request;
    // Filled with a nonzero byte first, so that anything build_spawn_request fails to write shows
    // up in the checks for zero.
    std::memset(&request, 0x5a, sizeof request);
    ASSERT_EQ(build_spawn_request(request, job, 42), 0);
    EXPECT_EQ(request.kind, MSG_SPAWN);
    EXPECT_EQ(request.request_number, 42);
    // The label was already cut from 70 to 63 characters by the parse.
    EXPECT_EQ(std::string(request.label), std::string(63, 'w'));
    EXPECT_STREQ(request.program, "/bin/web");
    EXPECT_STREQ(request.stdin_path, "/dev/console");
    EXPECT_STREQ(request.stdout_path, "/log/out");
    EXPECT_STREQ(request.stderr_path, "");
    EXPECT_EQ(request.controlling_terminal, 1u);
    EXPECT_EQ(request.arg_count, 3u);
    EXPECT_EQ(request.env_count, 2u);
    // Each offset is the previous one plus length and terminator: web takes 4, --port 7 and 80
    // takes 3, so the environment starts at 14 and its second entry at 14 + 7 = 21. The remaining
    // elements are zero, so comparing the whole arrays also checks the unused offsets.
    const uint16_t arg_offsets[MAX_SPAWN_ARGS] = {0, 4, 11};
    const uint16_t env_offsets[MAX_SPAWN_ENV] = {14, 21};
    EXPECT_EQ(std::memcmp(request.arg_offsets, arg_offsets, sizeof arg_offsets), 0);
    EXPECT_EQ(std::memcmp(request.env_offsets, env_offsets, sizeof env_offsets), 0);
    // An octal escape takes at most three digits, so \000 ends before the 80. With the literal's
    // own terminator this is 32 bytes, and everything from byte 32 on must be zero.
    const char strings[] = "web\0--port\00080\0HOME=/\0TERM=vt100";
    EXPECT_EQ(std::memcmp(request.strings, strings, sizeof strings), 0);
    for (size_t i = sizeof strings; i < SPAWN_STRINGS_SIZE; i++) ASSERT_EQ(request.strings[i], 0) << i;
    // Bytes after each text field's terminator are zero as well.
    EXPECT_EQ(request.program[sizeof "/bin/web"], 0);
    EXPECT_EQ(request.stderr_path[PATH_SIZE - 1], 0);

    // Process 1's reader takes it back apart into the same vectors.
    spawn_vectors vectors;
    read_spawn_request(request, vectors);
    EXPECT_EQ(fake::string_vector(vectors.argv), (std::vector<std::string>{"web", "--port", "80"}));
    EXPECT_EQ(fake::string_vector(vectors.envp), (std::vector<std::string>{"HOME=/", "TERM=vt100"}));
}

TEST(BuildSpawnRequest, ExactlyFillsTheStringAreaAndNotOneByteMore) {
    // Each string costs its length plus one. 16 * 64 = 1024 fits and 15 * 64 + 65 = 1025 does not;
    // 4 * 250 + 24 = 1024 fits and one more in the environment does not. Arguments and environment
    // share the one area.
    const struct {
        const char* behaviour;
        std::vector<size_t> args, env;
        int32_t result;
    } cases[] = {
        {"16 arguments of 64 bytes each", std::vector<size_t>(16, 63), {}, 0},
        {"16 arguments, one byte more", {63, 63, 63, 63, 63, 63, 63, 63, 63, 63, 63, 63, 63, 63, 63, 64}, {}, -1},
        {"arguments and environment together fill 1024", {249, 249, 249, 249}, {23}, 0},
        {"the environment entry one byte longer", {249, 249, 249, 249}, {24}, -1},
        {"one argument of 1023 characters", {1023}, {}, 0},
        {"one argument of 1024 characters", {1024}, {}, -1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.behaviour);
        sized_job big(c.args, c.env);
        spawn_request request;
        EXPECT_EQ(build_spawn_request(request, big.job, 1), c.result);
        if (c.result == 0) {
            EXPECT_EQ(request.arg_count, c.args.size());
            EXPECT_EQ(request.strings[SPAWN_STRINGS_SIZE - 1], '\0');
            // No case has more than one environment entry, so the last string packed is either
            // that entry or the last argument.
            uint16_t last = c.env.empty() ? request.arg_offsets[c.args.size() - 1] : request.env_offsets[0];
            // The vectors hold lengths, so this is offset + length + terminator, for example 1000
            // + 23 + 1 = 1024.
            EXPECT_EQ(last + (c.env.empty() ? c.args.back() : c.env[0]) + 1, size_t(SPAWN_STRINGS_SIZE));
        }
    }
}

TEST(BuildSpawnRequest, NeverPacksASeventeenthArgument) {
    sized_job big(std::vector<size_t>(16, 3), {});
    std::string seventeenth = "seventeenth";
    // Overwrites the null pointer that sized_job put at index 16. The packing has to stop at the
    // limit by count, since the vector no longer ends there.
    big.job.argv[MAX_JOB_ARGS] = seventeenth.data();  // no null pointer after the 16th
    spawn_request request;
    ASSERT_EQ(build_spawn_request(request, big.job, 1), 0);
    EXPECT_EQ(request.arg_count, 16u);
    EXPECT_EQ(std::string(request.strings + request.arg_offsets[15]), "ppp");
    // 16 arguments of 3 characters take 4 bytes each, so byte 64 is the first one after them.
    EXPECT_EQ(request.strings[16 * 4], '\0') << "nothing packed after the 16th";
}

TEST(SendSpawnRequest, RecordsAPositivePidAndLeavesTheJobStoppedOtherwise) {
    // Only a positive answer is a pid. 0 and negative values are returned to the caller but must
    // not mark the job as running.
    const struct {
        int32_t answer;
        bool running;
    } cases[] = {{321, true}, {0, false}, {-1, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.answer);
        fake::kernel k;
        reset_supervisor();
        job_spec& job = load_job("Program=/bin/a\n");
        next_request_number = 7;
        fake_pid1 pid1(k);
        pid1.on_spawn = [&](const spawn_request& r) {
            // The clock moves between the request and its answer, so a start time of 500 proves it
            // is taken when the answer is read.
            k.now = 500;  // the answer is read later than the request was sent
            pid1.send(spawned(r.request_number, c.answer));
        };
        EXPECT_EQ(send_spawn_request(job), c.answer);
        // The number is used up whatever the answer, so a late message about this request cannot
        // be taken for the next one.
        EXPECT_EQ(next_request_number, 8);
        EXPECT_EQ(job.pid, c.running ? c.answer : 0);
        EXPECT_EQ(job.request_number, c.running ? 7 : 0);
        EXPECT_EQ(job.start_time, c.running ? 500 : 0);
        EXPECT_EQ(k.console(), "");
    }
}

TEST(SendSpawnRequest, UsesUpItsNumberWhenTheRequestIsNotBuiltOrNotSent) {
    {
        fake::kernel k;
        reset_supervisor();
        // 1024 characters need 1025 bytes with the terminator, one more than the string area
        // holds.
        sized_job big({1024}, {});
        fake_pid1 pid1(k);
        EXPECT_EQ(send_spawn_request(big.job), -1);
        EXPECT_EQ(k.console(), "tyxinitd: big: job too large to send\n");
        EXPECT_TRUE(pid1.spawns.empty());
        EXPECT_EQ(next_request_number, 2);
    }
    {
        fake::kernel k;
        reset_supervisor();
        job_spec& job = load_job("Program=/bin/a\n");
        fake_pid1 pid1(k);
        // The write reports fewer bytes than the request has. That counts as not sent, so no
        // answer is awaited, which the read count of 0 shows.
        pid1.write_results = {1000};  // a short write
        EXPECT_EQ(send_spawn_request(job), -1);
        EXPECT_EQ(pid1.channel_reads, 0);
        // send_spawn_request itself is silent here; the message about trying again comes from
        // start_job.
        EXPECT_EQ(k.console(), "");
        EXPECT_EQ(next_request_number, 2);
        EXPECT_EQ(job.pid, 0);
    }
}

// The answer may have been lost with a failed read: the supervisor ends,
// as its loop does, and the next one's adoption finds whether the job runs.
TEST(SendSpawnRequest, AFailedReadEndsTheSupervisor) {
    fake::kernel k;
    reset_supervisor();
    // KeepAlive matters here: without it no retry would be set anyway, and the last check would
    // prove nothing.
    job_spec& job = load_job("Program=/bin/a\nKeepAlive=yes\n");
    fake_pid1 pid1(k);
    pid1.on_spawn = [&](const spawn_request&) { pid1.send(ping()); /* then the channel ends */ };
    // The supervisor's exit appears as an exception, so the test can go on and look at the state
    // it left.
    EXPECT_THROW(start_job(job), fake::process_exit);
    EXPECT_EQ(job.pid, 0);
    EXPECT_EQ(k.console(), "tyxinitd: channel closed\n");
    EXPECT_EQ(ticks_until_next_restart(), NO_RESTART_DUE) << "no retry: the job may well run";
}

// A wait that drops pings adds its length to the silence that gets a
// healthy supervisor replaced: each one read gets its pong at once.
TEST(SendSpawnRequest, AnswersPingsAndDropsForeignAnswersWhileItWaits) {
    fake::kernel k;
    reset_supervisor();
    job_spec& job = load_job("Program=/bin/a\n");
    fake_pid1 pid1(k);
    pid1.on_spawn = [&](const spawn_request& r) {
        k.now = 300;
        pid1.send(ping());
        // The answer to another request must neither end the wait nor put pid 999 in the record.
        pid1.send(spawned(r.request_number + 5, 999));  // no wait is pending for it
        pid1.send(supervisor_test::message(MSG_WELCOME, 1, 1));
        // A ping is recognised by its kind and needs no further fields, so even this short one
        // gets its pong.
        pid1.send_bytes(std::string(reinterpret_cast<const char*>(&MSG_PING), sizeof MSG_PING));  // its kind alone
        channel_message own = spawned(r.request_number, 55);
        // The request number matches but the message ends before the pid, so the wait has to go on
        // to the full answer that follows.
        pid1.send_bytes(std::string(reinterpret_cast<const char*>(&own), 8));  // cut before the pid: no answer
        pid1.send(own);
    };
    EXPECT_EQ(send_spawn_request(job), 55);
    EXPECT_EQ(job.pid, 55);
    // Each pong comes before the next read. The last two spawned messages are the cut one and the
    // complete one that ends the wait.
    EXPECT_EQ(pid1.events, (std::vector<std::string>{"spawn 1 /bin/a", "read ping", "pong", "read spawned", "read welcome",
                                                     "read ping", "pong", "read spawned", "read spawned"}));
    // Pings read during the wait count as heard, just like those read outside it.
    EXPECT_EQ(last_ping_heard, 300);
}

// B, a running KeepAlive job, ends while A's start is awaited. Its restart
// is only set due: the wait goes on to A's answer, and the restart is sent
// after it, so no wait ever holds another.
struct ended_in_a_wait {
    // Declared before pid1, because members are initialised in this order and pid1 is built on k.
    fake::kernel k;
    fake_pid1 pid1{k};
    job_spec* a;
    job_spec* b;
    ended_in_a_wait() {
        reset_supervisor();
        a = &load_job("Program=/bin/a\nLabel=a\n");
        b = &load_job("Program=/bin/b\nLabel=b\nKeepAlive=yes\n");
        // Makes b look started without a request: an end report for number 5 and pid 40 will match
        // it.
        b->pid = 40;
        b->request_number = 5;
        b->start_time = 950;  // 50 ticks before A's start: half its throttle left
        k.now = 1000;
        next_request_number = 10;
    }
};

TEST(SendSpawnRequest, AnEndReadInTheWaitSetsItsRestartDueAndTheWaitGoesOn) {
    ended_in_a_wait t;
    t.pid1.on_spawn = [&](const spawn_request& r) {
        // Only A's request, number 10, gets the scripted messages. The restart of b sent later
        // takes the fixture's ordinary answer.
        if (r.request_number != 10) return t.pid1.answer_in_order(r);
        // The end of b is queued before A's answer, so the wait reads it first.
        t.pid1.send(exited(5, 40, 0));
        t.pid1.send(spawned(10, 201));
    };
    EXPECT_EQ(send_spawn_request(*t.a), 201);
    EXPECT_EQ(t.pid1.events, (std::vector<std::string>{"spawn 10 a", "read exited", "read spawned"}));
    EXPECT_EQ(t.a->pid, 201);
    EXPECT_EQ(t.b->pid, 0);
    // The number is cleared with the pid, so a second report for 5 finds no job.
    EXPECT_EQ(t.b->request_number, 0);
    // b started at 950 with a throttle of 100 ticks, so at 1000 it has 50 left.
    EXPECT_EQ(ticks_until_next_restart(), 50);
    start_due_restarts();
    EXPECT_EQ(t.pid1.spawns.size(), 1u) << "not due yet";
    t.k.now = 1050;
    start_due_restarts();
    ASSERT_EQ(t.pid1.spawns.size(), 2u);
    EXPECT_EQ(t.pid1.spawns[1].request_number, 11);
    EXPECT_EQ(t.b->pid, 111);
    EXPECT_EQ(ticks_until_next_restart(), NO_RESTART_DUE);
    // Written once, when the restart is sent; neither the end of b nor the first start of a writes
    // a line.
    EXPECT_EQ(t.k.console(), "tyxinitd: restarting b\n");
}

// Two KeepAlive jobs, b and c: each request for one is answered only after
// the other's end has been reported. However long that goes on, every
// request's answer is read before the next request is sent.
TEST(StartDueRestarts, NeverSendsARequestWhileAnotherIsAwaited) {
    // Enough rounds that restarts sent from inside a wait would nest deeply instead of passing by
    // chance.
    constexpr size_t REQUESTS = 200;
    ended_in_a_wait t;
    job_spec* c = &load_job("Program=/bin/c\nLabel=c\nKeepAlive=yes\n");
    t.b->start_time = 0;  // long ago: every restart is due at once
    c->pid = 41;
    c->request_number = 6;
    t.pid1.on_spawn = [&](const spawn_request& r) {
        job_spec* other = r.label == std::string("b") ? c : t.b;
        // Reports the other job's end ahead of the answer, so each wait sets a new restart due. At
        // the last request no end is sent, both jobs stay up and the loop below can finish.
        if (other->pid != 0 && t.pid1.spawns.size() < REQUESTS) t.pid1.send(exited(other->request_number, other->pid));
        t.pid1.send(spawned(r.request_number, 200 + r.request_number));
    };
    handle_job_exit(5, 40, 0);
    while (ticks_until_next_restart() != NO_RESTART_DUE) {
        // One step is the whole throttle of these jobs, so the restart that is pending is due when
        // start_due_restarts looks.
        t.k.now += THROTTLE_SCALE;
        start_due_restarts();
    }
    ASSERT_EQ(t.pid1.spawns.size(), REQUESTS);
    // True from a request until its answer is read. A second spawn event in between would mean
    // that two waits overlap.
    bool awaited = false;
    for (const std::string& event : t.pid1.events) {
        if (event.rfind("spawn ", 0) == 0) {
            EXPECT_FALSE(awaited) << "a request sent inside another's wait";
            awaited = true;
        } else if (event == "read spawned") {
            awaited = false;
        }
    }
    EXPECT_GT(t.b->pid, 0);
    EXPECT_GT(c->pid, 0);
}

TEST(HandleJobExit, SetsAKeepAliveJobsRestartDueAtTheEndOfItsThrottle) {
    // The restart is due at start time plus throttle * 100 ticks, so left is that minus the time
    // the job ran and never less than 0: 3 * 100 - 30 = 270, while a run of 100 or 150 ticks at
    // throttle 1 leaves nothing.
    const struct {
        int32_t throttle;
        int32_t ran;
        int32_t left;  // ticks until the restart is due
    } cases[] = {{1, 30, 70}, {1, 99, 1}, {1, 100, 0}, {1, 150, 0}, {3, 30, 270}, {10, 0, 1000}};
    for (const auto& c : cases) {
        SCOPED_TRACE("throttle " + std::to_string(c.throttle) + ", ran " + std::to_string(c.ran));
        fake::kernel k;
        reset_supervisor();
        job_spec& job = load_job("Program=/bin/k\nLabel=keeper\nKeepAlive=yes\nThrottleInterval=" +
                                 std::to_string(c.throttle) + "\n");
        fake_pid1 pid1(k);
        job.pid = 30;
        job.request_number = 4;
        job.start_time = 1000;
        next_request_number = 9;
        k.now = 1000 + c.ran;
        handle_job_exit(4, 30, 0);
        EXPECT_EQ(job.pid, 0);
        // Holds even when the restart is due at once; the sending is left to start_due_restarts.
        EXPECT_TRUE(pid1.events.empty()) << "nothing is sent or written at the end itself";
        EXPECT_EQ(ticks_until_next_restart(), c.left);
        if (c.left > 0) {
            // Stops one tick short of the due time to show that the restart does not go early; the
            // last tick is added after the check.
            k.now += c.left - 1;
            start_due_restarts();
            EXPECT_TRUE(pid1.spawns.empty()) << "one tick early";
            k.now++;
        }
        start_due_restarts();
        EXPECT_EQ(pid1.events, (std::vector<std::string>{"console: tyxinitd: restarting keeper", "spawn 9 keeper",
                                                         "read spawned"}));
        ASSERT_EQ(pid1.spawn_times.size(), 1u);
        // Counted from the start at 1000: a run of 30 at throttle 3 restarts at 1300, a run of 150
        // at throttle 1 at 1150.
        EXPECT_EQ(pid1.spawn_times[0], 1000 + std::max(c.ran, c.throttle * THROTTLE_SCALE));
        EXPECT_EQ(job.pid, 109);
        EXPECT_EQ(job.request_number, 9);
        EXPECT_TRUE(k.calls_of(native_call::sleep).empty()) << "the supervisor never sleeps";
    }
}

// A KeepAlive job whose start failed is tried again one throttle after the
// attempt, for as long as it keeps failing; any other job is left stopped.
TEST(StartJob, RetriesAFailedStartOfAKeepAliveJobAfterItsThrottle) {
    const struct {
        const char* behaviour;
        std::string extra;
        std::vector<int32_t> answers;  // what process 1 answers each request
        std::vector<std::string> console;
        size_t tries;
    } cases[] = {
        {"a failed fork, then a start", "KeepAlive=yes\n", {-1, 77},
         {"tyxinitd: could not start k; trying again in 100 ticks", "tyxinitd: restarting k"}, 2},
        {"a pid of 0, then two failed forks, at a throttle of 3", "KeepAlive=yes\nThrottleInterval=3\n",
         {0, -11, -1, 88},
         {"tyxinitd: could not start k; trying again in 300 ticks", "tyxinitd: restarting k",
          "tyxinitd: could not start k; trying again in 300 ticks", "tyxinitd: restarting k",
          "tyxinitd: could not start k; trying again in 300 ticks", "tyxinitd: restarting k"},
         4},
        {"a job without KeepAlive", "", {-1}, {}, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.behaviour);
        fake::kernel k;
        reset_supervisor();
        job_spec& job = load_job("Program=/bin/k\nLabel=k\n" + c.extra);
        fake_pid1 pid1(k);
        size_t answered = 0;
        // Gives the listed answers in turn. The loop condition below stops at as many requests as
        // there are answers, which keeps the index in range.
        pid1.on_spawn = [&](const spawn_request& r) { pid1.send(spawned(r.request_number, c.answers[answered++])); };
        k.now = 500;
        start_job(job);
        while (ticks_until_next_restart() != NO_RESTART_DUE && pid1.spawns.size() < c.answers.size()) {
            // Jumps straight to the due time, so the gaps between the recorded spawn times are
            // exactly the waits that were set.
            k.now += ticks_until_next_restart();
            start_due_restarts();
        }
        EXPECT_EQ(supervisor_test::console_lines(k), c.console);
        ASSERT_EQ(pid1.spawn_times.size(), c.tries);
        for (size_t i = 1; i < c.tries; i++) {
            // The throttle runs from the failed attempt: 100 ticks in the first case, 300 between
            // each of the four tries in the second.
            EXPECT_EQ(pid1.spawn_times[i] - pid1.spawn_times[i - 1], job.throttle_interval * THROTTLE_SCALE) << i;
        }
        bool started = c.answers.back() > 0;
        EXPECT_EQ(job.pid, started ? c.answers.back() : 0);
        EXPECT_EQ(ticks_until_next_restart(), NO_RESTART_DUE);
    }
}

TEST(StartJob, ARequestThatDidNotGoIsTriedAgainToo) {
    fake::kernel k;
    reset_supervisor();
    job_spec& job = load_job("Program=/bin/k\nLabel=k\nKeepAlive=yes\n");
    fake_pid1 pid1(k);
    // A request that was never fully written has no answer to fail, yet it must lead to the same
    // retry as a refused start.
    pid1.write_results = {1000};  // a short write: process 1 drops what it got
    start_job(job);
    EXPECT_TRUE(pid1.spawns.empty());
    EXPECT_EQ(k.console(), "tyxinitd: could not start k; trying again in 100 ticks\n");
    EXPECT_EQ(ticks_until_next_restart(), 100);
}

TEST(HandleJobExit, StopsAJobWithoutKeepAliveAndIgnoresUnknownNumbers) {
    fake::kernel k;
    reset_supervisor();
    job_spec& once = load_job("Program=/bin/once\n");
    job_spec& other = load_job("Program=/bin/other\nKeepAlive=yes\n");
    fake_pid1 pid1(k);
    once.pid = 30;
    once.request_number = 4;
    // KeepAlive is set on this job, so if its old number were matched, a restart would become due
    // and the checks at the end would fail.
    other.pid = 0;  // a stopped record keeps a stale number: never matched
    other.request_number = 6;
    handle_job_exit(6, 31, 0);
    handle_job_exit(99, 32, 0);
    // The only report that matches a running job. Without KeepAlive the record is just cleared and
    // nothing is sent.
    handle_job_exit(4, 30, 9);
    EXPECT_EQ(once.pid, 0);
    EXPECT_EQ(once.request_number, 0);
    EXPECT_EQ(ticks_until_next_restart(), NO_RESTART_DUE);
    EXPECT_TRUE(pid1.events.empty());
}

TEST(FindJobByRequest, TakesTheFirstRunningRecordWithTheNumber) {
    reset_supervisor();
    job_spec& first = load_job("Program=/bin/a\n");
    job_spec& second = load_job("Program=/bin/b\n");
    job_spec& third = load_job("Program=/bin/c\n");
    // Comes first in the table with the same number, but has no pid and so must be passed over. Of
    // the two running records the one earlier in the table is taken.
    first.request_number = 3;  // stopped
    second.request_number = 3;
    second.pid = 8;
    third.request_number = 3;
    third.pid = 9;
    EXPECT_EQ(find_job_by_request(3), &second);
    EXPECT_EQ(find_job_by_request(4), nullptr);
}

}  // namespace
