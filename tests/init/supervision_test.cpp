/*
 * Exercises process 1's side of its channel to the supervisor, through single messages, whole
 * main-loop passes and supervisor starts. A pass waits in poll, or sleeps when there is no
 * channel, handles at most one message, runs the ping and silence timers, then reaps children and
 * reports ended jobs. The tests steer it with a settable clock, queued messages, poll answers and
 * a list of ended pids, and read the results from process1, running_jobs and the call trace. Two
 * orders matter throughout: a job is written down before its gate opens, and its end is reported
 * before it is struck from the state file.
 */
#include <gtest/gtest.h>

#include "init/state_file.h"
#include "init/supervision.h"
#include "init_fixture.h"

namespace {

using strings = std::vector<std::string>;
using messages = std::vector<channel_message>;

// A copy of what one poll was given, taken during the call because the pollfd behind the pointer
// need not outlive it.
struct poll_seen {
    int32_t fd;
    int16_t events;
    int16_t revents;
    int32_t count;
    int32_t timeout;
};

class Supervision : public init_test {
protected:
    // Each poll answers with the next entry: revents bits with result 1, or
    // 0 for a timeout; once they run out, timeouts.
    void polls(std::initializer_list<int16_t> answers) {
        // Adds to the queue, so a later call extends the answers. Even an empty list is useful: it
        // installs the handler, and each poll then times out.
        poll_answers.insert(poll_answers.end(), answers.begin(), answers.end());
        k.on(nc::poll, [this](fake::call_record& r) -> int64_t {
            auto* p = reinterpret_cast<pollfd*>(r.args[0]);
            // Recorded before an answer is stored, so revents here is the value that the caller
            // passed in.
            seen.push_back({p->fd, p->events, p->revents, static_cast<int32_t>(r.args[1]),
                            static_cast<int32_t>(r.args[2])});
            if (poll_answers.empty()) return 0;
            int16_t bits = poll_answers.front();
            poll_answers.pop_front();
            p->revents = bits;
            // The result follows poll's own convention: the number of ready descriptors, or 0 for
            // a timeout.
            return bits == 0 ? 0 : 1;
        });
    }

    // One pass at the clock reading given.
    void pass_at(int32_t now) {
        // The fake clock moves when a test sets it or when the code under test sleeps, so a
        // deadline can be met to the exact tick.
        k.now = now;
        main_loop_pass();
    }

