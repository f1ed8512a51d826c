// restart_job [MS]: the job of restart_bench. Writes
// "restart_job: start NS" first thing, sleeps MS milliseconds, writes
// "restart_job: end NS" and exits; NS is CLOCK_MONOTONIC in nanoseconds,
// the same clock inside tyxemu's machine and outside it. Static, so that
// the same binary runs from any root.
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

namespace {

constexpr long NS_PER_SECOND = 1000000000L;
constexpr long NS_PER_MS = 1000000L;

long long now_ns() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<long long>(now.tv_sec) * NS_PER_SECOND + now.tv_nsec;
}

// One write per line: other processes share the console.
void say(const char* what, long long ns) {
    char line[64];
    int size = std::snprintf(line, sizeof line, "restart_job: %s %lld\n", what, ns);
    if (write(STDOUT_FILENO, line, static_cast<size_t>(size)) != size) std::_Exit(1);
}

}  // namespace

int main(int argc, char** argv) {
    say("start", now_ns());
    long ms = argc >= 2 ? std::atol(argv[1]) : 0;
    if (ms > 0) {
        timespec span{ms / 1000, (ms % 1000) * NS_PER_MS};
        while (nanosleep(&span, &span) != 0) {}
    }
    say("end", now_ns());
    return 0;
}
