// Elapsed time between two sys_uptime readings, in ticks: a signed 32-bit
// difference that stays right across the counter's wrap.
#pragma once

#include <stdint.h>

inline int32_t ticks_between(int32_t earlier, int32_t later) {
    return static_cast<int32_t>(static_cast<uint32_t>(later) - static_cast<uint32_t>(earlier));
}