    std::deque<int16_t> poll_answers;
    std::vector<poll_seen> seen;
};

TEST_F(Supervision, HelloIsAnsweredWithWelcomeWhateverItsVersion) {
    connect();
    process1.generation = 3;
    send(message(MSG_HELLO, PROTOCOL_VERSION));
    // Version 7 is not process 1's own, yet the answer is the same welcome, with version 1 and the
    // current generation.
    send(message(MSG_HELLO, 7));
    send(message(MSG_HELLO, PROTOCOL_VERSION));
    for (int i = 0; i < 3; i++) EXPECT_TRUE(handle_channel_message());
    EXPECT_EQ(sent(), (messages{message(MSG_WELCOME, 1, 3), message(MSG_WELCOME, 1, 3),
                                message(MSG_WELCOME, 1, 3)}));
    // Process 1 cannot know what kind of message comes next, so each read must have room for the
    // largest one, a spawn request.
    for (const auto& c : k.calls_of(nc::read)) EXPECT_EQ(c.args[2], SPAWN_REQUEST_SIZE);
}

TEST_F(Supervision, SpawnWritesTheJobDownThenOpensItsGateThenAnswersWithThePid) {
    connect(50);
    process1.supervisor_pid = 8;
    // Numbers well away from the state file's descriptor 3 make it plain in the trace which write
    // goes to the gate.
    socket_pair(12, 13);
    send(make_request(5, "demo", "/bin/job"));
    k.script(nc::fork, {21});
    k.now = 130;
    EXPECT_TRUE(handle_channel_message());
    // The child gets its pid first, so if process 1 dies before the opening it can look itself up
    // in the state file. That works only because the file is written before "o" is sent. The
    // answer to the supervisor comes last and holds four little-endian words: kind 0x81, request
    // 5, pid 21 and status 0.
    EXPECT_EQ(trace(), (strings{"read 7 1684", "socketpair 1 1 0", "fork", "close 13",
                                "write 12 \"" + std::string("\x15\0\0\0", 4) + "\"", "uptime",
                                "open /proc/tyxinit 1", "write 3 \"generation 1\nsupervisor 8\n5 21 130 demo\n\"",
                                "close 3", "write 12 \"o\"", "close 12",
                                "write 7 \"" + std::string("\x81\0\0\0\5\0\0\0\x15\0\0\0\0\0\0\0", 16) + "\""}));
    EXPECT_EQ(sent(), messages{message(MSG_SPAWNED, 5, 21, 0)});
    EXPECT_EQ(running_jobs.entries[0].pid, 21);
    EXPECT_EQ(running_jobs.entries[0].start_time, 130);
}

TEST_F(Supervision, AFailedStateFileWriteStillOpensTheGate) {
    connect();
    socket_pair(12, 13);
    k.add_file("/proc/tyxinit", "");
    // Makes each open fail, not just the next one. The job is in the table even though its text
    // could not be stored, so it is started and answered as usual.
    k.on(nc::open, [](fake::call_record&) { return int64_t{-1}; });
    send(make_request(5, "demo", "/bin/job"));
    k.script(nc::fork, {21});
    EXPECT_TRUE(handle_channel_message());
    auto t = trace();
    EXPECT_NE(std::find(t.begin(), t.end(), "write 12 \"o\""), t.end()) << k.log();
    EXPECT_EQ(sent(), messages{message(MSG_SPAWNED, 5, 21, 0)});
}

TEST_F(Supervision, SpawnWhoseForkFailsIsAnsweredWithMinusOneAndChangesNothing) {
    connect();
    send(make_request(6, "demo", "/bin/job"));
    k.script(nc::fork, {-1});
    EXPECT_TRUE(handle_channel_message());
    // The answer carries the request's own number, 6, which tells the supervisor which of its
    // requests came to nothing.
    EXPECT_EQ(sent(), messages{message(MSG_SPAWNED, 6, -1, 0)});
    EXPECT_TRUE(state_texts().empty());
    EXPECT_EQ(running_jobs.entries[0].pid, 0);
}

TEST_F(Supervision, SpawnWithAFullTableForksNothingAndAnswersMinusOne) {
    connect();
    // Fills the table by hand. A job without an entry could not be reported when it ends, so the
    // table is checked before the gate and the fork are made.
    for (int i = 0; i < MAX_RUNNING_JOBS; i++) {
        running_jobs.entries[i].pid = 100 + i;
        running_jobs.entries[i].request_number = i + 1;
        std::strcpy(running_jobs.entries[i].label, "j");
    }
    spawn_request request = make_request(33, "extra", "/bin/job");
    // The message prints 63 of the 64 bytes, so the label gets its NUL on this path too, although
    // no gate or child is made.
    std::memset(request.label, 'x', sizeof request.label);  // no NUL of its own
    send(request);
    EXPECT_TRUE(handle_channel_message());
    EXPECT_TRUE(k.calls_of(nc::fork).empty());
    EXPECT_TRUE(k.calls_of(nc::socketpair).empty());
    EXPECT_EQ(sent(), messages{message(MSG_SPAWNED, 33, -1, 0)});
    EXPECT_TRUE(state_texts().empty()) << "nothing changed";
    EXPECT_EQ(k.console(), "tyxinit: job table full; " + std::string(63, 'x') + " not started\n");
}

TEST_F(Supervision, AnAnswerWhoseWriteFailsOrIsCutIsWrittenAgainAtTheNextPass) {
    // An answer is 16 bytes long, so a result of 8 means half of it went out. Both that and -1
    // count as not delivered.
    for (int64_t failed : {-1, 8}) {
        init_harness h;
        h.connect();
        h.socket_pair(12, 13);
        h.send(make_request(5, "demo", "/bin/job"));
        h.k.script(nc::fork, {21});
        // The gate's pid, the state file, the gate's opening, the answer.
        h.k.script(nc::write, {4, 60, 1, failed});
        EXPECT_TRUE(handle_channel_message());
        // Timeouts keep the following passes from reading the channel, so whatever is sent comes
        // from the retry alone.
        h.k.on(nc::poll, [](fake::call_record&) { return int64_t{0}; });
        // sent() also lists the attempt that failed, so one retry makes two equal messages. The
        // second pass must add no third.
        const messages answered = {message(MSG_SPAWNED, 5, 21, 0), message(MSG_SPAWNED, 5, 21, 0)};
        main_loop_pass();
        EXPECT_EQ(h.sent(), answered) << failed << ": written again";
        main_loop_pass();
        EXPECT_EQ(h.sent(), answered) << failed << ": and only until it went through";
    }
}

TEST_F(Supervision, PongNotesTheTimeAndOtherKindsAreIgnored) {
    connect(10);
    k.now = 345;
    send(message(MSG_PONG, PROTOCOL_VERSION));
    EXPECT_TRUE(handle_channel_message());
    EXPECT_EQ(process1.last_pong_time, 345);
    EXPECT_EQ(process1.last_ping_time, 10);
    // Includes the kinds that process 1 itself sends, such as MSG_WELCOME and MSG_PING. Coming in,
    // they are ignored like unknown numbers, and the channel stays open.
    for (uint32_t kind : {0u, 4u, 127u, MSG_WELCOME, MSG_SPAWNED, MSG_EXITED, MSG_PING, 0xffffffffu}) {
        send(message(kind, 1, 2, 3));
        EXPECT_TRUE(handle_channel_message()) << kind;
    }
    EXPECT_TRUE(sent().empty());
    EXPECT_EQ(process1.last_pong_time, 345);
    // The one clock reading belongs to the pong; ignored messages do not even ask for the time.
    EXPECT_EQ(k.calls_of(nc::uptime).size(), 1u);
}

TEST_F(Supervision, AClosedOrFailedReadReportsTheChannelClosed) {
    connect();
    // Nothing was queued, so the read returns 0, which is how a closed peer shows itself.
    EXPECT_FALSE(handle_channel_message()) << "read gave 0";
    k.script(nc::read, {-1});
    EXPECT_FALSE(handle_channel_message()) << "read failed";
    EXPECT_TRUE(sent().empty());
}

// A spawn request that one read does not return whole is one the supervisor
// has already given up (its write came back short): it is passed over,
// without a fork and without an answer, and the channel stays open.
TEST_F(Supervision, ASpawnRequestReadShortIsPassedOverWithoutAForkOrAnAnswer) {
    connect();
    const spawn_request whole = make_request(1, "first", "/bin/first", {"first", "arg"});
    send(whole);
    // The short sizes are the kind word alone, the length of an ordinary message, and one byte
    // less than a whole request. The middle one matters most, as it would pass a length check
    // meant for the other kinds.
    for (size_t size : {sizeof(uint32_t), sizeof(channel_message), sizeof(spawn_request) - 1}) send(&whole, size);
    send(make_request(2, "second", "/bin/second"));
    // Two pids for five messages: a fork for one of the short requests would use up 22 and leave
    // the last request with a wrong answer.
    k.script(nc::fork, {21, 22});
    for (int i = 0; i < 5; i++) EXPECT_TRUE(handle_channel_message()) << "message " << i;
    EXPECT_EQ(k.calls_of(nc::fork).size(), 2u);
    EXPECT_EQ(sent(), (messages{message(MSG_SPAWNED, 1, 21), message(MSG_SPAWNED, 2, 22)}));
    EXPECT_EQ(state_texts().size(), 2u);
    EXPECT_EQ(running_jobs.entries[1].pid, 22);
}

TEST_F(Supervision, StartSupervisorConnectsANewChannel) {
    k.script(nc::fork, {41});
    k.now = 77;
    // Process 1 keeps descriptor 3 of the pair as the channel. Both times start at 77, so a new
    // supervisor has the full silence limit before it, whatever the old one left behind.
    EXPECT_EQ(start_supervisor(), 41);
    EXPECT_EQ(trace(), (strings{"socketpair 1 1 0", "fork", "close 4", "uptime"}));
    EXPECT_EQ(process1.channel_fd, 3);
    EXPECT_EQ(process1.supervisor_pid, 41);
    EXPECT_EQ(process1.last_ping_time, 77);
    EXPECT_EQ(process1.last_pong_time, 77);
}

TEST_F(Supervision, SupervisorChildFindsItsEndOnDescriptorThree) {
    // The first number is process 1's end, the second the supervisor's. With 3 and 4, the child
    // closes its copy of 3, then moves 4 onto 3 and closes 4. With 5 and 3 its end is already in
    // place and must not be closed or moved.
    struct row {
        int32_t first;
        int32_t second;
        strings moves;
    } rows[] = {
        {3, 4, {"close 3", "close 3", "dup2 4 3", "close 4"}},
        {5, 3, {"close 5"}},
    };
    for (auto& r : rows) {
        init_harness h;
        h.socket_pair(r.first, r.second);
        h.k.script(nc::fork, {0});
        EXPECT_THROW(start_supervisor(), fake::process_exit);
        strings expected = {"socketpair 1 1 0", "fork"};
        expected.insert(expected.end(), r.moves.begin(), r.moves.end());
        expected.insert(expected.end(), {"exec /bin/tyxinitd [tyxinitd] null",
                                         "write 1 \"tyxinit: cannot exec /bin/tyxinitd\n\"", "exit"});
        EXPECT_EQ(h.trace(), expected) << r.first << "," << r.second;
        // Unlike a job, the supervisor must not call setsid.
        auto t = h.trace();
        EXPECT_EQ(std::count(t.begin(), t.end(), "setsid"), 0) << "the supervisor keeps process 1's session";
    }
}

TEST_F(Supervision, AFailedStartLeavesTheProcessValuesAlone) {
    struct row {
        const char* name;
        std::function<void(init_harness&)> fault;
        strings calls;
    } rows[] = {
        {"socketpair fails", [](init_harness& h) { h.k.script(nc::socketpair, {-1}); },
         {"socketpair 1 1 0", "write 1 \"tyxinit: socketpair failed\n\""}},
        {"fork fails", [](init_harness& h) { h.k.script(nc::fork, {-1}); },
         {"socketpair 1 1 0", "fork", "close 3", "close 4"}},
    };
    for (auto& r : rows) {
        init_harness h;
        process1.channel_fd = -1;
        // Made-up values that differ from one another, so that a start which changed one of them
        // before failing would be noticed.
        process1.supervisor_pid = 40;
        process1.last_ping_time = 5;
        process1.last_pong_time = 6;
        r.fault(h);
        // Only the socketpair failure prints a message. After a failed fork both ends are closed
        // again, so repeated attempts do not use up descriptors.
        EXPECT_EQ(start_supervisor(), -1) << r.name;
        EXPECT_EQ(h.trace(), r.calls) << r.name;
        EXPECT_EQ(process1.channel_fd, -1);
        EXPECT_EQ(process1.supervisor_pid, 40);
        EXPECT_EQ(process1.last_ping_time, 5);
        EXPECT_EQ(process1.last_pong_time, 6);
    }
}

TEST_F(Supervision, APassWithoutAChannelSleepsAndOnlyReaps) {
    main_loop_pass();
    // Without a channel there is no poll to wait in, so the short sleep keeps the loop from
    // spinning. The clock is not read, because the timers concern the supervisor alone.
    EXPECT_EQ(trace(), (strings{"sleep 10", "wait -1 1"}));
}

TEST_F(Supervision, APassPollsTheChannelForInputWithItsTimeout) {
    connect();
    polls({0});
    main_loop_pass();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].fd, CHANNEL);
    EXPECT_EQ(seen[0].events, POLLIN);
    // Zero going in means that a timeout or a failed poll cannot be taken for input left over from
    // earlier.
    EXPECT_EQ(seen[0].revents, 0);
    EXPECT_EQ(seen[0].count, 1);
    EXPECT_EQ(seen[0].timeout, CHANNEL_POLL_TIMEOUT);
    EXPECT_EQ(trace(), (strings{"poll count=1 timeout=200", "uptime", "wait -1 1"})) << "no sleep after a poll";
}

