/*
 * Runs spawn_job against a scripted kernel and judges it by the calls it leaves behind. The
 * scripted fork result picks the side under test: 0 follows the child to its end, which surfaces
 * as a thrown fake::process_exit, while a positive pid follows the parent. The two sides meet at
 * the gate, a socket pair over which the parent sends the pid at once and, after a separate
 * open_spawn_gate call, the opening byte. Expected traces depend on descriptor numbers and call
 * order, so rows of a table each get a harness of their own.
 */
#include <gtest/gtest.h>

#include "init/spawn.h"
#include "init_fixture.h"

namespace {

using strings = std::vector<std::string>;

// Runs spawn_job's child path (fork answers 0) up to the exec, which fails,
// and the child's end; returns the exec call.
fake::call_record spawn_child(init_harness& h, spawn_request& request) {
    h.k.script(nc::fork, {0});
    EXPECT_THROW(spawn_job(request), fake::process_exit);
    auto execs = h.k.calls_of(nc::exec);
    EXPECT_EQ(execs.size(), 1u);
    // EXPECT_EQ does not stop the function, so a child that never reached exec gives an empty
    // record here instead of an index past the end.
    return execs.empty() ? fake::call_record{} : execs[0];
}

class Spawn : public init_test {
protected:
    // The child must close the supervisor's channel before exec. Giving process 1 an open channel
    // makes that visible as "close 7" in the traces.
    Spawn() { process1.channel_fd = CHANNEL; }
};

TEST_F(Spawn, VectorsAreReadFromTheRequestWithClampsAndForcedNuls) {
    struct row {
        const char* name;
        std::function<void(spawn_request&)> edit;
        std::string path;
        strings argv;
        // No value means that exec got a null environment pointer, which is what a request without
        // environment strings leads to; it is not the same as an empty list.
        std::optional<strings> envp;
    } rows[] = {
        {"arg_count 0: the program path alone", [](spawn_request&) {}, "/bin/job", {"/bin/job"}, std::nullopt},
        {"arguments and environment as packed",
         [](spawn_request& r) { r = make_request(1, "job", "/bin/job", {"job", "-v"}, {"A=1", "B=2"}); },
         "/bin/job", {"job", "-v"}, strings{"A=1", "B=2"}},
        {"arg_count 40: the 16 slots only",
         [](spawn_request& r) {
             std::vector<std::string> args;
             // Fills each of the 16 slots, so that the count of 40 set below is the one thing out
             // of range. The expected argv ends at a15.
             for (int i = 0; i < 16; i++) args.push_back("a" + std::to_string(i));
             r = make_request(1, "job", "/bin/job", args, {"E=1"});
             r.arg_count = 40;
         },
         "/bin/job",
         {"a0", "a1", "a2", "a3", "a4", "a5", "a6", "a7", "a8", "a9", "a10", "a11", "a12", "a13", "a14", "a15"},
         strings{"E=1"}},
        {"env_count 40: the 16 slots only",
         [](spawn_request& r) {
             r = make_request(1, "job", "/bin/job", {"job"},
                              {"E0", "E1", "E2", "E3", "E4", "E5", "E6", "E7", "E8", "E9", "E10", "E11", "E12",
                               "E13", "E14", "E15"});
             r.env_count = 40;
         },
         "/bin/job", {"job"},
         strings{"E0", "E1", "E2", "E3", "E4", "E5", "E6", "E7", "E8", "E9", "E10", "E11", "E12", "E13", "E14",
                 "E15"}},
        {"offset 1023 is the forced NUL; 1022 still names a string",
         [](spawn_request& r) {
             r = make_request(1, "job", "/bin/job");
             r.strings[1022] = 'Y';
             // The block holds 1024 bytes, and 1023 is its last index. spawn_job overwrites this
             // 'Z' with NUL, so offset 1022 reads "Y" and offset 1023 reads "".
             r.strings[1023] = 'Z';
             r.arg_count = 2;
             r.arg_offsets[0] = 1022;
             r.arg_offsets[1] = 1023;
         },
         "/bin/job", {"Y", ""}, std::nullopt},
        {"offsets 1024 and 2000 are empty strings",
         [](spawn_request& r) {
             r = make_request(1, "job", "/bin/job", {"job"}, {"E=1"});
             r.arg_count = 2;
             // An offset past the block gives an empty string and still takes its place in argv,
             // so later arguments would keep their positions.
             r.arg_offsets[1] = 2000;
             r.env_count = 2;
             r.env_offsets[1] = 1024;
         },
         "/bin/job", {"job", ""}, strings{"E=1", ""}},
        {"a 128-byte program field without a NUL: its first 127 bytes",
         [](spawn_request& r) {
             r = make_request(1, "job", "");
             // With arg_count 0 the program path also becomes argv[0], so the cut to 127 bytes
             // shows in both expected values.
             std::memset(r.program, 'p', sizeof r.program);
         },
         std::string(127, 'p'), {std::string(127, 'p')}, std::nullopt},
    };
    for (auto& r : rows) {
        init_harness h;
        // The fixture's constructor set the channel once, before this row's harness existed, so
        // each row sets it again.
        process1.channel_fd = CHANNEL;
        spawn_request request = make_request(1, "job", "/bin/job");
        r.edit(request);
        auto exec = spawn_child(h, request);
        EXPECT_EQ(exec.texts.at(0), r.path) << r.name;
        EXPECT_EQ(exec.argv, r.argv) << r.name;
        EXPECT_EQ(exec.envp, r.envp) << r.name;
    }
}

TEST_F(Spawn, ForcesNulsIntoLabelProgramAndStrings) {
    spawn_request request = make_request(1, "", "");
    std::memset(request.label, 'l', sizeof request.label);
    std::memset(request.program, 'p', sizeof request.program);
    std::memset(request.strings, 's', sizeof request.strings);
    // A parent run is enough here: the terminators are written into the caller's own request,
    // where the test can read them after the return.
    k.script(nc::fork, {21});
    EXPECT_EQ(spawn_job(request), 21);
    EXPECT_EQ(request.label[63], '\0');
    EXPECT_EQ(request.program[127], '\0');
    EXPECT_EQ(request.strings[1023], '\0');
    // The byte before the terminator is untouched, so exactly one byte of the label is given up.
    EXPECT_EQ(request.label[62], 'l');
}

TEST_F(Spawn, TheParentTellsThePidAtOnceAndOpensTheGateOnlyWhenAsked) {
    spawn_request request = make_request(1, "job", "/bin/job");
    k.script(nc::fork, {21});
    EXPECT_EQ(spawn_job(request), 21);
    // Pid 21 is 0x15, sent as four raw little-endian bytes. The explicit length is needed because
    // the literal holds NULs.
    std::string pid_bytes("\x15\0\0\0", 4);
    EXPECT_EQ(trace(), (strings{"socketpair 1 1 0", "fork", "close 4", "write 3 \"" + pid_bytes + "\""}))
        << "the child's end is closed and the gate stays shut";
    // Marks the end of the spawn, so that the next trace shows the gate's calls alone. The pause
    // between the two steps is where the caller can write the job down.
    size_t from = k.calls.size();
    open_spawn_gate();
    EXPECT_EQ(trace(from), (strings{"write 3 \"o\"", "close 3"}));
    // The first opening wrote one byte and closed descriptor 3. A second write or close could hit
    // an unrelated descriptor that had since taken that number, hence no further calls.
    open_spawn_gate();
    EXPECT_EQ(k.calls.size(), from + 2) << "a gate opens once";
}

TEST_F(Spawn, AFailedGateOrForkIsMinusOneWithoutAMessage) {
    struct row {
        const char* name;
        int64_t socketpair;
        // Whatever negative value fork gives, the caller sees -1. In the last row the scripted 0
        // is a trap: a fork made without a gate would enter the child path and throw.
        int64_t fork;
        strings calls;
    } rows[] = {
        {"fork fails", 0, -1, {"socketpair 1 1 0", "fork", "close 3", "close 4"}},
        {"fork fails otherwise", 0, -12, {"socketpair 1 1 0", "fork", "close 3", "close 4"}},
        {"no gate, so no fork", -1, 0, {"socketpair 1 1 0"}},
    };
    for (auto& r : rows) {
        init_harness h;
        spawn_request request = make_request(1, "job", "/bin/job");
        // Scripted only to fail; otherwise the fake's own socketpair hands out descriptors 3 and
        // 4, which the rows expect to see closed.
        if (r.socketpair < 0) h.k.script(nc::socketpair, {r.socketpair});
        h.k.script(nc::fork, {r.fork});
        EXPECT_EQ(spawn_job(request), -1) << r.name;
        EXPECT_EQ(h.trace(), r.calls) << r.name;
        EXPECT_EQ(h.k.console(), "") << r.name;
    }
}

TEST_F(Spawn, TheChildRunsTheJobOnlyOnceItIsWrittenDown) {
    const std::string pid_21("\x15\0\0\0", 4);
    const std::string opened(1, GATE_OPEN);
    struct row {
        const char* name;
        // The first read is for the pid, the second for the opening. "\x15\0" becomes a one-byte
        // string, since construction from a literal stops at the NUL, so that child never learns
        // its pid and runs on the opening alone.
        std::deque<std::string> gate;  // what the child's reads return, then 0
        std::string state_file;
        // An opened gate is enough to run. If it closes unopened, the child looks for its own pid
        // on a job line of the state file: with 21 listed it runs, with 22 listed it ends.
        bool runs;
    } rows[] = {
        {"told its pid, then the gate opens", {pid_21, opened}, "", true},
        {"opened, a cut message before", {"\x15\0", opened}, "", true},
        {"closed unopened after its pid, which is listed", {pid_21}, "generation 1\nsupervisor 9\n4 21 0 job\n", true},
        {"closed unopened after its pid, which is not listed", {pid_21}, "generation 1\nsupervisor 9\n4 22 0 job\n",
         false},
        {"closed before its pid came", {}, "generation 1\nsupervisor 9\n4 21 0 job\n", false},
        {"closed unopened with no state file to read", {pid_21}, "", false},
    };
    for (auto& r : rows) {
        init_harness h;
        process1.channel_fd = CHANNEL;
        // Rows with an empty text get an empty file, so a child that consults it finds no job
        // line.
        h.k.add_file("/proc/tyxinit", r.state_file);
        h.gate_messages = r.gate;
        spawn_request request = make_request(4, "job", "/bin/job");
        h.k.script(nc::fork, {0});
        EXPECT_THROW(spawn_job(request), fake::process_exit) << r.name;
        EXPECT_EQ(h.k.calls_of(nc::exec).size(), r.runs ? 1u : 0u) << r.name << "\n" << h.k.log();
        EXPECT_EQ(h.k.calls_of(nc::setsid).size(), r.runs ? 1u : 0u) << r.name << ": nothing of the job before";
        if (!r.runs) EXPECT_EQ(h.k.console(), "") << r.name << ": it ends without a word";
        auto t = h.trace();
        // While the child held a copy of process 1's end, its read could not see end-of-file when
        // process 1 died, and it would wait at the gate forever.
        EXPECT_EQ(t[2], "close 3") << r.name << ": the child lets go of process 1's end first";
    }
}

TEST_F(Spawn, ChildPreparesSessionDescriptorsTerminalAndChannelThenExecs) {
    k.close_all();
    for (const char* path : {"/dev/console", "/in", "/out", "/err"}) k.add_file(path, "");
    // Opens take the lowest free number, so the console lands on 0, 1 and 2 and the gate's pair
    // gets 3 and 4.
    for (int i = 0; i < 3; i++) ASSERT_EQ(sys_open("/dev/console", OPEN_READ_WRITE), i);
    size_t from = k.calls.size();
    spawn_request request = make_request(3, "job", "/bin/missing", {"missing", "x"});
    std::strcpy(request.stdin_path, "/in");
    std::strcpy(request.stdout_path, "/out");
    std::strcpy(request.stderr_path, "/err");
    request.controlling_terminal = 1;
    k.script(nc::fork, {0});
    EXPECT_THROW(spawn_job(request), fake::process_exit);
    // The order matters in several places. The gate reads come before any of the job's setup; each
    // standard descriptor is closed just before its open, so that the open gets that number;
    // setsid precedes the terminal ioctl, because only a session leader can acquire a controlling
    // terminal; and the channel is closed so that the job does not inherit it.
    EXPECT_EQ(trace(from), (strings{
                               "socketpair 1 1 0",
                               "fork",
                               "close 3",
                               "read 4 4",
                               "read 4 4",
                               "close 4",
                               "setsid",
                               "close 0",
                               "open /in 2",
                               "close 1",
                               "open /out 2",
                               "close 2",
                               "open /err 2",
                               "ioctl 0 0x540e 0",
                               "close 7",
                               "exec /bin/missing [missing x] null",
                               "write 1 \"tyxinit: cannot exec \"",
                               "write 1 \"/bin/missing\"",
                               "write 1 \"\n\"",
                               "exit",
                           }));
    EXPECT_EQ(k.descriptor(0)->path, "/in");
    EXPECT_EQ(k.descriptor(1)->path, "/out");
    EXPECT_EQ(k.descriptor(2)->path, "/err");
    EXPECT_EQ(k.written("/out"), "tyxinit: cannot exec /bin/missing\n") << "the message follows descriptor 1";
}

TEST_F(Spawn, EmptyPathsInheritTheConsoleAndNoTerminalIsClaimedUnasked) {
    spawn_request request = make_request(3, "job", "/bin/missing");
    spawn_child(*this, request);
    // No open and no ioctl appear: descriptors 0 to 2 stay as inherited, and the failure message
    // reaches the console.
    EXPECT_EQ(trace(), (strings{"socketpair 1 1 0", "fork", "close 3", "read 4 4", "read 4 4", "close 4", "setsid",
                                "close 7", "exec /bin/missing [/bin/missing] null",
                                "write 1 \"tyxinit: cannot exec \"", "write 1 \"/bin/missing\"", "write 1 \"\n\"",
                                "exit"}));
    EXPECT_EQ(k.console(), "tyxinit: cannot exec /bin/missing\n");
}

TEST_F(Spawn, ControllingTerminalWithoutStdinTakesTheConsole) {
    spawn_request request = make_request(3, "job", "/bin/job");
    // The low byte of 0x100 is zero, so a test of that byte alone would miss the request.
    request.controlling_terminal = 0x100;  // any nonzero value
    spawn_child(*this, request);
    auto t = trace();
    // Index 7 follows the socketpair, the fork, the close, two gate reads, the second close and
    // setsid.
    EXPECT_EQ(t[7], "ioctl 0 0x540e 0");
}

TEST_F(Spawn, AFailedStdinOpenMovesTheOutputFileToDescriptorZero) {
    k.add_file("/log", "");
    spawn_request request = make_request(3, "job", "/bin/missing");
    std::strcpy(request.stdin_path, "/no/such/file");
    std::strcpy(request.stdout_path, "/log");
    // Descriptor 0 is closed and its open fails, leaving 0 free. Then 1 is closed, and opening
    // /log takes the lowest free number, which is 0 and not 1.
    spawn_child(*this, request);
    // Must stop the test on failure, since the next line follows the pointer for descriptor 0.
    ASSERT_TRUE(k.is_open(0));
    EXPECT_EQ(k.descriptor(0)->path, "/log");
    EXPECT_FALSE(k.is_open(1));
    EXPECT_EQ(k.descriptor(2)->path, "") << "stderr inherited";
    EXPECT_EQ(k.written("/log"), "") << "descriptor 1 is closed, so the message is lost";
    EXPECT_EQ(k.console(), "");
}

TEST_F(Spawn, RedirectStdioLeavesTheDescriptorAloneWithoutAPath) {
    redirect_stdio(nullptr, 0, OPEN_READ_WRITE);
    redirect_stdio("", 1, OPEN_READ_WRITE);
    // Neither null nor an empty path may even close the descriptor, or the job would lose the
    // stream it should inherit.
    EXPECT_TRUE(k.calls.empty());
    k.add_file("/f", "");
    redirect_stdio("/f", 1, OPEN_WRITE);
    EXPECT_EQ(trace(), (strings{"close 1", "open /f 1"}));
}

}  // namespace
