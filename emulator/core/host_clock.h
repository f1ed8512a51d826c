// Time units and the host's monotonic clock, in nanoseconds: the one time
// base of the machine's ticks, its deadlines and its trace.
#pragma once

#include <time.h>

#include <cstdint>

namespace tyxemu {

constexpr int64_t NS_PER_SECOND = 1000000000;
constexpr int64_t NS_PER_MS = 1000000;
constexpr int64_t NS_PER_US = 1000;

inline int64_t monotonic_ns() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return now.tv_sec * NS_PER_SECOND + now.tv_nsec;
}

}  // namespace tyxemu