TEST_F(Supervision, APollResultWithoutInputNeitherReadsNorSleeps) {
    // None of these includes POLLIN, and only POLLIN leads to a read.
    for (int16_t bits : {POLLHUP, POLLERR, POLLNVAL, static_cast<int16_t>(POLLHUP | POLLERR)}) {
        init_harness h;
        process1.channel_fd = CHANNEL;
        process1.supervisor_pid = SUPERVISOR;
        h.k.on(nc::poll, [bits](fake::call_record& r) -> int64_t {
            reinterpret_cast<pollfd*>(r.args[0])->revents = bits;
            return 1;
        });
        main_loop_pass();
        EXPECT_EQ(h.trace(), (strings{"poll count=1 timeout=200", "uptime", "wait -1 1"})) << bits;
        EXPECT_EQ(process1.channel_fd, CHANNEL) << "the channel is closed only by a read or a death";
    }
}

TEST_F(Supervision, APollFailureIsNoInputEither) {
    connect();
    // The scripted -1 sets no revents bits, so the pass goes on to its timers and to reaping as
    // after a timeout.
    k.script(nc::poll, {-1});
    main_loop_pass();
    EXPECT_EQ(trace(), (strings{"poll count=1 timeout=200", "uptime", "wait -1 1"}));
}

TEST_F(Supervision, AClosedChannelIsClosedAndThePassGoesOnToReap) {
    connect();
    // With POLLIN set the pass reads, and as no message is queued the read gives 0. That result,
    // not the hang-up bit, closes the channel.
    polls({POLLIN | POLLHUP});
    main_loop_pass();
    EXPECT_EQ(trace(), (strings{"poll count=1 timeout=200", "read 7 1684", "close 7", "wait -1 1"}))
        << "no sleep, and no timers without a channel";
    EXPECT_EQ(process1.channel_fd, -1);
    // A closed channel is no proof of death. The pid is kept so that the reaping step can
    // recognise the supervisor and restart it then.
    EXPECT_EQ(process1.supervisor_pid, SUPERVISOR) << "the restart waits for its death";
}

