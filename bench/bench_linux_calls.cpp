// bench_linux_calls N [MODE]: N cheap Linux system calls in a row, one
// kind, each the counterpart of one of bench_native_calls's:
//   getppid (the default), clock_gettime (CLOCK_MONOTONIC, as sys_uptime
//   reads it), write (one byte to /dev/null), read (from /dev/null: end of
//   file at once), poll (one descriptor, time-out 0), close (of a
//   descriptor that is not open).
// Each is made by syscall(), never by the vDSO. Prints the nanoseconds one
// took, measured around the loop alone. Dynamically linked, as host
// programs are: under tyxemu it runs in the Linux personality.
#include <fcntl.h>
#include <poll.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

constexpr long DEFAULT_COUNT = 1000000;
constexpr int NOT_OPEN = 99;

}  // namespace

int main(int argc, char** argv) {
    long count = argc >= 2 ? std::atol(argv[1]) : DEFAULT_COUNT;
    const char* mode = argc >= 3 ? argv[2] : "getppid";
    auto is = [&](const char* name) { return std::strcmp(mode, name) == 0; };
    int fd = open("/dev/null", is("write") ? O_WRONLY : O_RDONLY);
    char byte = 'x';
    timespec now{};
    pollfd ready{fd, POLLIN, 0};
    auto start = std::chrono::steady_clock::now();
    if (is("write")) {
        for (long i = 0; i < count; i++) syscall(SYS_write, fd, &byte, 1);
    } else if (is("read")) {
        for (long i = 0; i < count; i++) syscall(SYS_read, fd, &byte, 1);
    } else if (is("poll")) {
        for (long i = 0; i < count; i++) syscall(SYS_poll, &ready, 1, 0);
    } else if (is("close")) {
        for (long i = 0; i < count; i++) syscall(SYS_close, NOT_OPEN);
    } else if (is("clock_gettime")) {
        for (long i = 0; i < count; i++) syscall(SYS_clock_gettime, CLOCK_MONOTONIC, &now);
    } else if (is("getppid")) {
        for (long i = 0; i < count; i++) syscall(SYS_getppid);
    } else {
        std::fprintf(stderr, "bench_linux_calls: no such mode: %s\n", mode);
        return 2;
    }
    auto spent = std::chrono::steady_clock::now() - start;
    double ns = count > 0 ? std::chrono::duration<double, std::nano>(spent).count() / static_cast<double>(count) : 0;
    std::printf("bench_linux_calls: %.1f ns per call\n", ns);
    return 0;
}
