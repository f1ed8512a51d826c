// The translation routine on its own, in a forked child with syscall user
// dispatch on and no tracer: each native call as a patched stub makes it,
// its result as tyxemu's slow path gives it, and what it hands over.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <vector>

#include "fast_path/routine.h"
#include "fast_path_support.h"
#include "register_harness.h"
#include "temp_folder.h"

namespace {

using namespace fast_path_test;
namespace fp = tyxemu::fast_path;
constexpr auto native = &fp::native_number;  // numbers by name, from the one list

// The settings hand this to the routine as tick_ns, and the tests use it again to work out
// expected durations, so both sides of every time check rest on one value.
constexpr uint64_t TICK_NS = 1000000;  // 1 ms
constexpr int64_t NS_PER_SECOND = 1000000000;


// Reads the monotonic clock, which does not jump when the wall clock is set, so differences
// between two readings can be compared with tick lengths.
int64_t now_ns() {
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return t.tv_sec * NS_PER_SECOND + t.tv_nsec;
}

// Starts the clock at the moment of the call, so uptime counts from about zero. A number for which
// fast_kind gives nothing keeps the table's default entry; the tests expect such numbers, 62 and
// kill among them, to be handed over.
fp::settings every_call_fast() {
    fp::settings s;
    s.start_ns = static_cast<uint64_t>(now_ns());
    s.tick_ns = TICK_NS;
    for (std::size_t n = 0; n < fp::table_size; n++)
        if (auto kind = fp::fast_kind(static_cast<int64_t>(n))) s.table[n] = *kind;
    return s;
}

// Places the routine with s and turns dispatch on, then runs body in a child.
std::string with_routine(const fp::settings& s, const std::function<void(std::string&)>& body) {
    // The body runs in the child, on a copy of the test's memory. What it changes there is lost to
    // the parent, and only the text put in failures comes back as the report; an empty report
    // means that no check failed.
    return in_child([&](std::string& failures) {
        if (!place_routine(s) || !turn_dispatch_on()) {
            failures = "cannot set the routine up\n";
            return;
        }
        body(failures);
    });
}

// Collects failures as text because a gtest assertion that fails in a forked child is not recorded
// in the parent. It does not stop the body, so one report can list several failures.
void expect(std::string& failures, bool ok, const std::string& what) {
    if (!ok) failures += what + "\n";
}

// Also carries buffers and structures, cast to char* first: the routine takes every argument as a
// 64-bit register value.
uint64_t text(const char* s) { return reinterpret_cast<uint64_t>(s); }
// Widens through int64_t so that the sign is kept: -1 becomes 0xffffffffffffffff, not
// 0x00000000ffffffff.
uint64_t fd_arg(int fd) { return static_cast<uint64_t>(static_cast<int64_t>(fd)); }

class FastPathRoutine : public ::testing::Test {
protected:
    // Made in the parent before the child is forked, so the paths a test builds from it are valid
    // in both processes.
    test_support::temp_folder folder;
};

TEST_F(FastPathRoutine, FilesAndDescriptorsAreLinuxCalls) {
    std::string file = folder.path() + "/file";
    std::ofstream(file) << "hello";
    std::filesystem::create_directory(folder.path() + "/dir");
    std::string report = with_routine(every_call_fast(), [&](std::string& f) {
        // The result must be at least 3 because 0, 1 and 2 are the standard descriptors.
        int fd = static_cast<int>(call_routine(native("open"), text(file.c_str()), 0));
        expect(f, fd >= 3, "open for reading: " + std::to_string(fd));
        char buffer[16] = {};
        // Asks for 16 bytes of a 5-byte file, so the result is what was read and not the count
        // asked for. The zeroed rest of the buffer ends the string for the next check.
        expect(f, call_routine(native("read"), fd_arg(fd), text(buffer), 16) == 5, "read");
        expect(f, std::string(buffer) == "hello", "read's bytes");
        expect(f, call_routine(native("read"), fd_arg(fd), text(buffer), static_cast<uint64_t>(-1)) == -1,
               "a negative count fails as tyxemu fails it");
        // fd was the lowest free number when it was opened, so the next free one is fd + 1 as long
        // as nothing above it is open.
        int copy = static_cast<int>(call_routine(native("dup"), fd_arg(fd)));
        expect(f, copy == fd + 1, "dup gives the lowest free descriptor");
        expect(f, call_routine(native("dup2"), fd_arg(fd), 20) == 20, "dup2");
        expect(f, call_routine(native("close"), 20) == 0, "close");
        // Two kinds of failure are told apart here: an error from Linux comes back as its negative
        // errno, as with -EBADF, while an argument refused before any Linux call gives a plain -1.
        expect(f, call_routine(native("close"), 20) == -EBADF, "close again: Linux's result unchanged");
        // Only the low half of an integer argument counts.
        expect(f, call_routine(native("close"), (0xdeadull << 32) | static_cast<uint64_t>(copy)) == 0,
               "close with garbage in the high half");
        // The temporary path string lives until the end of the whole statement, so its pointer
        // stays valid during the call.
        int dir = static_cast<int>(call_routine(native("open"), text((folder.path() + "/dir").c_str()), 0));
        char records[512];
        // Even an empty directory has the entries for itself and its parent, so a working call
        // returns more than 0 bytes.
        expect(f, call_routine(native("getdents"), fd_arg(dir), text(records), sizeof records) > 0, "getdents");
        expect(f, call_routine(native("open"), text(file.c_str()), 5) == -1, "open flags 5 fail");
        expect(f, call_routine(native("open"), text("/no/such/file"), 0) == -ENOENT, "a missing file");
        void* mapped = reinterpret_cast<void*>(
            call_routine(native("mmap"), 0, 4096, PROT_READ, 2, fd_arg(fd), 0));
        // Comparing the contents shows that the descriptor and the offset arrived in their right
        // places; an address alone would not.
        expect(f, mapped != nullptr && std::memcmp(mapped, "hello", 5) == 0, "mmap of the file");
        expect(f, call_routine(native("mmap"), 0, 4096, PROT_READ, 3, fd_arg(fd), 0) == -1, "mmap flags 3 fail");
        expect(f, call_routine(native("mmap"), 0, 4096, 8, 2, fd_arg(fd), 0) == -1, "mmap prot 8 fails");
    });
    EXPECT_EQ(report, "");
}

TEST_F(FastPathRoutine, SocketPairsKeepMessageBoundaries) {
    std::string report = with_routine(every_call_fast(), [&](std::string& f) {
        int pair[2] = {-1, -1};
        expect(f, call_routine(native("socketpair"), 1, 1, 0, text(reinterpret_cast<char*>(pair))) == 0, "socketpair");
        call_routine(native("write"), fd_arg(pair[0]), text("one"), 3);
        call_routine(native("write"), fd_arg(pair[0]), text("two"), 3);
        char buffer[16] = {};
        // Both messages are waiting and the buffer has room for 16 bytes. A byte stream would
        // return 6 here; kept boundaries return 3 and leave "two" unread.
        expect(f, call_routine(native("read"), fd_arg(pair[1]), text(buffer), sizeof buffer) == 3, "one write, one read");
        // The refused call must also leave pair alone, since the poll below still uses pair[1].
        expect(f, call_routine(native("socketpair"), 2, 1, 0, text(reinterpret_cast<char*>(pair))) == -1,
               "another domain fails");
        pollfd ready{pair[1], POLLIN, 0};
        // A timeout of 0 is enough because the unread "two" already makes this end readable.
        expect(f, call_routine(native("poll"), text(reinterpret_cast<char*>(&ready)), 1, 0) == 1, "poll: ready");
        expect(f, ready.revents == POLLIN, "poll's revents");
        expect(f, call_routine(native("poll"), text(reinterpret_cast<char*>(&ready)), static_cast<uint64_t>(-1), 0) == -1,
               "poll with a negative count fails");
    });
    EXPECT_EQ(report, "");
}

TEST_F(FastPathRoutine, TimeCountsTicksAndLeavesTheSignalMaskAlone) {
    fp::settings s = every_call_fast();
    std::string report = with_routine(s, [&](std::string& f) {
        sigset_t before, after;
        sigemptyset(&before);
        sigaddset(&before, SIGUSR1);
        // A mask with SIGUSR1 in it and SIGCHLD out of it lets the check after poll tell a
        // restored mask from one that was emptied or that kept SIGCHLD blocked.
        sigprocmask(SIG_SETMASK, &before, nullptr);
        // Worked out before the call, so uptime cannot be lower. With a start of 5000000 ns and a
        // reading of 12700000 ns it is 7 ticks. The 1000 ticks allowed above it are one second,
        // for a slow machine.
        int64_t expected = (now_ns() - static_cast<int64_t>(s.start_ns)) / static_cast<int64_t>(TICK_NS);
        int64_t ticks = call_routine(native("uptime"));
        expect(f, ticks >= expected && ticks <= expected + 1000, "uptime " + std::to_string(ticks));
        int64_t start = now_ns();
        expect(f, call_routine(native("sleep"), 3) == 0, "sleep");
        expect(f, now_ns() - start >= 3 * static_cast<int64_t>(TICK_NS), "sleep lasts its ticks");
        expect(f, call_routine(native("sleep"), static_cast<uint64_t>(-5)) == 0, "a negative sleep returns at once");
        int fds[2];
        if (pipe(fds) != 0) return;
        pollfd idle{fds[0], POLLIN, 0};
        start = now_ns();
        // The native timeout is in tenths of a tick, so 20 means 2 ticks or 2 ms. The pipe is
        // empty and its write end stays open, so nothing but the timeout can end this poll.
        expect(f, call_routine(native("poll"), text(reinterpret_cast<char*>(&idle)), 1, 20) == 0, "poll times out");
        expect(f, now_ns() - start >= 2 * static_cast<int64_t>(TICK_NS), "20 tenths of a tick are 2 ticks");
        sigprocmask(SIG_SETMASK, nullptr, &after);
        expect(f, sigismember(&after, SIGUSR1) && !sigismember(&after, SIGCHLD), "the caller's mask after poll");
    });
    EXPECT_EQ(report, "");
}

TEST_F(FastPathRoutine, WaitReapsAChildAndChecksItsArguments) {
    std::string report = with_routine(every_call_fast(), [&](std::string& f) {
        pid_t child = fork();
        // _exit leaves without running the exit handlers and buffered output that the child copied
        // from its parent.
        if (child == 0) _exit(7);
        int32_t status = 0;
        // With options 0 the call waits until the child has ended, so there is no race with its
        // exit. The status must arrive in Linux's own encoding, since the Linux macros read it
        // below.
        expect(f, call_routine(native("wait"), fd_arg(child), text(reinterpret_cast<char*>(&status)), 0) == child,
               "wait for the child");
        expect(f, WIFEXITED(status) && WEXITSTATUS(status) == 7, "its status");
        // The one child has just been reaped, so waiting for any child must fail.
        expect(f, call_routine(native("wait"), static_cast<uint64_t>(-1), text(reinterpret_cast<char*>(&status)), 1) < 0,
               "nothing left");
        expect(f, call_routine(native("wait"), 0, 0, 0) == -1, "pid 0 fails");
        expect(f, call_routine(native("wait"), static_cast<uint64_t>(-1), 0, 2) == -1, "options 2 fail");
    });
    EXPECT_EQ(report, "");
}

// A job's child makes its session this way on the way to its exec.
TEST_F(FastPathRoutine, SetsidMakesOneSession) {
    std::string report = with_routine(every_call_fast(), [&](std::string& f) {
        // Linux refuses setsid to the leader of a process group. A freshly forked child is not
        // one, so the first call can succeed, and by succeeding it makes the caller a leader,
        // which is why the second call fails.
        expect(f, call_routine(native("setsid")) == getpid(), "a new session, named by its leader");
        expect(f, getsid(0) == getpid(), "the caller leads it");
        expect(f, call_routine(native("setsid")) == -EPERM, "a leader cannot make another: Linux's result unchanged");
    });
    EXPECT_EQ(report, "");
}

// Everything that needs tyxemu's own state reaches tyxemu, with the
// caller's registers: here, without a tracer, it fails with ENOSYS.
TEST_F(FastPathRoutine, WhatNeedsTyxemuIsHandedOver) {
    std::string framebuffer = folder.path() + "/fb0";
    std::ofstream(framebuffer) << "pixels";
    struct stat info{};
    ASSERT_EQ(stat(framebuffer.c_str(), &info), 0);
    fp::settings s = every_call_fast();
    // The routine is given the framebuffer as a device and inode pair, not as a path, so an
    // ordinary file in the temporary folder can stand in for it.
    s.framebuffer_device = info.st_dev;
    s.framebuffer_inode = info.st_ino;
    constexpr int SPECIAL = 9;
    s.mark_special(SPECIAL);
    std::string report = with_routine(s, [&](std::string& f) {
        int fds[2];
        // Puts a real pipe end on the special number. A write, dup or close that wrongly went to
        // Linux would then succeed and show up, instead of failing for want of an open descriptor.
        if (pipe(fds) != 0 || dup2(fds[1], SPECIAL) != SPECIAL) return;
        struct case_row {
            const char* name;
            int64_t result;
        };
        char buffer[8];
        // The calls run while the array is being filled, in the order written. The close is handed
        // over and so closes nothing, which keeps descriptor 9 in place for the rows after it.
        const case_row rows[] = {
            {"open for writing", call_routine(native("open"), text(framebuffer.c_str()), 1)},
            {"open of the framebuffer", call_routine(native("open"), text(framebuffer.c_str()), 0)},
            {"write on a special descriptor", call_routine(native("write"), SPECIAL, text("x"), 1)},
            {"close of it", call_routine(native("close"), SPECIAL)},
            {"dup of it", call_routine(native("dup"), SPECIAL)},
            {"dup2 onto it", call_routine(native("dup2"), fd_arg(fds[0]), SPECIAL)},
            {"mmap of it", call_routine(native("mmap"), 0, 4096, PROT_READ, 1, SPECIAL, 0)},
            {"executable mmap", call_routine(native("mmap"), 0, 4096, PROT_READ | PROT_EXEC, 2, fd_arg(fds[0]), 0)},
            {"an ioctl other than TIOCSCTTY", call_routine(native("ioctl"), fd_arg(fds[0]), 0x4600, text(buffer))},
            {"kill, which is never fast", call_routine(native("kill"), 1)},
            {"a number without a call", call_routine(62)},
            {"a number beyond the table", call_routine(100000)},
        };
        for (const auto& row : rows) expect(f, row.result == HANDED_OVER, std::string(row.name) + ": " + std::to_string(row.result));
        expect(f, call_routine(native("write"), SPECIAL, text("x"), static_cast<uint64_t>(-1)) == -1,
               "a negative count fails before the descriptor is looked at");
        // A pipe is no terminal, so ENOTTY can only be Linux's own answer, while a call handed
        // over would give HANDED_OVER.
        expect(f, call_routine(native("ioctl"), fd_arg(fds[0]), 0x540e, 0) == -ENOTTY, "TIOCSCTTY is a Linux call");
        // The framebuffer's descriptor was closed again: the next open gets it.
        int next = static_cast<int>(call_routine(native("open"), text("/"), 0));
        // With the pipe on 3 and 4, for example, this open must get 5. A descriptor left behind by
        // the framebuffer's open would have taken that number.
        expect(f, next == fds[1] + 1, "the framebuffer's open left nothing open: " + std::to_string(next));
    });
    EXPECT_EQ(report, "");
}

// The first and last entries of the call table and of the bitmap of
// tyxemu's own descriptors are read like any other; the numbers just
// outside them go to tyxemu.
TEST_F(FastPathRoutine, TheEdgesOfItsTables) {
    fp::settings s = every_call_fast();
    s.table[0] = KIND_UPTIME;
    // The uptime kind takes no arguments and gives a count of ticks, so its result at either edge
    // cannot be mistaken for HANDED_OVER.
    s.table[fp::table_size - 1] = KIND_UPTIME;
    s.mark_special(0);
    s.mark_special(fp::special_fd_limit - 1);
    std::string report = with_routine(s, [&](std::string& f) {
        struct number_row {
            int64_t number;
            bool fast;
        };
        // UINT32_MAX is the number whose low half is -1 when read as signed; a signed comparison
        // with the table size would let it through.
        for (const auto& row : {number_row{0, true}, number_row{static_cast<int64_t>(fp::table_size) - 1, true},
                                number_row{static_cast<int64_t>(fp::table_size), false},
                                number_row{static_cast<int64_t>(UINT32_MAX), false}}) {
            int64_t result = call_routine(row.number);
            expect(f, (result != HANDED_OVER) == row.fast, "number " + std::to_string(row.number) + ": " + std::to_string(result));
        }
        int fds[2];
        if (pipe(fds) != 0) return;
        struct fd_row {
            int fd;
            bool special;
        };
        const int last = fp::special_fd_limit - 1;
        // Descriptors 1 and last - 1 are the unmarked neighbours of the two marked ones, so a
        // bitmap lookup that is off by one shows. Each needs a real pipe end behind it because its
        // write must succeed in Linux; from here on the child's standard output is the pipe.
        for (int fd : {1, last - 1, last})
            if (dup2(fds[1], fd) != fd) return;
        for (const auto& row : {fd_row{0, true}, fd_row{1, false}, fd_row{last - 1, false}, fd_row{last, true}}) {
            int64_t result = call_routine(native("write"), fd_arg(row.fd), text("x"), 1);
            expect(f, (result == HANDED_OVER) == row.special, "write on " + std::to_string(row.fd) + ": " + std::to_string(result));
        }
        // As many poll entries as the bound, as the slow path takes them, and one more.
        int idle[2];
        if (pipe(idle) != 0) return;
        std::vector<pollfd> entries(MAX_POLL_ENTRIES + 1, pollfd{idle[0], POLLIN, 0});
        rlimit files{};
        getrlimit(RLIMIT_NOFILE, &files);
        // Linux refuses a poll with more entries than the soft limit on open files. The limit is
        // raised to the length of the vector where the hard limit allows it, and it is not lowered
        // if it was higher already.
        files.rlim_cur = std::max<rlim_t>(files.rlim_cur, std::min<rlim_t>(files.rlim_max, entries.size()));
        setrlimit(RLIMIT_NOFILE, &files);
        if (files.rlim_cur >= MAX_POLL_ENTRIES)  // else Linux refuses so long a poll itself
            expect(f, call_routine(native("poll"), text(reinterpret_cast<char*>(entries.data())), MAX_POLL_ENTRIES, 0) == 0,
                   "a poll of as many entries as the bound");
        // The plain -1 shows that the routine applied its own bound; Linux's refusal of too long a
        // poll would be -EINVAL.
        expect(f, call_routine(native("poll"), text(reinterpret_cast<char*>(entries.data())), MAX_POLL_ENTRIES + 1, 0) == -1,
               "a poll of one entry more than the bound");
    });
    EXPECT_EQ(report, "");
    // A special descriptor past the bitmap sends every descriptor's calls to tyxemu.
    fp::settings past = every_call_fast();
    // The first number the bitmap has no bit for. Since it cannot be marked on its own, a flag has
    // to cover all descriptors, at the price of sending ordinary ones to tyxemu too.
    past.mark_special(fp::special_fd_limit);
    EXPECT_NE(past.flags & FLAG_ALL_FDS_SPECIAL, 0u);
    report = with_routine(past, [&](std::string& f) {
        int fds[2];
        if (pipe(fds) != 0) return;
        expect(f, call_routine(native("write"), fd_arg(fds[1]), text("x"), 1) == HANDED_OVER, "a plain write handed over");
        expect(f, call_routine(native("uptime")) >= 0, "uptime, which takes no descriptor, still fast");
    });
    EXPECT_EQ(report, "");
}

TEST_F(FastPathRoutine, AChildsEndNotYetSeenSendsPollAndWaitToTyxemu) {
    fp::settings s = every_call_fast();
    // No child is forked in this test; the mark alone has to turn the calls away.
    s.child_ended = 1;
    std::string report = with_routine(s, [&](std::string& f) {
        int fds[2];
        if (pipe(fds) != 0) return;
        pollfd idle{fds[0], POLLIN, 0};
        // The timeout of 1000 tenths is 100 ticks, so this poll would have to wait on the idle
        // pipe. The next one, with timeout 0, cannot miss a child's end by waiting and is answered
        // at once.
        expect(f, call_routine(native("poll"), text(reinterpret_cast<char*>(&idle)), 1, 1000) == HANDED_OVER,
               "a poll that would wait");
        expect(f, call_routine(native("poll"), text(reinterpret_cast<char*>(&idle)), 1, 0) == 0,
               "a poll that does not wait stays here");
        expect(f, call_routine(native("wait"), static_cast<uint64_t>(-1), 0, 1) == HANDED_OVER, "wait");
        sigset_t mask;
        sigprocmask(SIG_SETMASK, nullptr, &mask);
        // The mask has to be restored on the way out to tyxemu as well, not just after a poll or
        // wait that the routine finishes itself.
        expect(f, !sigismember(&mask, SIGCHLD), "SIGCHLD unblocked again");
    });
    EXPECT_EQ(report, "");
}

// Across a fast call only rax, rcx and r11 change, and r10 gets the fourth
// argument as the stub's own move gives it; the flags are kept.
TEST_F(FastPathRoutine, KeepsEveryRegisterButRaxRcxAndR11) {
    namespace rh = register_harness;
    std::string report = with_routine(every_call_fast(), [&](std::string& f) {
        rh::block b{};
        // Every register gets a pattern of its own, 0x1111111111111111 for the first and
        // 0x2222222222222222 for the second, so two registers swapped show up as well as one
        // overwritten.
        for (int i = 0; i < rh::SAVED; i++) b.before[i] = 0x1111111111111111ull * static_cast<uint64_t>(i + 1);
        // Wider than 32 bits, so a move that kept just the low half would leave 0xd and be
        // noticed.
        b.before[rh::FOURTH] = 0x10000000dull;
        b.target = fp::routine().entry;
        // The list mixes calls the routine answers with 62, which it hands over, because the
        // registers must survive both ways out. 62 is written as int32_t to give the list a single
        // element type.
        for (int64_t number : {native("uptime"), native("close"), native("write"), native("poll"), int32_t{62}}) {
            // Cleared each time, so values saved by the previous call cannot pass for this one's.
            std::memset(b.after, 0, sizeof b.after);
            b.rax = static_cast<uint64_t>(number);
            call_with_known_registers(&b);
            std::string n = " (call " + std::to_string(number) + ")";
            for (int i = 0; i < rh::SAVED; i++) {
                if (i == rh::FOURTH) continue;
                expect(f, b.after[i] == b.before[i], std::string(rh::NAMES[i]) + " changed" + n);
            }
            expect(f, b.after[rh::FOURTH] == b.before[rh::FOURTH], "r10 holds the fourth argument" + n);
            expect(f, (b.flags & rh::DIRECTION_FLAG) != 0, "the direction flag was lost" + n);
        }
    });
    EXPECT_EQ(report, "");
}

// ---- the records of fast calls, under --trace ----

// Stands in for tyxemu at the record trap: takes every record at once.
volatile int record_traps = 0;
void take_every_record(int, siginfo_t*, void*) {
    auto* counts = reinterpret_cast<volatile fp::record_counts*>(fp::counters_address);
    // Making taken equal to made marks the ring as empty, which lets the routine go on recording.
    counts->taken = counts->made;
    record_traps = record_traps + 1;
    dispatch_switch = SWITCH_PASS;  // the handler's rt_sigreturn is made outside the routine
}

// Has to run before the first recorded or counted call, since the routine writes at this fixed
// address. MAP_FIXED_NOREPLACE does not replace a mapping already there, and comparing the address
// catches a kernel that takes it as a mere hint. The fresh pages are zero, so the counts start at
// 0.
bool map_records() {
    void* at = mmap(reinterpret_cast<void*>(fp::counters_address), COUNTER_MAPPED_PAGES * ROUTINE_PAGE,
                    PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE, -1, 0);
    struct sigaction action{};
    action.sa_sigaction = take_every_record;
    action.sa_flags = SA_SIGINFO;
    return at == reinterpret_cast<void*>(fp::counters_address) && sigaction(SIGTRAP, &action, nullptr) == 0;
}

// The index goes on growing while the slots are reused. The mask works as a remainder because
// RECORD_COUNT is a power of two: index RECORD_COUNT + 2 is found in slot 2.
const fp::call_record& record_at(uint64_t index) {
    return *reinterpret_cast<const fp::call_record*>(fp::records_address + (index & (RECORD_COUNT - 1)) * RECORD_SIZE);
}
// Volatile because the routine and the trap's handler change the counts without the compiler
// seeing it; each check must read them afresh.
const volatile fp::record_counts& counts() { return *reinterpret_cast<const volatile fp::record_counts*>(fp::counters_address); }
// Takes the length from the record and not from a terminating zero, since the data can be binary,
// such as the two descriptors of a socketpair.
std::string data_of(const fp::call_record& r) { return std::string(reinterpret_cast<const char*>(r.data), r.data_size); }
// Joins seconds and nanoseconds: {2, 5} becomes 2000000005.
int64_t ns_of(const int64_t (&time)[2]) { return time[0] * NS_PER_SECOND + time[1]; }

TEST_F(FastPathRoutine, EachFastCallLeavesARecordOfWhatTheTraceShows) {
    fp::settings s = every_call_fast();
    s.flags = FLAG_RECORD_CALLS;
    // A slash and 70 letters make 71 characters, more than a record is expected to keep.
    const std::string long_path = "/" + std::string(70, 'p');
    std::string report = with_routine(s, [&](std::string& f) {
        if (!map_records()) {
            f = "cannot map the records\n";
            return;
        }
        int fds[2];
        if (pipe(fds) != 0) return;
        char buffer[16] = {};
        int32_t pair[2] = {-1, -1};
        // This reading and the one after the calls bracket every recorded time, which works only
        // if the routine stamps its records from the same monotonic clock.
        int64_t before = now_ns();
        call_routine(native("write"), fd_arg(fds[1]), text("hello"), 5);
        call_routine(native("read"), fd_arg(fds[0]), text(buffer), sizeof buffer);
        call_routine(native("open"), text(long_path.c_str()), 0);
        call_routine(native("socketpair"), 1, 1, 0, text(reinterpret_cast<char*>(pair)));
        // The value cannot be known beforehand, so the result the caller got is kept and compared
        // with the one in the record.
        int64_t ticks = call_routine(native("uptime"));
        int64_t after = now_ns();
        expect(f, counts().made == 5 && counts().taken == 0 && record_traps == 0, "five records, no trap");
        struct row {
            const char* name;
            int64_t result;
            std::string data;
        };
        const row rows[] = {
            {"write", 5, "hello"},
            {"read", 5, "hello"},
            {"open", -ENOENT, long_path.substr(0, RECORD_SHOWN + 1)},  // one byte past what is shown: a cut
            {"socketpair", 0, std::string(reinterpret_cast<const char*>(pair), sizeof pair)},
            {"uptime", ticks, ""},
        };
        for (uint64_t i = 0; i < 5; i++) {
            const fp::call_record& r = record_at(i);
            std::string name = rows[i].name;
            expect(f, r.number == static_cast<uint32_t>(native(rows[i].name)), name + ": number " + std::to_string(r.number));
            expect(f, r.result == rows[i].result, name + ": result " + std::to_string(r.result));
            expect(f, data_of(r) == rows[i].data, name + ": data " + data_of(r));
            expect(f, r.flags == 0, name + ": flags");
            expect(f, before <= ns_of(r.entry_time) && ns_of(r.entry_time) <= ns_of(r.exit_time) && ns_of(r.exit_time) <= after,
                   name + ": times");
        }
        expect(f, record_at(0).args[0] == fd_arg(fds[1]) && record_at(0).args[1] == text("hello") && record_at(0).args[2] == 5,
               "write: its arguments as the caller set them");
        expect(f, record_at(3).args[3] == text(reinterpret_cast<char*>(pair)), "socketpair: the fourth in r10's place");
        // Memory the call did not prove readable is left to tyxemu, at the trap.
        call_routine(native("write"), static_cast<uint64_t>(-9), text("lost"), 4);
        // The sixth record, in slot 5. Linux rejects the descriptor before it reads the buffer, so
        // the call's failure says nothing about whether "lost" can be read.
        expect(f, record_traps == 1 && (record_at(5).flags & RECORD_FLAG_READ_MEMORY) && record_at(5).data_size == 0,
               "a failed write: no data, a trap");
        call_routine(native("open"), text("/"), 7);
        expect(f, record_traps == 2 && (record_at(6).flags & RECORD_FLAG_READ_MEMORY), "an open refused before its call");
        // A call handed over leaves no record: tyxemu traces it itself.
        call_routine(native("open"), text("/"), 1);
        // The five calls of the table and the two that trapped make 7; the open for writing adds
        // none.
        expect(f, counts().made == 7, "a handed-over open: no record");
        // A full ring stops at the trap and goes on: no call is left out.
        for (int i = 0; i < RECORD_COUNT + 10; i++) call_routine(native("uptime"));
        expect(f, counts().made == 7 + RECORD_COUNT + 10, "every call recorded: " + std::to_string(counts().made));
        // The two earlier traps left the ring empty. RECORD_COUNT + 10 further calls fill it once,
        // and what remains after that trap fits, so the total is 2 + 1.
        expect(f, record_traps == 3 && counts().lost == 0, "one trap for the full ring: " + std::to_string(record_traps));
    });
    EXPECT_EQ(report, "");
}

// Under --stats each fast call counts in the counter page (which tyxemu
// maps); one handed over is tyxemu's to count.
TEST_F(FastPathRoutine, EachFastCallCountsUnderStats) {
    fp::settings s = every_call_fast();
    s.flags = FLAG_COUNT_CALLS;
    std::string report = with_routine(s, [&](std::string& f) {
        // The counters live in the same mapping as the records' counts, so it is needed here
        // although nothing is recorded.
        if (!map_records()) {
            f = "cannot map the counters\n";
            return;
        }
        call_routine(native("uptime"));
        call_routine(native("close"), static_cast<uint64_t>(-1));
        call_routine(native("open"), text("/"), 1);
        // uptime and the close of -1 count, the latter although Linux fails it, because the
        // routine finished the call itself. The open for writing is handed over and leaves the
        // count at 2.
        expect(f, counts().fast_calls == 2, "two fast calls counted: " + std::to_string(counts().fast_calls));
        expect(f, counts().made == 0, "nothing recorded without --trace");
    });
    EXPECT_EQ(report, "");
}

}  // namespace