TEST_F(Supervision, OneMessagePerPass) {
    connect();
    send(message(MSG_HELLO, 1));
    send(message(MSG_HELLO, 1));
    // Both messages are waiting from the start, yet a pass takes just one, so timers and reaping
    // get their turn even when many are queued.
    polls({POLLIN, POLLIN});
    main_loop_pass();
    EXPECT_EQ(sent().size(), 1u);
    main_loop_pass();
    EXPECT_EQ(sent().size(), 2u);
}

TEST_F(Supervision, PingsEveryIntervalFromTheLastPing) {
    connect(1000);
    process1.generation = 2;
    polls({});
    // A pong in between keeps the silence deadline away.
    struct row {
        int32_t now;
        bool ping;
    } rows[] = {{1199, false}, {1200, true}, {1399, false}, {1450, true}, {1649, false}, {1650, true}};
    for (auto& r : rows) {
        size_t before = sent().size();
        process1.last_pong_time = r.now;
        pass_at(r.now);
        EXPECT_EQ(sent().size() - before, r.ping ? 1u : 0u) << r.now;
        if (r.ping) {
            EXPECT_EQ(sent().back(), message(MSG_PING, 1, 2, 0));
            EXPECT_EQ(process1.last_ping_time, r.now);
        }
    }
}

