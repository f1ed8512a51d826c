/*
 * These tests run process 1's boot code on the fake kernel and compare the calls it makes, the
 * console text and the state file with expected values. A boot is cut short by a fake poll or
 * sleep that throws leave_loop; the call trace and the texts written are then examined. Ordinary
 * boots end in the main loop, boots from generation 4 on in safe mode. Tests with a table build a
 * fresh harness for each row, since its constructor resets the globals process1 and running_jobs,
 * which otherwise carry over.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>

#include "init/boot.h"
#include "init/state_file.h"
#include "init_fixture.h"

namespace {

using strings = std::vector<std::string>;

// An argument vector as the kernel hands it over: program name, then the
// generation argument when there is one.
struct arguments {
    // Pointers are taken only after the last push_back: growth of storage moves the strings, and
    // the characters of a short string move with it. The closing null ends the vector as argv
    // does.
    explicit arguments(std::optional<std::string> generation) {
        storage.push_back("tyxinit");
        if (generation) storage.push_back(*generation);
        for (auto& s : storage) pointers.push_back(s.data());
        pointers.push_back(nullptr);
    }
    // Leaves out the closing null: 1 without a generation, 2 with one.
    int count() const { return static_cast<int>(storage.size()); }
    char** vector() { return pointers.data(); }
    std::vector<std::string> storage;
    std::vector<char*> pointers;
};

struct boot_harness : init_harness {
    // Runs the boot sequence until it reaches one of its endless loops:
    // the main loop's first poll or sleep, or safe mode's first sleep.
    void boot(std::optional<std::string> generation) {
        // The call is recorded before the fake throws, so the poll or sleep that ended the boot is
        // the last line of the trace.
        auto stop = [](fake::call_record&) -> int64_t { throw leave_loop{}; };
        k.on(nc::poll, stop);
        k.on(nc::sleep, stop);
        arguments args(std::move(generation));
        // Also fails when boot_sequence returns, which it must not do.
        EXPECT_THROW(boot_sequence(args.count(), args.vector()), leave_loop);
    }

    // Compares whole lines, so "close 3" does not count "close 31".
    size_t count_of(const std::string& line) const {
        auto t = trace();
        return static_cast<size_t>(std::count(t.begin(), t.end(), line));
    }

    // Gives the first match. A missing line is reported without ending the test, and the result is
    // then the length of the trace.
    size_t index_of(const std::string& line) const {
        auto t = trace();
        auto it = std::find(t.begin(), t.end(), line);
        EXPECT_NE(it, t.end()) << line << " not called; calls:\n" << k.log();
        return static_cast<size_t>(it - t.begin());
    }
};

class Boot : public ::testing::Test, protected boot_harness {};

const std::string SAFE_MODE_LINE = "tyxinit: safe mode -- console shell only, /etc/tyxinit ignored\n";
const std::string READY_LINE = "tyxinit: ready (pid 1)\n";

// The value is kept modulo 2^32 and read as signed: 4294967297 is 2^32 + 1 and gives 1, 2147483648
// is 2^31 and gives INT32_MIN. Reading stops at the first character that is no digit, and a result
// of 0 counts as generation 1.
TEST_F(Boot, GenerationComesFromTheLeadingDigitsOfTheFirstArgument) {
    struct row {
        const char* name;
        std::optional<std::string> argument;
        int32_t generation;
    } rows[] = {
        {"no argument", std::nullopt, 1},
        {"empty", "", 1},
        {"zero", "0", 1},
        {"two", "2", 2},
        {"three", "3", 3},
        {"four", "4", 4},
        {"digits then letters", "12ab", 12},
        {"a letter first", "a2", 1},
        {"a sign first", "-3", 1},
        {"wraps to 1 past 2^32", "4294967297", 1},
        {"wraps to 0, so 1", "4294967296", 1},
        {"wraps negative", "2147483648", INT32_MIN},
    };
    for (auto& r : rows) {
        arguments args(r.argument);
        EXPECT_EQ(read_generation(args.count(), args.vector()), r.generation) << r.name;
    }
}

// Generations 2 and 3 still start a supervisor; 4 is the first that goes to safe mode.
TEST_F(Boot, GenerationDecidesTheCourse) {
    struct row {
        std::optional<std::string> argument;
        std::string console;
        bool reincarnated;
        bool safe;
    } rows[] = {
        {std::nullopt, "tyxinit: TyxOS process 1\n" + READY_LINE, false, false},
        {"0", "tyxinit: TyxOS process 1\n" + READY_LINE, false, false},
        {"2", "tyxinit: TyxOS process 1, generation 2 (reincarnated)\n" + READY_LINE, true, false},
        {"3", "tyxinit: TyxOS process 1, generation 3 (reincarnated)\n" + READY_LINE, true, false},
        {"4", "tyxinit: TyxOS process 1, generation 4 (reincarnated)\n" + SAFE_MODE_LINE, true, true},
        {"12ab", "tyxinit: TyxOS process 1, generation 12 (reincarnated)\n" + SAFE_MODE_LINE, true, true},
        // Compared as unsigned, a generation that wrapped negative is high.
        {"2147483648", "tyxinit: TyxOS process 1, generation -2147483648 (reincarnated)\n" + SAFE_MODE_LINE,
         true, true},
    };
    for (auto& r : rows) {
        SCOPED_TRACE(r.argument.value_or("(none)"));
        boot_harness h;
        // The one fork is the supervisor's in an ordinary boot and the shell's in safe mode.
        h.k.script(nc::fork, {40});
        h.boot(r.argument);
        EXPECT_EQ(h.fd1_text(), r.console);
        // Descriptor 31 stands for the whole sweep, because 3 and 4 are also closed in a boot that
        // does no sweep.
        EXPECT_EQ(h.count_of("close 31"), r.reincarnated ? 1u : 0u) << "descriptors 3 to 31 closed once";
        EXPECT_EQ(h.count_of("close 2"), 0u);
        // An ordinary boot makes one pair, the supervisor's channel.
        EXPECT_EQ(h.k.calls_of(nc::socketpair).size(), r.safe ? 0u : 1u) << "no supervisor in safe mode";
        EXPECT_EQ(h.state_texts().size(), 1u) << "one state-file write before the loop";
    }
}

TEST_F(Boot, FirstBootMakesEveryCallInOrder) {
    // Leaves 0, 1 and 2 free, so that the console's open and the two dups can take them in that
    // order.
    k.close_all();
    k.add_file("/dev/console", "");
    k.script(nc::fork, {40});
    boot(std::nullopt);
    // Descriptor 3 appears in two roles. The fixture's socketpair hands out 3 and 4 as bare
    // numbers without entering them in the kernel's table, so the open of the state file gets 3 as
    // well.
    EXPECT_EQ(trace(), (strings{
                           "mkdir /dev",
                           "mount dev /dev devtmpfs 0 null",
                           "open /dev/console 2",
                           "dup 0",
                           "dup 0",
                           "mkdir /proc",
                           "mount proc /proc proc 0 null",
                           "mkdir /sys",
                           "mkdir /run",
                           "write 1 \"tyxinit: TyxOS process 1\"",
                           "write 1 \"\n\"",
                           "socketpair 1 1 0",
                           "fork",
                           "close 4",
                           "uptime",
                           "open /proc/tyxinit 1",
                           "write 3 \"generation 1\nsupervisor 40\n\"",
                           "close 3",
                           "write 1 \"tyxinit: ready (pid 1)\n\"",
                           "poll count=1 timeout=200",
                       }));
    // The console open landed on 0 and its two copies on 1 and 2.
    for (int32_t fd = 0; fd <= 2; fd++) {
        // Must stop the test on failure, as the next line dereferences the descriptor.
        ASSERT_TRUE(k.is_open(fd));
        EXPECT_EQ(k.descriptor(fd)->path, "/dev/console");
    }
    EXPECT_EQ(k.written("/dev/console"), "tyxinit: TyxOS process 1\n" + READY_LINE);
}

TEST_F(Boot, ConsoleOpenFallsBackToARelativeNodeAndThenMakesIt) {
    struct row {
        const char* name;
        // One result for each open in turn, so the length of the list is also the number of opens
        // expected.
        std::initializer_list<int64_t> open_results;
        strings console_steps;
    } rows[] = {
        {"/dev/console opens", {0}, {"open /dev/console 2"}},
        {"only console opens", {-1, 0}, {"open /dev/console 2", "open console 2"}},
        {"neither: the node is made", {-1, -1, 0},
         {"open /dev/console 2", "open console 2", "mknod console 1 1", "open console 2"}},
        // The last open is not examined: the sequence goes on all the same.
        {"not even the new node", {-1, -1, -1},
         {"open /dev/console 2", "open console 2", "mknod console 1 1", "open console 2"}},
    };
    for (auto& r : rows) {
        init_harness h;
        h.k.script(nc::open, r.open_results);
        // The scripted opens only return numbers, so the copies' results are scripted too.
        h.k.script(nc::dup, {1, 2});
        early_setup();
        strings expected = {"mkdir /dev", "mount dev /dev devtmpfs 0 null"};
        expected.insert(expected.end(), r.console_steps.begin(), r.console_steps.end());
        // The same in every row: descriptor 0 is duplicated whether or not an open succeeded.
        expected.insert(expected.end(), {"dup 0", "dup 0", "mkdir /proc", "mount proc /proc proc 0 null",
                                         "mkdir /sys", "mkdir /run"});
        EXPECT_EQ(h.trace(), expected) << r.name;
        EXPECT_EQ(h.fd1_text(), "") << "no message from early_setup";
    }
}

TEST_F(Boot, FailuresOfTheFileSystemCallsAreIgnoredSilently) {
    k.close_all();
    k.add_file("/dev/console", "");
    answer(nc::mkdir, -1);
    answer(nc::mount, -1);
    early_setup();
    // Nothing is skipped after a failure: four mkdirs, two mounts, one open and two dups make 9
    // calls.
    EXPECT_EQ(trace().size(), 9u);
    EXPECT_EQ(k.descriptor(2)->path, "/dev/console");
    EXPECT_EQ(k.written("/dev/console"), "");
}

TEST_F(Boot, BannerIsOneWritePerPiece) {
    struct row {
        int32_t generation;
        strings writes;
    } rows[] = {
        {1, {"tyxinit: TyxOS process 1", "\n"}},
        {3, {"tyxinit: TyxOS process 1", ", generation ", "3", " (reincarnated)", "\n"}},
        {12, {"tyxinit: TyxOS process 1", ", generation ", "12", " (reincarnated)", "\n"}},
    };
    for (auto& r : rows) {
        init_harness h;
        // Set after the harness is made, because its constructor resets process1.
        process1.generation = r.generation;
        print_banner();
        strings writes;
        for (const auto& c : h.k.calls_of(nc::write)) {
            EXPECT_EQ(c.args[0], 1);
            writes.push_back(c.bytes);
        }
        EXPECT_EQ(writes, r.writes) << r.generation;
    }
}

TEST_F(Boot, ReincarnationClosesLeftoversThenReclaimsBeforeTheBanner) {
    // A job line holds request number, pid, start time and label. No fake names pid 9 as ended, so
    // a wait for it answers that it still runs.
    k.add_file("/proc/tyxinit", "generation 1\nsupervisor 7\n1 9 130 demo\n");
    k.script(nc::fork, {40});
    boot("2");
    // The state file's descriptor may be closed as 3 later on; index_of finds the earlier close,
    // which belongs to the sweep.
    size_t first_close = index_of("close 3");
    EXPECT_GT(first_close, index_of("mkdir /run")) << "clean-up follows early_setup";
    for (int32_t fd = 3; fd <= 31; fd++) {
        // The 29 closes are consecutive: 3 at first_close, 31 at first_close + 28.
        EXPECT_EQ(index_of("close " + std::to_string(fd)), first_close + static_cast<size_t>(fd - 3));
    }
    // Opened before the sweep, the state file could lose its descriptor to it.
    EXPECT_GT(index_of("open /proc/tyxinit 0"), index_of("close 31"));
    EXPECT_EQ(fd1_text(),
              "tyxinit: reclaimed 1 running job(s) from /proc/tyxinit\n"
              "tyxinit: TyxOS process 1, generation 2 (reincarnated)\n" +
                  READY_LINE);
    // The new supervisor's pid 40 replaces 7, while the job keeps its start time 130.
    EXPECT_EQ(state_texts(), strings{"generation 2\nsupervisor 40\n1 9 130 demo\n"});
}

struct safe_mode_boot : boot_harness {
    // Boots generation 4 from the state text given and runs safe mode's
    // reaping for that many rounds.
    void boot_safe_mode(const std::string& state, int rounds) {
        k.add_file("/proc/tyxinit", state);
        // The sleep fake refers to this local, so it may be called only while this function runs.
        int sleeps = 0;
        k.on(nc::sleep, [&sleeps, rounds](fake::call_record& r) -> int64_t {
            EXPECT_EQ(r.args[0], SAFE_MODE_SLEEP);
            // The last round's sleep throws instead of returning: with rounds at 2, the first
            // sleep returns and the second ends the run.
            if (++sleeps == rounds) throw leave_loop{};
            return 0;
        });
        k.on(nc::poll, [](fake::call_record&) -> int64_t { throw leave_loop{}; });
        arguments args(std::string("4"));
        EXPECT_THROW(boot_sequence(args.count(), args.vector()), leave_loop);
    }
};

TEST_F(Boot, SafeModeEndsTheJobsStartsOneShellAndListsOnlyWhatRuns) {
    safe_mode_boot h;
    h.not_children[22] = true;  // reaped by the incarnation that died
    h.k.script(nc::fork, {50});
    h.k.now = 400;
    // The first wait for any child reaps 21; later ones find nothing.
    h.ended = {{21, 9}};
    h.boot_safe_mode("generation 3\nsupervisor 7\n5 21 350 web\n6 22 360 gone\n", 2);
    // The message counts the entries read from the file, so it says 2 although 22 has ended.
    EXPECT_EQ(h.fd1_text(),
              "tyxinit: reclaimed 2 running job(s) from /proc/tyxinit\n"
              "tyxinit: TyxOS process 1, generation 4 (reincarnated)\n" +
                  SAFE_MODE_LINE);
    size_t kill_at = h.index_of("kill 21");
    EXPECT_LT(kill_at, h.index_of("fork")) << "the console is the shell's alone";
    EXPECT_EQ(h.count_of("kill 22"), 0u) << "an ended job is only struck";
    EXPECT_EQ(h.state_texts(), (strings{"generation 4\nsupervisor 0\n5 21 350 web\n0 50 400 safe-mode shell\n",
                                        "generation 4\nsupervisor 0\n0 50 400 safe-mode shell\n"}))
        << "the ended job is gone at once, the killed one once it is reaped";
    // The first round reaps 21 and then gets 0, the second gets 0 at once: 2 + 1 = 3.
    EXPECT_EQ(h.count_of("wait -1 1"), 3u);
}

TEST_F(Boot, ADeathInSafeModeKeepsTheShellThatStillRuns) {
    struct row {
        const char* name;
        bool shell_alive;
        size_t forks;
        std::string state;
    } rows[] = {
        {"the shell runs on", true, 0, "generation 5\nsupervisor 0\n0 50 400 safe-mode shell\n"},
        {"the shell had ended", false, 1, "generation 5\nsupervisor 0\n0 51 700 safe-mode shell\n"},
    };
    for (auto& r : rows) {
        safe_mode_boot h;
        // A wait for 50 now answers -1, no child of ours; otherwise it answers 0, still running.
        if (!r.shell_alive) h.not_children[50] = true;
        h.k.script(nc::fork, {51});
        // Tells the shells apart: the old one keeps start time 400, a new one gets 700.
        h.k.now = 700;
        h.k.add_file("/proc/tyxinit", "generation 4\nsupervisor 0\n0 50 400 safe-mode shell\n");
        arguments args(std::string("5"));
        h.k.on(nc::sleep, [](fake::call_record&) -> int64_t { throw leave_loop{}; });
        EXPECT_THROW(boot_sequence(args.count(), args.vector()), leave_loop);
        EXPECT_EQ(h.k.calls_of(nc::fork).size(), r.forks) << r.name;
        EXPECT_TRUE(h.k.calls_of(nc::kill).empty()) << r.name << ": the shell is never ended";
        EXPECT_EQ(h.state_texts(), strings{r.state}) << r.name;
    }
}

TEST_F(Boot, SafeModeShellLeadsASessionOnTheConsoleAndFallsBackToSh) {
    struct row {
        const char* name;
        bool zsh_runs;
        strings after_fork;
    } rows[] = {
        {"zsh runs", true, {"setsid", "ioctl 0 0x540e 0", "exec /bin/zsh [-zsh] null"}},
        {"no zsh", false,
         {"setsid", "ioctl 0 0x540e 0", "exec /bin/zsh [-zsh] null", "exec /bin/sh [sh] null", "exit"}},
    };
    // A real exec that succeeds does not return; the throw imitates that. Without it the fixture's
    // exec answers -1, which leads on to /bin/sh and the exit.
    struct exec_done {};
    for (auto& r : rows) {
        init_harness h;
        // A fork result of 0 makes the test itself run the child's branch.
        h.k.script(nc::fork, {0});
        if (r.zsh_runs) h.k.on(nc::exec, [](fake::call_record&) -> int64_t { throw exec_done{}; });
        try {
            safe_mode();
        } catch (const exec_done&) {
        } catch (const fake::process_exit&) {
        }
        auto t = h.trace();
        strings after(t.begin() + 2, t.end());  // the message and the fork
        EXPECT_EQ(after, r.after_fork) << r.name;
        EXPECT_EQ(h.fd1_text(), SAFE_MODE_LINE) << "the child ends without a message";
    }
}

TEST_F(Boot, NoSupervisorFallsBackToAPlainShellAndStillGetsReady) {
    struct row {
        const char* name;
        std::function<void(init_harness&)> fault;
        std::string messages;
    } rows[] = {
        {"socketpair fails", [](init_harness& h) { h.k.script(nc::socketpair, {-1}); },
         "tyxinit: socketpair failed\ntyxinit: no supervisor; falling back to a shell\n"},
        {"fork of the supervisor fails", [](init_harness& h) { h.k.script(nc::fork, {-1}); },
         "tyxinit: no supervisor; falling back to a shell\n"},
    };
    for (auto& r : rows) {
        SCOPED_TRACE(r.name);
        boot_harness h;
        r.fault(h);
        // Queued behind what the fault scripted: when the supervisor's fork takes -1, the shell's
        // fork takes 60. After a failed socketpair the shell's fork is the first.
        h.k.script(nc::fork, {60});  // the shell
        h.boot(std::nullopt);
        EXPECT_EQ(h.fd1_text(), "tyxinit: TyxOS process 1\n" + r.messages + READY_LINE);
        // The fallback shell, pid 60, is not listed as a job.
        EXPECT_EQ(h.state_texts(), strings{"generation 1\nsupervisor 0\n"});
        EXPECT_EQ(h.trace().back(), "sleep 10") << "the main loop runs without a channel";
    }
}

// No ioctl stands between setsid and exec here, unlike in safe mode. The fixture's exec fails, so
// the child goes on to its exit.
TEST_F(Boot, FallbackShellChildIsShInANewSessionWithoutATerminal) {
    k.script(nc::fork, {0});
    EXPECT_THROW(start_fallback_shell(), fake::process_exit);
    EXPECT_EQ(trace(), (strings{"write 1 \"tyxinit: no supervisor; falling back to a shell\n\"", "fork", "setsid",
                                "exec /bin/sh [sh] null", "exit"}));
}

// Process 1 has to return from the failed fork and go on booting, so neither an exec nor an exit
// may follow.
TEST_F(Boot, AFailedShellForkIsNotReported) {
    k.script(nc::fork, {-1});
    start_fallback_shell();
    EXPECT_EQ(trace(), (strings{"write 1 \"tyxinit: no supervisor; falling back to a shell\n\"", "fork"}));
}

}  // namespace
