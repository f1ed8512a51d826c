// Whether the machine hit its process limit, said once on tyxemu's
// standard error (a fork bomb inside should not flood it): looked at now
// and then, and at every fork once the machine comes near its limit, where
// the next fork may be the one that fails and a short peak is missed by a
// look now and then.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "core/machine_limits.h"

namespace tyxemu {

class process_limit_watch {
public:
    // known: the processes of tyxemu's table; proc_dir: tyxemu's /proc,
    // below which Linux's procfs of the machine counts its processes.
    void look(limit_keeper& limits, const std::string& proc_dir, std::size_t known, bool at_fork, int64_t now_ns);

private:
    bool said_ = false;
    int64_t looked_ns_ = 0;
};

}  // namespace tyxemu
