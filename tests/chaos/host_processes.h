// The machine's processes as the host sees them in /proc: every
// descendant of the runner's launcher (tyxemu and all it traces), their
// CPU time, and what is left of them once tyxemu has ended.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace chaos {

struct host_process {
    pid_t pid = 0;
    unsigned long long start_time = 0;  // in clock ticks after boot: tells a reused pid apart
    unsigned long long cpu_ticks = 0;   // user and system time
    std::string name;
};

// The launcher and everything below it.
std::vector<host_process> processes_under(pid_t launcher);

// CPU seconds that the processes of after used since before was taken.
double cpu_seconds_between(const std::vector<host_process>& before, const std::vector<host_process>& after);

// Of the processes seen while the machine ran, those still running, and
// any process whose root or working directory is the machine's root.
std::vector<std::string> leftovers(const std::vector<host_process>& seen, const std::string& root_dir);

}  // namespace chaos
