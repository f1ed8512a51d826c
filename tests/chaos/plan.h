// The disruptions of one seeded run, made from the seed alone: what to do,
// to whom (the supervisor, or a job by its label) and when, in ticks after
// the supervisor's first "ready". The same seed gives the same plan on any
// machine; which pid an action reaches is read from the trace when it is
// carried out.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "invariants.h"

namespace chaos {

struct planned_action {
    long at_ticks = 0;
    disruption_kind kind = disruption_kind::crash_process_1;
    std::string label;  // kill_job: the job's label
    int freeze = 0;     // freeze and thaw of one supervisor share a number
};

struct plan {
    uint64_t seed = 0;
    std::vector<planned_action> actions;  // in time order
};

plan plan_for_seed(uint64_t seed);
std::string describe(const plan& p);

// splitmix64: small, and the same everywhere.
class seeded_random {
public:
    explicit seeded_random(uint64_t seed) : state_(seed) {}
    uint64_t next();
    uint64_t below(uint64_t bound) { return next() % bound; }

private:
    uint64_t state_;
};

}  // namespace chaos
