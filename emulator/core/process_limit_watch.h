// Whether the machine hit its process limit, said once on tyxemu's
// standard error (a fork bomb inside should not flood it): looked at every
// fork once the machine comes near its limit. The fork that reaches the
// limit is one tyxemu sees, and what it made stays counted until tyxemu has
// seen it end, so no look between forks is needed and an idle machine
// never wakes tyxemu for one.
#pragma once

#include <cstddef>
#include <string>

#include "core/machine_limits.h"

namespace tyxemu {

class process_limit_watch {
public:
    // At a fork. known: the processes of tyxemu's table; proc_dir: tyxemu's
    // /proc, below which Linux's procfs of the machine counts its processes.
    void look_at_fork(limit_keeper& limits, const std::string& proc_dir, std::size_t known);

private:
    bool said_ = false;
};

}  // namespace tyxemu
