/*
 * Reads the host's /proc to find the processes below a launcher, the processor time they used, and
 * those that outlive a machine. processes_under takes a snapshot; cpu_seconds_between compares two
 * of them, and leftovers checks a list of processes seen earlier. A process is known by pid and
 * start time together, so a reused pid is not mistaken for the process that had it.
 */
#include "host_processes.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <optional>
#include <sstream>

namespace chaos {

namespace {

// Fields of /proc/PID/stat after the name, counted from 1 at the state.
constexpr int UTIME_FIELD = 12;
// proc(5) counts the state as field 3, so its number for stime, 15, becomes 13 here.
constexpr int STIME_FIELD = 13;
constexpr int STARTTIME_FIELD = 20;

struct stat_line {
    char state = '?';
    host_process process;
};

std::optional<stat_line> read_stat(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string text;
    if (!std::getline(in, text)) return std::nullopt;
    // "PID (NAME) STATE ...": the name may hold spaces and parentheses.
    std::size_t open = text.find('('), close = text.rfind(')');
    if (open == std::string::npos || close == std::string::npos || close < open) return std::nullopt;
    stat_line out;
    out.process.pid = pid;
    out.process.name = text.substr(open + 1, close - open - 1);
    // Steps over the parenthesis and the space after it, so that the state is field 1.
    std::istringstream fields(text.substr(close + 2));
    std::string field;
    for (int i = 1; fields >> field; i++) {
        if (i == 1) out.state = field[0];
        if (i == UTIME_FIELD || i == STIME_FIELD) out.process.cpu_ticks += std::stoull(field);
        if (i == STARTTIME_FIELD) out.process.start_time = std::stoull(field);
    }
    return out;
}

std::vector<pid_t> children_of(pid_t pid) {
    std::vector<pid_t> out;
    std::string tasks = "/proc/" + std::to_string(pid) + "/task";
    DIR* dir = opendir(tasks.c_str());
    if (dir == nullptr) return out;
    // Each thread's children file lists just those it started itself, so the whole task directory
    // has to be walked.
    while (dirent* task = readdir(dir)) {
        if (task->d_name[0] == '.') continue;
        std::ifstream in(tasks + "/" + task->d_name + "/children");
        for (pid_t child = 0; in >> child;) out.push_back(child);
    }
    closedir(dir);
    return out;
}

// Compares device and inode, since stat follows /proc/PID/root and cwd to the directory itself; a
// link that can't be read counts as no match.
bool same_file(const std::string& a, const struct stat& b) {
    struct stat s {};
    return stat(a.c_str(), &s) == 0 && s.st_dev == b.st_dev && s.st_ino == b.st_ino;
}

}  // namespace

std::vector<host_process> processes_under(pid_t launcher) {
    std::vector<host_process> out;
    std::vector<pid_t> todo{launcher};
    while (!todo.empty()) {
        pid_t pid = todo.back();
        todo.pop_back();
        auto stat = read_stat(pid);
        // Gone since its parent listed it; whatever it had started is not followed either.
        if (!stat) continue;
        out.push_back(stat->process);
        for (pid_t child : children_of(pid)) todo.push_back(child);
    }
    return out;
}

double cpu_seconds_between(const std::vector<host_process>& before, const std::vector<host_process>& after) {
    std::map<std::pair<pid_t, unsigned long long>, unsigned long long> earlier;
    for (const auto& p : before) earlier[{p.pid, p.start_time}] = p.cpu_ticks;
    unsigned long long used = 0;
    for (const auto& p : after) {
        auto found = earlier.find({p.pid, p.start_time});
        // A process new since the first snapshot counts from 0, and one that ended before the
        // second is left out. With 100 then 350 ticks and a newcomer at 50, used is 300.
        unsigned long long from = found == earlier.end() ? 0 : found->second;
        if (p.cpu_ticks > from) used += p.cpu_ticks - from;
    }
    return static_cast<double>(used) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

std::vector<std::string> leftovers(const std::vector<host_process>& seen, const std::string& root_dir) {
    std::vector<std::string> out;
    auto describe = [](const host_process& p, const char* why) {
        return "host pid " + std::to_string(p.pid) + " (" + p.name + ")" + why;
    };
    for (const auto& p : seen) {
        auto now = read_stat(p.pid);
        // A zombie runs no more; its parent is gone with the machine.
        if (now && now->process.start_time == p.start_time && now->state != 'Z') out.push_back(describe(p, ""));
    }
    struct stat root {};
    // Without the directory there is nothing to compare roots with, so only the first pass
    // reports.
    if (stat(root_dir.c_str(), &root) != 0) return out;
    DIR* proc = opendir("/proc");
    if (proc == nullptr) return out;
    while (dirent* entry = readdir(proc)) {
        char* end = nullptr;
        long pid = std::strtol(entry->d_name, &end, 10);
        if (end == entry->d_name || *end != '\0') continue;
        std::string base = std::string("/proc/") + entry->d_name;
        if (!same_file(base + "/root", root) && !same_file(base + "/cwd", root)) continue;
        auto now = read_stat(static_cast<pid_t>(pid));
        if (!now || now->state == 'Z') continue;
        bool listed = false;
        for (const auto& p : seen) listed = listed || (p.pid == pid && p.start_time == now->process.start_time);
        // Listing a process from seen here would report twice what the first pass has already
        // named.
        if (!listed) out.push_back(describe(now->process, " in the machine's root"));
    }
    closedir(proc);
    return out;
}

}  // namespace chaos
