// What the machine may spend of the host: processes and memory. In a
// cgroup v2 group of its own where tyxemu may make one (the whole machine
// counted together, and the kernel telling when it hits the limit), else
// as resource limits of root inside: processes by RLIMIT_NPROC, which
// counts the processes of root inside's user in the machine's user
// namespace, so the whole machine; memory by RLIMIT_DATA, each process on
// its own. Root inside cannot raise either.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>

namespace tyxemu {

constexpr int64_t DEFAULT_MAX_PROCESSES = 1024;
constexpr int64_t MIB = 1024 * 1024;

struct machine_limits {
    int64_t processes = DEFAULT_MAX_PROCESSES;
    int64_t memory_bytes = 0;  // 0: half the host's memory
};

class limit_keeper {
public:
    limit_keeper() = default;
    ~limit_keeper();
    limit_keeper(const limit_keeper&) = delete;
    limit_keeper& operator=(const limit_keeper&) = delete;

    // In tyxemu, before the launch: a cgroup where one can be had. Returns
    // the line to say when the limits cannot hold the machine as a whole.
    std::optional<std::string> prepare(const machine_limits& wanted);
    // In tyxemu, for the launcher, before it execs: into the cgroup.
    bool enter(pid_t launcher);
    // In the launcher, root of the machine, before its exec: the resource
    // limits, where there is no cgroup.
    bool apply_in_launcher() const;
    // Whether the machine has hit its process limit, as far as can be
    // seen: its processes (live and unreaped, as counted) at the limit, or
    // the cgroup's count of refused forks (it counts threads too).
    bool process_limit_hit(std::size_t processes);
    int64_t processes() const { return limits_.processes; }
    // The cgroup goes once the machine's processes have.
    void remove();

private:
    machine_limits limits_;
    std::string group_;  // the cgroup's folder, empty without one
};

}  // namespace tyxemu