TEST_F(Supervision, TheClockComparesSignedAcrossItsWrap) {
    // Fifty ticks lead to INT32_MAX, one more wraps to INT32_MIN, and 149 follow, 200 in all. The
    // elapsed time must come from a wrapping difference: compared directly, the new reading looks
    // far older than the last ping.
    connect(INT32_MAX - 50);
    polls({});
    // Sets the last pong to the present, so that the ping timer is the only one due.
    process1.last_pong_time = INT32_MIN + 149;
    pass_at(INT32_MIN + 149);  // 200 ticks after the start
    EXPECT_EQ(sent(), messages{message(MSG_PING, 1, 1, 0)});
}

TEST_F(Supervision, ASilentSupervisorIsReplacedAtTheDeadline) {
    connect(100);
    polls({});
    k.script(nc::fork, {41});
    // 999 ticks of silence, one short of the limit of 1000, while the ping is long overdue and
    // goes out.
    pass_at(1099);
    EXPECT_EQ(process1.supervisor_pid, SUPERVISOR);
    EXPECT_EQ(sent(), messages{message(MSG_PING, 1, 1, 0)}) << "pings go on while it is silent";
    size_t from = k.calls.size();
    pass_at(1100);
    // The old supervisor is killed and its channel closed before the new pair is made. There is no
    // restart delay here, unlike after a death, and the state file is rewritten at once to name
    // the new pid.
    EXPECT_EQ(trace(from), (strings{
                               "poll count=1 timeout=200",
                               "uptime",
                               "write 1 \"tyxinit: supervisor stopped answering; replacing it\n\"",
                               "kill 40",
                               "close 7",
                               "socketpair 1 1 0",
                               "fork",
                               "close 4",
                               "uptime",
                               "write 1 \"tyxinit: new supervisor started\n\"",
                               "open /proc/tyxinit 1",
                               "write 3 \"generation 1\nsupervisor 41\n\"",
                               "close 3",
                               "wait -1 1",
                           }));
    EXPECT_EQ(process1.channel_fd, 3);
    EXPECT_EQ(process1.last_ping_time, 1100);
    EXPECT_EQ(process1.last_pong_time, 1100);

    // The killed supervisor's death, when reaped, is no one's business.
    ended = {{SUPERVISOR, 9}};
    from = k.calls.size();
    pass_at(1150);
    EXPECT_EQ(trace(from), (strings{"poll count=1 timeout=200", "uptime", "wait -1 1", "wait -1 1"}));
}

