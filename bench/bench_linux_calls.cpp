// bench_linux_calls N [write]: N cheap Linux system calls (getppid, or a
// one-byte write to /dev/null); prints the nanoseconds one took, measured
// around the loop alone. Dynamically linked, as host programs are: under
// tyxemu it runs in the Linux personality.
#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>

int main(int argc, char** argv) {
    long count = argc >= 2 ? std::atol(argv[1]) : 1000000;
    bool writes = argc >= 3 && argv[2][0] == 'w';
    int sink = open("/dev/null", O_WRONLY);
    auto start = std::chrono::steady_clock::now();
    if (writes)
        for (long i = 0; i < count; i++) syscall(SYS_write, sink, "x", 1);
    else
        for (long i = 0; i < count; i++) syscall(SYS_getppid);
    auto spent = std::chrono::steady_clock::now() - start;
    double ns = std::chrono::duration<double, std::nano>(spent).count() / static_cast<double>(count);
    std::printf("bench_linux_calls: %.1f ns per call\n", ns);
    return 0;
}
