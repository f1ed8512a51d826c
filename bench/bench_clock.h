// CLOCK_MONOTONIC in nanoseconds: the same clock inside tyxemu's machine
// and outside it, so that a time read by a job in the machine and one read
// by a bench outside can be subtracted. Kept to <time.h> alone: the static
// jobs include it too.
#pragma once

#include <time.h>

constexpr long NS_PER_SECOND = 1000000000L;
constexpr long NS_PER_MS = 1000000L;

// restart_job's milliseconds when it is given no argument, as a peer's
// service whose run is the job itself is.
constexpr char RESTART_JOB_MS_VARIABLE[] = "RESTART_JOB_MS";

inline long long now_ns() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<long long>(now.tv_sec) * NS_PER_SECOND + now.tv_nsec;
}
