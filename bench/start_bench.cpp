// From tyxemu's start to all 32 jobs running: the time from the fork of
// tyxemu to the latest first instruction of 32 RunAtLoad jobs (each a
// restart_job, which writes "restart_job: start NS" first thing), under
// tyxinit and tyxinitd, with the fast path and without it, in one run on
// this machine; the median of RUNS boots each. The same 32 services under
// s6-svscan and runsvdir are the peers, timed the same way from the fork of
// the supervisor, each boot in a PID namespace of its own when the bench may
// make one (so that killing its first process ends every runsv, s6-supervise
// and job), else in a session of its own with the bench as their subreaper.
// A peer that is not installed is skipped and said so (this bench installs
// nothing).
// Usage: start_bench [RUNS]
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "child_process.h"

namespace {

namespace fs = std::filesystem;
constexpr int JOBS = 32;
constexpr int DEFAULT_RUNS = 5;
constexpr long JOB_RUNS_MS = 60000;  // long enough to outlive the measurement
constexpr long NS_PER_SECOND = 1000000000L;
constexpr long NS_PER_MS = 1000000L;
constexpr long DEADLINE_NS = 20 * NS_PER_SECOND;
constexpr timespec LOOK_EVERY{0, NS_PER_MS};
constexpr long STOP_GRACE_NS = 500 * NS_PER_MS;  // for a peer to stop on its own
constexpr int RUN_SCRIPT_MODE = 0755;
constexpr int LOG_MODE = 0644;

long long now_ns() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<long long>(now.tv_sec) * NS_PER_SECOND + now.tv_nsec;
}

std::string slurp(const std::string& path) {
    std::ifstream in(path);
    std::stringstream all;
    all << in.rdbuf();
    return all.str();
}

std::vector<long long> starts_in(const std::string& text) {
    static const std::regex line("restart_job: start (\\d+)");
    std::vector<long long> out;
    for (std::sregex_iterator it(text.begin(), text.end(), line), done; it != done; ++it)
        out.push_back(std::stoll((*it)[1]));
    return out;
}

bool on_path(const std::string& program) {
    const char* path = std::getenv("PATH");
    std::stringstream dirs(path ? path : "");
    std::string dir;
    while (std::getline(dirs, dir, ':'))
        if (!dir.empty() && access((dir + "/" + program).c_str(), X_OK) == 0) return true;
    return false;
}

// Every process below the bench, from /proc: the peers' leftovers, if any.
std::vector<pid_t> descendants() {
    std::vector<std::pair<pid_t, pid_t>> parent_of;
    std::error_code failed;
    for (const auto& entry : fs::directory_iterator("/proc", failed)) {
        const std::string name = entry.path().filename();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        // "pid (comm) state ppid ...": comm may hold spaces, so read after its ')'.
        std::string stat = slurp(entry.path() / "stat");
        size_t close = stat.rfind(')');
        if (close == std::string::npos) continue;
        char state = 0;
        pid_t ppid = 0;
        if (std::sscanf(stat.c_str() + close + 1, " %c %d", &state, &ppid) != 2) continue;
        parent_of.emplace_back(std::stoi(name), ppid);
    }
    std::vector<pid_t> found{getpid()};
    for (size_t i = 0; i < found.size(); i++)
        for (const auto& [pid, ppid] : parent_of)
            if (ppid == found[i]) found.push_back(pid);
    found.erase(found.begin());
    return found;
}

void reap_all() {
    while (waitpid(-1, nullptr, WNOHANG) > 0) {}
}

// Waits for everything below the bench to be gone, reaping as it goes.
bool all_gone_within(long long span_ns) {
    long long begun = now_ns();
    for (;;) {
        reap_all();
        if (descendants().empty()) return true;
        if (now_ns() - begun >= span_ns) return false;
        nanosleep(&LOOK_EVERY, nullptr);
    }
}

// Ends whatever a peer left below the bench (without a namespace, the
// services it put in sessions of their own come to the bench, their
// subreaper); true when nothing outlived that.
bool nothing_left() {
    if (all_gone_within(STOP_GRACE_NS)) return true;
    for (pid_t pid : descendants()) kill(pid, SIGKILL);
    return all_gone_within(DEADLINE_NS);
}

// A scan directory of 32 services, each running the same restart_job with
// the same argument as the tyxinit jobs.
fs::path make_scan_dir(const fs::path& work, const std::string& peer) {
    fs::path scan = work / peer;
    for (int i = 0; i < JOBS; i++) {
        fs::path service = scan / ("job" + std::to_string(i));
        fs::create_directories(service);
        fs::path run = service / "run";
        std::ofstream(run) << "#!/bin/sh\nexec " << RESTART_JOB_PATH << " " << JOB_RUNS_MS << "\n";
        chmod(run.c_str(), RUN_SCRIPT_MODE);
    }
    return scan;
}

struct peer {
    const char* program;
    int stop_signal;  // asks it to bring its services down and exit
};

