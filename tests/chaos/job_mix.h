// The root every run boots: the real tyxinit and tyxinitd, and a mix of
// jobs that exercises each way a job is kept.
//
//   keep   KeepAlive, runs for good (a native fixture)
//   quick  KeepAlive, ends after 30 ticks; its throttle of 200 ticks holds it back
//   host   KeepAlive, a host program (sleep) in the Linux personality
//   stay   RunAtLoad only, runs for good
//   once   RunAtLoad only, ends after 20 ticks, writing into a file
//   idle   loaded, never started
//   twin   two job files with this one label, RunAtLoad only, run for good
//
// Every KeepAlive job also runs at load, so that a job whose end no
// supervisor heard is started again by the next one. Beside the job
// files lies a FIFO named pipe.job, which no loader may wait on.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "tyxemu_runner.h"

namespace chaos {

extern const std::vector<std::string> KEEP_ALIVE_LABELS;
extern const std::vector<std::string> KILL_TARGETS;  // jobs a disruption may kill
extern const std::map<std::string, int> FILES_PER_LABEL;  // labels that more than one job file carries

void build_root(tyxemu_test::test_root& root);

}  // namespace chaos