TEST_F(Supervision, APongKeepsTheSupervisor) {
    connect(0);
    // The first pass reads the pong and the next two time out. The fourth pass finds the list used
    // up, which is a timeout as well.
    polls({POLLIN, 0, 0});
    send(message(MSG_PONG, 1));
    pass_at(999);  // the pong is read here
    pass_at(1500);
    pass_at(1998);
    EXPECT_EQ(process1.supervisor_pid, SUPERVISOR);
    k.script(nc::fork, {41});
    // The pong was noted at 999, so 1998 is 999 ticks later and 1999 reaches the limit of 1000.
    pass_at(1999);
    EXPECT_EQ(process1.supervisor_pid, 41) << "1000 ticks after the pong";
}

TEST_F(Supervision, AReplacementWhoseStartFailsRestartsWhenTheOldOneIsReaped) {
    connect(0);
    polls({});
    k.script(nc::socketpair, {-1});
    pass_at(1000);
    EXPECT_EQ(fd1_text(),
              "tyxinit: supervisor stopped answering; replacing it\n"
              "tyxinit: socketpair failed\n");
    EXPECT_EQ(process1.channel_fd, -1);
    // If the pid were cleared here, the later death of 40 would not be recognised and no new
    // supervisor would be started.
    EXPECT_EQ(process1.supervisor_pid, SUPERVISOR) << "the old pid is kept until it is reaped";
    EXPECT_EQ(state_texts(), strings{"generation 1\nsupervisor 40\n"});

    ended = {{SUPERVISOR, 9}};
    k.script(nc::fork, {42});
    size_t from = k.calls.size();
    pass_at(1010);
    // The channel was closed in the earlier pass, so this one begins with the short sleep and
    // closes nothing before the restart.
    EXPECT_EQ(trace(from), (strings{"sleep 10", "wait -1 1",
                                    "write 1 \"tyxinit: supervisor died; restarting\n\"", "sleep 100",
                                    "socketpair 1 1 0", "fork", "close 4", "uptime", "open /proc/tyxinit 1",
                                    "write 3 \"generation 1\nsupervisor 42\n\"", "close 3", "wait -1 1"}));
    EXPECT_EQ(process1.supervisor_pid, 42);
}

TEST_F(Supervision, ADeadSupervisorIsRestartedAfterTheDelay) {
    connect(0);
    polls({});
    ended = {{SUPERVISOR, 0}};
    k.script(nc::fork, {41});
    pass_at(5);
    EXPECT_EQ(fd1_text(), "tyxinit: supervisor died; restarting\n");
    auto t = trace();
    auto died = std::find(t.begin(), t.end(), "write 1 \"tyxinit: supervisor died; restarting\n\"");
    // Stops the test when the message is missing, because stepping past the end iterator below
    // would be undefined.
    ASSERT_NE(died, t.end());
    EXPECT_EQ(strings(died + 1, t.end()),
              (strings{"close 7", "sleep 100", "socketpair 1 1 0", "fork", "close 4", "uptime",
                       "open /proc/tyxinit 1", "write 3 \"generation 1\nsupervisor 41\n\"", "close 3",
                       "wait -1 1"}));
    // The pass began at 5 and the delay lasts 100. Times taken before the delay would eat into the
    // new supervisor's silence limit.
    EXPECT_EQ(process1.last_pong_time, 105) << "the clock moved on during the delay";
}

