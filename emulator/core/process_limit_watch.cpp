#include "core/process_limit_watch.h"

#include <dirent.h>

#include <string>

#include "core/container.h"
#include "core/say.h"

namespace tyxemu {

namespace {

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

void process_limit_watch::look_at_fork(limit_keeper& limits, const std::string& proc_dir, std::size_t known) {
    if (said_ || static_cast<int64_t>(known) * 2 < limits.processes()) return;
    if (!limits.process_limit_hit(machine_processes(proc_dir, known))) return;
    said_ = true;
    say("the machine hit its limit of " + std::to_string(limits.processes()) + " processes: its forks fail until some end");
}

}  // namespace tyxemu
