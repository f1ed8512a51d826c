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
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "child_process.h"
#include "job_starts.h"
#include "machine_root.h"
#include "peer_supervisor.h"

namespace {

namespace fs = std::filesystem;
constexpr int JOBS = 32;
constexpr int DEFAULT_RUNS = 5;
constexpr long JOB_RUNS_MS = 60000;  // long enough to outlive the measurement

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
    fs::path root = make_machine_root(work, TYXINIT_PATH, TYXINITD_PATH, RESTART_JOB_PATH);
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
    std::vector<result> theirs;
    for (const auto& p : PEERS) {
        std::string name = std::string(p.program) + ", same 32 jobs";
        if (!on_path(p.program)) {
            theirs.push_back({name, 0, "not installed: skipped", true});
            continue;
        }
        fs::path scan = make_scan_dir(work / p.program, JOBS,
                                      std::string(RESTART_JOB_PATH) + " " + std::to_string(JOB_RUNS_MS), false);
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
