// Runs of the campaign: a seeded run boots the job mix, carries out its
// seed's plan through tyxemu's control FIFO, lets the machine settle and
// stops it; a fault run boots it with one --fault rule, kills the
// supervisor once after the fault struck (so that a new one adopts what
// the fault may have spoilt), measures the CPU time of an idle stretch
// and stops it; a crash run boots it with one or two crash points and
// carries out the plan of the crash sweep's reference boot (the
// supervisor killed partway), lets the machine settle, measures an idle
// stretch and stops it. All then check the invariants.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "crash_points.h"
#include "invariants.h"
#include "plan.h"

namespace chaos {

struct campaign_options {
    int tick_us = 1000;
    std::string keep_dir;  // where a failed run's trace and console are kept; empty: nowhere
};

struct run_result {
    std::string name;          // "seed 17", "fault tyxinit:fork=-1@3", "crash tyxinit:write=crash@9"
    std::string plan_text;     // what the run meant to do
    run_record record;
    std::vector<violation> violations;
    std::vector<violation> excused;  // allowed, each for its excuse
    std::vector<std::string> notes;  // what did not go as planned, not a violation
    bool fault_struck = false;       // every rule struck
    std::vector<std::string> struck;  // crash runs: what each rule struck, in words
    bool pair_landed = false;  // a pair: its second point struck after the first death
};

run_result run_seed(uint64_t seed, const campaign_options& options);
run_result run_fault(const std::string& rule, const campaign_options& options);
// One or two crash points; a second one is meant to strike after the
// first death (see second_points_after).
run_result run_crash(const std::vector<std::string>& rules, const campaign_options& options);

// The crash sweep's single points, from its reference boot: an
// undisturbed boot that takes quick through a few restarts and whose
// supervisor is killed partway, so that the restart of a supervisor and
// the adoption by a new one are swept too.
std::vector<crash_point> crash_sweep(const campaign_options& options);

// Every rule of the single-fault sweep, from one undisturbed boot: each
// native call of tyxinit and tyxinitd failed at each of its uses in the
// boot, and each write of a channel message or the state file cut to half.
std::vector<std::string> sweep_rules(const campaign_options& options);

// A failed run as the campaign prints it: its name, how to run it again,
// each violation with the trace lines that show it.
std::string report(const run_result& result, const std::string& rerun);

}  // namespace chaos
