#include "core/process_limit_watch.h"

#include <dirent.h>

#include <string>

#include "core/container.h"
#include "core/host_clock.h"
#include "core/say.h"

namespace tyxemu {

namespace {

constexpr int64_t LOOK_EVERY_NS = 50 * NS_PER_MS;

// As the kernel counts them for the limit: zombies that tyxemu has seen
// end are still there until reaped. Linux's procfs of the machine lists
// each; without it, tyxemu's own table.
std::size_t machine_processes(const std::string& proc_dir, std::size_t known) {
    DIR* listing = opendir((proc_dir + "/" + LINUX_PROC).c_str());
    if (listing == nullptr) return known;
    std::size_t count = 0;
    while (dirent* entry = readdir(listing))
        if (entry->d_name[0] >= '1' && entry->d_name[0] <= '9') count++;
    closedir(listing);
    return count == 0 ? known : count;
}

}  // namespace

void process_limit_watch::look(limit_keeper& limits, const std::string& proc_dir, std::size_t known, bool at_fork,
                               int64_t now_ns) {
    if (said_) return;
    if (at_fork ? static_cast<int64_t>(known) * 2 < limits.processes() : now_ns - looked_ns_ < LOOK_EVERY_NS) return;
    looked_ns_ = now_ns;
    if (!limits.process_limit_hit(machine_processes(proc_dir, known))) return;
    said_ = true;
    say("the machine hit its limit of " + std::to_string(limits.processes()) + " processes: its forks fail until some end");
}

}  // namespace tyxemu