TEST_F(Supervision, ASupervisorThatKeepsDyingIsRestartedEachTimeWithItsMessage) {
    polls({});
    k.script(nc::fork, {41, 42, 43});
    EXPECT_EQ(start_supervisor(), 41);
    for (int32_t pid : {41, 42}) {
        // Each pass reaps the supervisor started before it: the death of 41 brings 42, and that of
        // 42 brings 43.
        ended = {{pid, 0}};
        main_loop_pass();
    }
    EXPECT_EQ(fd1_text(), "tyxinit: supervisor died; restarting\ntyxinit: supervisor died; restarting\n");
    EXPECT_EQ(process1.supervisor_pid, 43);
    auto sleeps = k.calls_of(nc::sleep);
    ASSERT_EQ(sleeps.size(), 2u);
    // The delay stays the same from one death to the next. No other sleep occurs, because these
    // passes have a channel to poll.
    for (const auto& s : sleeps) EXPECT_EQ(s.args[0], RESTART_DELAY);
}

TEST_F(Supervision, ARestartThatFailsLeavesProcessOneWithoutASupervisorForGood) {
    connect(0);
    polls({});
    ended = {{SUPERVISOR, 0}};
    k.script(nc::socketpair, {-1});
    pass_at(5);
    // Here the dead supervisor has already been reaped, so its pid is not kept for a later try, as
    // it is when a replacement fails. No child can be reaped with pid 0, so nothing triggers
    // another start.
    EXPECT_EQ(process1.supervisor_pid, 0);
    EXPECT_EQ(process1.channel_fd, -1);
    EXPECT_EQ(state_texts(), strings{"generation 1\nsupervisor 0\n"});

    // The initializers are the pid, the request number, the label and the start time, in the
    // entry's order.
    running_jobs.entries[0] = {21, 4, {'w', 'e', 'b', 0}, 0};
    ended = {{21, 256}};
    size_t from = k.calls.size();
    main_loop_pass();
    // With no supervisor to wait for, the ended job is struck at once instead of being held until
    // someone can be told.
    EXPECT_EQ(trace(from), (strings{"sleep 10", "wait -1 1", "wait -1 1", "open /proc/tyxinit 1",
                                    "write 3 \"generation 1\nsupervisor 0\n\"", "close 3"}))
        << "dropped from the state file, reported to no one, no new start";
}

TEST_F(Supervision, AReapedJobIsReportedWithItsRequestNumberThenStruckFromTheStateFile) {
    connect(0);
    polls({});
    process1.supervisor_pid = 8;
    running_jobs.entries[0] = {21, 4, {'a', 0}, 1};
    running_jobs.entries[1] = {22, 5, {'b', 0}, 2};
    // The ends arrive as 22, then the unknown 77, then 21. Reports follow the table and not the
    // order of death, so request 4 comes before request 5, and 77 is reaped without a message.
    ended = {{22, 0x0100}, {77, 0}, {21, 9}};
    main_loop_pass();
    EXPECT_EQ(sent(), (messages{message(MSG_EXITED, 4, 21, 9), message(MSG_EXITED, 5, 22, 0x0100)}));
    EXPECT_EQ(state_texts(), strings{"generation 1\nsupervisor 8\n"}) << "one rewrite for both ends";
    auto t = trace();
    EXPECT_EQ(std::count(t.begin(), t.end(), "wait -1 1"), 4) << "reaped until nothing is left";
    EXPECT_LT(std::find(t.begin(), t.end(), "write 7 \"" + std::string("\x82\0\0\0\4\0\0\0\x15\0\0\0\x09\0\0\0", 16) + "\""),
              std::find(t.begin(), t.end(), "open /proc/tyxinit 1"))
        << "told before it is struck: a death between the two still finds it listed";
}

