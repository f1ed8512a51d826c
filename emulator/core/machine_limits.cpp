#include "core/machine_limits.h"

#include <fcntl.h>
#include <linux/magic.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "core/host_files.h"

namespace tyxemu {

namespace {

const std::string CGROUP_ROOT = "/sys/fs/cgroup";
constexpr mode_t GROUP_MODE = 0755;

int64_t host_memory_bytes() {
    long pages = sysconf(_SC_PHYS_PAGES);
    long page = sysconf(_SC_PAGE_SIZE);
    return pages > 0 && page > 0 ? static_cast<int64_t>(pages) * page : 0;
}

// tyxemu's own cgroup v2 folder, where the unified hierarchy is mounted
// at its usual place; empty otherwise.
std::string own_group() {
    struct statfs mounted{};
    if (statfs(CGROUP_ROOT.c_str(), &mounted) != 0 || mounted.f_type != CGROUP2_SUPER_MAGIC) return "";
    const std::string groups = read_text("/proc/self/cgroup");
    for (std::string_view line : lines_of(groups))
        if (line.starts_with("0::")) return CGROUP_ROOT + std::string(line.substr(3));
    return "";
}

bool has_word(const std::string& words, const std::string& word) {
    for (std::string_view line : lines_of(words))
        for (std::string_view each : words_of(line))
            if (each == word) return true;
    return false;
}

}  // namespace

limit_keeper::~limit_keeper() { remove(); }

std::optional<std::string> limit_keeper::prepare(const machine_limits& wanted) {
    limits_ = wanted;
    if (limits_.memory_bytes == 0) limits_.memory_bytes = host_memory_bytes() / 2;
    // A child of tyxemu's own group: the parent hands it pids and memory
    // only when it has them to hand (delegated, or root's).
    std::string parent = own_group();
    std::string controllers = parent.empty() ? "" : read_text(parent + "/cgroup.subtree_control");
    if (!parent.empty() && has_word(controllers, "pids") && has_word(controllers, "memory")) {
        std::string group = parent + "/tyxemu-" + std::to_string(getpid());
        if (mkdir(group.c_str(), GROUP_MODE) == 0) {
            if (write_text(group + "/pids.max", std::to_string(limits_.processes)) &&
                write_text(group + "/memory.max", std::to_string(limits_.memory_bytes)) &&
                write_text(group + "/memory.swap.max", "0")) {
                group_ = group;
                return std::nullopt;
            }
            rmdir(group.c_str());
        }
    }
    return "no cgroup v2 group can be made here: the machine's processes are limited by RLIMIT_NPROC, and its "
           "memory only process by process (" + std::to_string(limits_.memory_bytes / MIB) + " MiB each)";
}

bool limit_keeper::enter(pid_t launcher) {
    return group_.empty() || write_text(group_ + "/cgroup.procs", std::to_string(launcher));
}

bool limit_keeper::apply_in_launcher() const {
    if (!group_.empty()) return true;
    rlimit processes{static_cast<rlim_t>(limits_.processes), static_cast<rlim_t>(limits_.processes)};
    rlimit memory{static_cast<rlim_t>(limits_.memory_bytes), static_cast<rlim_t>(limits_.memory_bytes)};
    rlimit had{};
    // Never above what tyxemu itself was given.
    if (getrlimit(RLIMIT_NPROC, &had) == 0 && had.rlim_max < processes.rlim_max)
        processes.rlim_cur = processes.rlim_max = had.rlim_max;
    if (getrlimit(RLIMIT_DATA, &had) == 0 && had.rlim_max < memory.rlim_max)
        memory.rlim_cur = memory.rlim_max = had.rlim_max;
    return setrlimit(RLIMIT_NPROC, &processes) == 0 && setrlimit(RLIMIT_DATA, &memory) == 0;
}

bool limit_keeper::process_limit_hit(std::size_t processes) {
    // At the limit the next fork fails, and tyxemu never sees a refused one.
    if (static_cast<int64_t>(processes) >= limits_.processes) return true;
    if (group_.empty()) return false;
    const std::string events = read_text(group_ + "/pids.events");
    for (std::string_view line : lines_of(events)) {
        std::vector<std::string_view> words = words_of(line);
        if (words.size() == 2 && words[0] == "max") return number_in(words[1]).value_or(0) > 0;
    }
    return false;
}

void limit_keeper::remove() {
    if (group_.empty()) return;
    rmdir(group_.c_str());  // empty by now, or the kernel keeps it until it is
    group_.clear();
}

}  // namespace tyxemu