// The supervisor's end of a boot: stdout and stderr to the log, then the
// supervisor itself. Never returns.
[[noreturn]] void exec_peer(const peer& p, const fs::path& scan, const std::string& log) {
    int out = open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, LOG_MODE);
    int null = open("/dev/null", O_RDONLY);
    if (out < 0 || null < 0) _exit(127);
    dup2(null, STDIN_FILENO);
    dup2(out, STDOUT_FILENO);
    dup2(out, STDERR_FILENO);
    execlp(p.program, p.program, scan.c_str(), static_cast<char*>(nullptr));
    _exit(127);
}

// Started peer: the process that holds its namespace or session, and the
// supervisor (the same process without a namespace).
struct started {
    pid_t holder;
    pid_t supervisor;
};

bool peers_in_namespace = false;  // what the last start could do, for the table

// In a PID namespace of its own when the bench may make one: the holder
// makes it and forks the supervisor as its first process, which the kernel
// kills, with everything below it, when the holder dies. Otherwise the
// supervisor in a session of its own.
started start_peer(const peer& p, const fs::path& scan, const std::string& log) {
    int pid_pipe[2];
    if (pipe(pid_pipe) != 0) return {-1, -1};
    pid_t holder = fork();
    if (holder == 0) {
        close(pid_pipe[0]);
        if (unshare(CLONE_NEWPID) != 0) {
            setsid();
            pid_t self = getpid();
            (void)!write(pid_pipe[1], &self, sizeof self);
            close(pid_pipe[1]);
            exec_peer(p, scan, log);
        }
        // The bench kills this first process itself too: the holder's death
        // before the prctl would go unseen here, its parent being outside.
        pid_t first = fork();
        if (first == 0) {
            prctl(PR_SET_PDEATHSIG, SIGKILL);
            close(pid_pipe[1]);
            exec_peer(p, scan, log);
        }
        (void)!write(pid_pipe[1], &first, sizeof first);
        close(pid_pipe[1]);
        int status = 0;
        while (first > 0 && waitpid(first, &status, 0) < 0 && errno == EINTR) {}
        _exit(0);
    }
    close(pid_pipe[1]);
    pid_t supervisor = -1;
    if (read(pid_pipe[0], &supervisor, sizeof supervisor) != sizeof supervisor) supervisor = -1;
    close(pid_pipe[0]);
    peers_in_namespace = supervisor > 0 && supervisor != holder;
    return {holder, supervisor};
}

// Asks the supervisor to stop, gives it a moment, then kills the rest:
// in a namespace, its first process, whose death ends all in it; in a
// session, the session's group and then anything still below the bench.
bool stop_peer(const peer& p, const started& s) {
    const bool in_namespace = s.supervisor != s.holder;
    if (s.supervisor > 0) kill(s.supervisor, p.stop_signal);
    long long begun = now_ns();
    bool holder_gone = false;
    while (!holder_gone && now_ns() - begun < STOP_GRACE_NS) {
        holder_gone = waitpid(s.holder, nullptr, WNOHANG) == s.holder;
        if (!holder_gone) nanosleep(&LOOK_EVERY, nullptr);
    }
    if (!holder_gone) {
        if (in_namespace && s.supervisor > 0) kill(s.supervisor, SIGKILL);
        if (!in_namespace) kill(-s.holder, SIGKILL);
        kill(s.holder, SIGKILL);
        waitpid(s.holder, nullptr, 0);
    }
    return nothing_left();
}

// One boot of a peer: milliseconds from its fork to the last job's start,
// -1 when not all jobs started, -2 when it left a process behind.
double one_peer_boot(const peer& p, const fs::path& scan, const fs::path& work) {
    std::string log = work / (std::string(p.program) + ".log");
    fs::remove(log);
    // The services' own state (supervise/, event/) from the boot before.
    for (const auto& service : fs::directory_iterator(scan)) {
        std::error_code ignored;
        fs::remove_all(service.path() / "supervise", ignored);
        fs::remove_all(service.path() / "event", ignored);
    }
    fs::remove_all(scan / ".s6-svscan");
    std::fflush(nullptr);
    long long begun = now_ns();
    started s = start_peer(p, scan, log);
    if (s.holder < 0) return -1;
    std::vector<long long> starts;
    while (now_ns() - begun < DEADLINE_NS) {
        starts = starts_in(slurp(log));
        if (static_cast<int>(starts.size()) >= JOBS) break;
        nanosleep(&LOOK_EVERY, nullptr);
    }
    if (!stop_peer(p, s)) return -2;
    if (static_cast<int>(starts.size()) < JOBS) return -1;
    return static_cast<double>(*std::max_element(starts.begin(), starts.end()) - begun) / NS_PER_MS;
}

fs::path make_root(const fs::path& work) {
    fs::path root = work / "root";
    fs::create_directories(root / "sbin");
    fs::create_directories(root / "bin");
    fs::create_directories(root / "etc/tyxinit");
    fs::copy_file(TYXINIT_PATH, root / "sbin/tyxinit");
    fs::copy_file(TYXINITD_PATH, root / "bin/tyxinitd");
    fs::copy_file(RESTART_JOB_PATH, root / "bin/restart_job");
    for (int i = 0; i < JOBS; i++)
        std::ofstream(root / ("etc/tyxinit/job" + std::to_string(i) + ".job"))
            << "Label=job" << i << "\nProgram=/bin/restart_job\nArgs=restart_job " << JOB_RUNS_MS
            << "\nRunAtLoad=yes\n";
    return root;
}

