// The seccomp filter of --seccomp, run for real in a forked child without a tracer:
// a call it lets through does what Linux does; one it sends to tyxemu
// fails with ENOSYS.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/seccomp.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "fast_path/routine.h"
#include "fast_path/seccomp_filter.h"
#include "fast_path_support.h"

namespace {

using namespace fast_path_test;
using tyxemu::fast_path::routine;

// The address a call is made from, which is what the filter goes by first: a syscall instruction
// placed low, the one inside the routine, or the C library's own, above 4 GiB.
enum class where { low, routine, high };
// With no tracer attached, a call meant for tyxemu comes back as HANDED_OVER; any other result, an
// error of Linux's own included, means that it passed.
enum class outcome { passes, to_tyxemu };

// One call and its expected fate. Arguments left out of a row are zero.
struct filter_case {
    const char* name;
    where from;
    int64_t number;
    uint64_t args[6];
    outcome expected;
};

TEST(SeccompFilter, PassesWhatTheRoutineMakesAndSendsTheRestToTyxemu) {
    // An installed seccomp filter cannot be taken off again, so it goes into a child and never
    // touches the test process. Failures come back as text, and an empty report is a pass.
    std::string report = in_child([](std::string& failures) {
        uint64_t low = place_low_syscall();
        if (low == 0 || !place_routine({})) {
            failures = "cannot place the code\n";
            return;
        }
        // The x86-64 syscall instruction is two bytes long, and seccomp sees the address just
        // after it. A call made from linux_return - 2 therefore reaches the filter as coming from
        // linux_return, the address it is built with.
        uint64_t routine_syscall = routine().linux_return - 2;
        int fds[2];
        if (pipe(fds) != 0) return;
        static char path[] = "/";
        // The pipe's write end. The writes below send zero bytes from a null buffer, so one that
        // passes succeeds and leaves nothing behind.
        uint64_t fd = static_cast<uint64_t>(fds[1]);
        // Many rows differ from a passing neighbour in one detail, to pin what the filter
        // compares. Bit 32 set above TIOCSCTTY leaves the low 32 bits equal, so a filter that
        // looked at only that half would let it pass. Likewise the open without O_NONBLOCK, the
        // mmap with PROT_EXEC and PR_SET_DUMPABLE with 1 must each be handed over.
        const filter_case cases[] = {
            {"a native call from the image", where::low, SYS_getppid, {}, outcome::to_tyxemu},
            {"a native write from the image", where::low, SYS_write, {fd, 0, 0}, outcome::to_tyxemu},
            {"a write from the routine", where::routine, SYS_write, {fd, 0, 0}, outcome::passes},
            {"a call the routine never makes", where::routine, SYS_getppid, {}, outcome::to_tyxemu},
            {"kill from the routine", where::routine, SYS_kill, {0, 0}, outcome::to_tyxemu},
            {"TIOCSCTTY from the routine", where::routine, SYS_ioctl, {fd, TIOCSCTTY, 0}, outcome::passes},
            {"another ioctl from the routine", where::routine, SYS_ioctl, {fd, FIONREAD, 0}, outcome::to_tyxemu},
            {"TIOCSCTTY with a high word", where::routine, SYS_ioctl, {fd, (1ull << 32) | TIOCSCTTY, 0},
             outcome::to_tyxemu},
            {"mmap of readable memory", where::routine, SYS_mmap,
             {0, 4096, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS, ~0ull, 0}, outcome::passes},
            {"mmap of executable memory", where::routine, SYS_mmap,
             {0, 4096, PROT_READ | PROT_EXEC, MAP_PRIVATE | MAP_ANONYMOUS, ~0ull, 0}, outcome::to_tyxemu},
            {"mmap over the routine", where::routine, SYS_mmap,
             {tyxemu::fast_path::routine_base, 4096, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, ~0ull, 0},
             outcome::to_tyxemu},
            {"a read-only open", where::routine, SYS_openat,
             {static_cast<uint64_t>(AT_FDCWD), reinterpret_cast<uint64_t>(path), O_RDONLY | O_NOCTTY | O_NONBLOCK},
             outcome::passes},
            {"a read-only open that may wait", where::routine, SYS_openat,
             {static_cast<uint64_t>(AT_FDCWD), reinterpret_cast<uint64_t>(path), O_RDONLY | O_NOCTTY},
             outcome::to_tyxemu},
            {"an open that may create", where::routine, SYS_openat,
             {static_cast<uint64_t>(AT_FDCWD), reinterpret_cast<uint64_t>(path), O_RDONLY | O_NOCTTY | O_CREAT},
             outcome::to_tyxemu},
            {"a new image's prctl that makes it non-dumpable", where::routine, SYS_prctl, {PR_SET_DUMPABLE, 0},
             outcome::passes},
            {"a prctl that would make it dumpable", where::routine, SYS_prctl, {PR_SET_DUMPABLE, 1},
             outcome::to_tyxemu},
            {"another prctl", where::routine, SYS_prctl, {PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0}, outcome::to_tyxemu},
            {"mprotect from the routine", where::routine, SYS_mprotect,
             {tyxemu::fast_path::routine_base, 4096, PROT_READ | PROT_WRITE}, outcome::to_tyxemu},
            {"a call from a library", where::high, SYS_getppid, {}, outcome::passes},
        };
        if (!tyxemu::install_call_filter(
                tyxemu::call_filter({routine().linux_return}))) {
            failures = "cannot install the filter\n";
            return;
        }
        for (const auto& c : cases) {
            // The C library returns -1 and sets errno, while syscall_at gives the raw result;
            // turning the former into -errno makes both comparable with HANDED_OVER.
            int64_t result = 0;
            const uint64_t* a = c.args;
            if (c.from == where::high)
                result = syscall(c.number, a[0], a[1], a[2], a[3], a[4], a[5]) < 0 ? -errno : 0;
            else
                result = syscall_at(c.from == where::low ? low : routine_syscall, c.number, a[0], a[1], a[2], a[3],
                                    a[4], a[5]);
            bool handed = result == HANDED_OVER;
            // Catches a mismatch either way: a call that should have passed but was handed over,
            // and the reverse.
            if (handed != (c.expected == outcome::to_tyxemu))
                failures += std::string(c.name) + ": " + std::to_string(result) + "\n";
        }
    });
    EXPECT_EQ(report, "");
}

// The same zero-byte write from the routine that passes in the test above must be handed over
// here, because the filter is given no return address to recognise.
TEST(SeccompFilter, WithoutTheFastPathEveryLowCallGoesToTyxemu) {
    std::string report = in_child([](std::string& failures) {
        uint64_t low = place_low_syscall();
        if (low == 0 || !place_routine({})) return;
        if (!tyxemu::install_call_filter(tyxemu::call_filter({}))) return;
        int fds[2];
        if (pipe(fds) != 0) return;
        if (syscall_at(routine().linux_return - 2, SYS_write, static_cast<uint64_t>(fds[1]), 0, 0) != HANDED_OVER)
            failures += "a write from the routine passed\n";
        if (syscall_at(low, SYS_getppid) != HANDED_OVER) failures += "a low call passed\n";
        if (syscall(SYS_getppid) <= 0) failures += "a high call failed\n";
    });
    EXPECT_EQ(report, "");
}

// The first instructions decide for the Linux personality: a call from
// above 4 GiB is let through before the architecture is even looked at.
TEST(SeccompFilter, AHighCallIsDecidedInThreeInstructions) {
    auto program = tyxemu::call_filter({routine().linux_return});
    // Makes sure that the instructions read by fixed index below exist.
    ASSERT_GE(program.size(), 3u);
    EXPECT_EQ(program[0].code, BPF_LD | BPF_W | BPF_ABS);
    // A BPF load takes 32 bits, so this reads the upper half of the 64-bit address, 4 bytes in on
    // a little-endian machine. It is 0 for addresses below 4 GiB and at least 1 from 0x100000000
    // on.
    EXPECT_EQ(program[0].k, offsetof(seccomp_data, instruction_pointer) + 4);
    EXPECT_EQ(program[1].code, BPF_JMP | BPF_JEQ | BPF_K);
    // BPF jumps count from the instruction after the jump, here number 2, so a jf of 0 would mean
    // program[2]. This is the branch for an upper half that differs from the compared constant,
    // and it must return at once: load, jump, return.
    const sock_filter& taken = program[2 + program[1].jf];
    EXPECT_EQ(taken.code, BPF_RET | BPF_K);
    EXPECT_EQ(taken.k, SECCOMP_RET_ALLOW);
}

}  // namespace
