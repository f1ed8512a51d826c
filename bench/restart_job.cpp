// restart_job [MS]: the benches' job. Writes "restart_job: start NS"
// first thing, sleeps MS milliseconds (without a number for an argument, as
// many as RESTART_JOB_MS says, else none: s6-supervise gives a run that is
// the job the service's name), writes "restart_job: end NS" and exits;
// NS is CLOCK_MONOTONIC in nanoseconds. Static, so that the same binary
// runs from any root.
#include <unistd.h>

#include <cstdio>
#include <cctype>
#include <cstdlib>

#include "bench_clock.h"

namespace {

// One write per line: other processes share the console.
void say(const char* what, long long ns) {
    char line[64];
    int size = std::snprintf(line, sizeof line, "restart_job: %s %lld\n", what, ns);
    if (write(STDOUT_FILENO, line, static_cast<size_t>(size)) != size) std::_Exit(1);
}

bool is_number(const char* text) {
    if (!*text) return false;
    for (; *text; text++)
        if (!std::isdigit(static_cast<unsigned char>(*text))) return false;
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    say("start", now_ns());
    const char* given = argc >= 2 && is_number(argv[1]) ? argv[1] : std::getenv(RESTART_JOB_MS_VARIABLE);
    long ms = given ? std::atol(given) : 0;
    if (ms > 0) {
        timespec span{ms / 1000, (ms % 1000) * NS_PER_MS};
        while (nanosleep(&span, &span) != 0) {}
    }
    say("end", now_ns());
    return 0;
}