// One boot: milliseconds from the fork of tyxemu to the last job's start.
double one_boot(const fs::path& root, const fs::path& work, const std::vector<std::string>& options) {
    std::string log = work / "console.log";
    fs::remove(log);
    std::vector<std::string> args{TYXEMU_PATH, "--root", root, "--quiet", "--console-log", log, "--timeout", "30"};
    args.insert(args.end(), options.begin(), options.end());
    std::fflush(nullptr);  // before the clock starts
    long long begun = now_ns();
    pid_t child = start_quietly(args);
    std::vector<long long> starts;
    while (now_ns() - begun < DEADLINE_NS) {
        starts = starts_in(slurp(log));
        if (static_cast<int>(starts.size()) >= JOBS) break;
        nanosleep(&LOOK_EVERY, nullptr);
    }
    kill(child, SIGTERM);
    waitpid(child, nullptr, 0);
    if (static_cast<int>(starts.size()) < JOBS) return -1;
    return static_cast<double>(*std::max_element(starts.begin(), starts.end()) - begun) / NS_PER_MS;
}

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

// The median of RUNS boots, or how the first failing boot failed.
struct result {
    std::string name;
    double ms = 0;
    const char* failure = nullptr;  // or why there is no figure
    bool skipped = false;           // not installed, not a failure
};

template <typename Boot>
result measure(std::string name, int runs, Boot boot) {
    std::vector<double> times;
    for (int i = 0; i < runs; i++) {
        double ms = boot();
        if (ms < 0) return {name, 0, ms < -1 ? "left a process behind" : "not all jobs started"};
        times.push_back(ms);
    }
    return {name, median(times), nullptr};
}

}  // namespace

int main(int argc, char** argv) {
    int runs = argc >= 2 ? std::max(1, std::atoi(argv[1])) : DEFAULT_RUNS;
    fs::path work = fs::temp_directory_path() / ("start_bench." + std::to_string(getpid()));
    fs::create_directories(work);
    fs::path root = make_root(work);
    struct variant {
        const char* name;
        std::vector<std::string> options;
    };
    const variant variants[] = {
        {"tyxinit + tyxinitd under tyxemu", {}},
        {"the same, --no-pin", {"--no-pin"}},
        {"the same, --seccomp", {"--seccomp"}},
        {"the same, --no-fast-path", {"--no-fast-path"}},
    };
    std::vector<result> ours;
    for (const auto& v : variants)
        ours.push_back(measure(v.name, runs, [&] { return one_boot(root, work, v.options); }));

    // Without a namespace, what a peer's services leave comes to the bench.
    prctl(PR_SET_CHILD_SUBREAPER, 1);
    const peer peers[] = {
        {"s6-svscan", SIGTERM},  // brings every service down and exits
        {"runsvdir", SIGHUP},    // sends each runsv a TERM and exits
    };
    std::vector<result> theirs;
    for (const auto& p : peers) {
        std::string name = std::string(p.program) + ", same 32 jobs";
        if (!on_path(p.program)) {
            theirs.push_back({name, 0, "not installed: skipped", true});
            continue;
        }
        fs::path scan = make_scan_dir(work, p.program);
        theirs.push_back(measure(name, runs, [&] { return one_peer_boot(p, scan, work); }));
    }

    std::printf("start -> all %d jobs running, median of %d boots\n", JOBS, runs);
    bool any_peer = std::any_of(theirs.begin(), theirs.end(), [](const result& r) { return !r.skipped; });
    if (any_peer)
        std::printf("(peers each boot %s)\n",
                    peers_in_namespace ? "in a PID namespace of their own" : "in a session of their own");
    std::printf("\n");
    std::printf("%-40s %10s", "", "ms");
    for (const auto& peer_result : theirs)
        if (!peer_result.failure) std::printf("  %11s", ("x " + peer_result.name.substr(0, peer_result.name.find(','))).c_str());
    std::printf("\n");
    int status = 0;
    for (const auto& r : ours) {
        if (r.failure) {
            std::printf("%-40s %s\n", r.name.c_str(), r.failure);
            status = 1;
            continue;
        }
        std::printf("%-40s %10.2f", r.name.c_str(), r.ms);
        for (const auto& peer_result : theirs)
            if (!peer_result.failure) std::printf("  %11.2f", r.ms / peer_result.ms);
        std::printf("\n");
    }
    for (const auto& r : theirs) {
        if (r.failure) std::printf("%-40s %s\n", r.name.c_str(), r.failure);
        else std::printf("%-40s %10.2f\n", r.name.c_str(), r.ms);
        if (r.failure && !r.skipped) status = 1;
    }
    std::error_code ignored;
    fs::remove_all(work, ignored);
    return status;
}