TEST_F(Supervision, AnEndStaysListedUntilASupervisorThatListensHasBeenTold) {
    struct row {
        const char* name;
        std::function<void(init_harness&)> setup;
    } rows[] = {
        {"no channel while the supervisor restarts",
         [](init_harness&) { process1.supervisor_pid = init_harness::SUPERVISOR; }},
        {"a new supervisor that has not spoken since its hello",
         [](init_harness& h) {
             h.connect();
             // The channel is open, but this supervisor has not yet shown that it handles
             // messages, so the report is held back.
             process1.supervisor_listening = 0;
         }},
        {"the report's write fails",
         [](init_harness& h) {
             h.connect();
             h.k.script(nc::write, {-1});
         }},
        {"the report's write is cut",
         [](init_harness& h) {
             h.connect();
             // Half of the 16 bytes went out, which counts as not told, just like a failed write.
             h.k.script(nc::write, {8});
         }},
    };
    for (auto& r : rows) {
        init_harness h;
        r.setup(h);
        h.k.on(nc::poll, [](fake::call_record&) { return int64_t{0}; });
        running_jobs.entries[0] = {21, 4, {'a', 0}, 1};
        h.ended = {{21, 3}};
        main_loop_pass();
        EXPECT_EQ(running_jobs.entries[0].pid, 21) << r.name;
        // The kernel reports a death only once, so the mark and the status in the entry are what
        // is left of it until the report gets through.
        EXPECT_EQ(running_jobs.entries[0].ended, 1) << r.name;
        EXPECT_TRUE(h.state_texts().empty()) << r.name << ": still listed, for the next supervisor to adopt";

        // A supervisor that listens (a new one, once it has answered the
        // ping that follows its welcome) hears of it.
        h.connect();
        h.send(message(MSG_PONG, PROTOCOL_VERSION));
        // Takes the place of the silent poll above, so that the queued pong is read. The owed
        // report then goes out in the same pass.
        h.k.on(nc::poll, [](fake::call_record& c) {
            reinterpret_cast<pollfd*>(c.args[0])->revents = POLLIN;
            return int64_t{1};
        });
        main_loop_pass();
        // Looks at the last message only, because in the two failed-write rows sent() may also
        // hold the first attempt.
        EXPECT_EQ(h.sent().back(), message(MSG_EXITED, 4, 21, 3)) << r.name;
        EXPECT_EQ(h.state_texts(), strings{"generation 1\nsupervisor 40\n"}) << r.name;
        EXPECT_EQ(running_jobs.entries[0].pid, 0) << r.name;
    }
}

TEST_F(Supervision, AWelcomeIsFollowedByAPingWhileEndsAreOwed) {
    connect(0);
    process1.supervisor_listening = 0;
    // The last two values mark the job as ended with status 0, so its report is owed when the
    // hello arrives.
    running_jobs.entries[0] = {21, 4, {'a', 0}, 1, 1, 0};
    k.now = 33;
    send(message(MSG_HELLO, PROTOCOL_VERSION));
    EXPECT_TRUE(handle_channel_message());
    // The ping follows at once instead of waiting for the interval, as its pong is what shows that
    // the supervisor listens. A hello with no ends owed gets the welcome alone.
    EXPECT_EQ(sent(), (messages{message(MSG_WELCOME, 1, 1), message(MSG_PING, 1, 1)}));
    EXPECT_EQ(process1.last_ping_time, 33);
    EXPECT_EQ(process1.supervisor_listening, 0) << "a hello proves nothing";
    send(make_request(9, "b", "/bin/b"));
    // The request counts as a sign of listening as soon as it is read, even though its fork fails.
    k.script(nc::fork, {-1});
    EXPECT_TRUE(handle_channel_message());
    EXPECT_EQ(process1.supervisor_listening, 1) << "a spawn request comes after adoption";
}

TEST_F(Supervision, ASpawnedJobsStoryFromRequestToExitReport) {
    connect(0);
    process1.supervisor_pid = 8;
    send(message(MSG_HELLO, 1));
    send(make_request(12, "demo", "/bin/demo", {"demo", "--once"}, {"HOME=/"}));
    // The first pass answers the hello, the second spawns the job, and the third sees no input and
    // only reaps.
    polls({POLLIN, POLLIN, 0});
    k.script(nc::fork, {21});
    pass_at(10);
    pass_at(20);
    // A wait status keeps the exit code in its second byte, so 3 << 8 is an exit with code 3. It
    // is passed on undecoded.
    ended = {{21, 3 << 8}};
    pass_at(30);
    EXPECT_EQ(sent(), (messages{message(MSG_WELCOME, 1, 1), message(MSG_SPAWNED, 12, 21),
                                message(MSG_EXITED, 12, 21, 3 << 8)}));
    // The start time is 20, the clock of the pass that spawned the job. Of the three passes only
    // the last two change the table, so there are two texts.
    EXPECT_EQ(state_texts(), (strings{"generation 1\nsupervisor 8\n12 21 20 demo\n", "generation 1\nsupervisor 8\n"}));
}

}  // namespace
