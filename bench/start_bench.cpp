// From a supervisor's start to its jobs running: the time from the fork of
// tyxemu to the latest first instruction of JOBS RunAtLoad jobs (each a
// restart_job, which writes "restart_job: start NS" first thing) under
// tyxinit and tyxinitd, with its options; and from the fork of s6-svscan
// and runsvdir to the same jobs' starts as services, with run the job
// itself (as tyxinit execs a job's program itself) and, beside, with a run
// script that execs it. Every boot is a fresh one, and the contenders take
// turns, one boot each a round. Each peer boot runs in a PID namespace of
// its own when the bench may make one (so that killing its first process
// ends every runsv, s6-supervise and job), else in a session of its own
// with the bench as their subreaper. A peer that is not installed is
// skipped and said so (this bench installs nothing).
// Usage: start_bench [ROUNDS [JOBS...]]   (JOBS: 1 and 32 unless given)
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "child_process.h"
#include "job_starts.h"
#include "machine_root.h"
#include "peer_supervisor.h"
#include "turns.h"

namespace {

namespace fs = std::filesystem;
constexpr char BENCH[] = "start_bench";
constexpr int DEFAULT_ROUNDS = 5;
constexpr int DEFAULT_JOBS[] = {1, 32};
constexpr long JOB_RUNS_MS = 60000;  // long enough to outlive the measurement
constexpr char TYXEMU_TIMEOUT_SECONDS[] = "30";

// Milliseconds from BEGUN to the last of COUNT starts in LOG, or why not.
std::string time_to_starts(const std::string& log, int count, long long begun, double& ms) {
    std::vector<long long> starts = await_starts(log, count);
    if (static_cast<int>(starts.size()) < count) return "not all jobs started";
    ms = static_cast<double>(*std::max_element(starts.begin(), starts.end()) - begun) / NS_PER_MS;
    return "";
}

// tyxinit and tyxinitd under tyxemu, a fresh machine every boot.
class under_tyxemu : public contender {
public:
    under_tyxemu(std::string shown, const fs::path& work, int jobs, std::vector<std::string> options)
        : contender(std::move(shown)), work_(work), jobs_(jobs), options_(std::move(options)) {}

    std::string start() override {
        root_ = make_machine_root(work_, TYXINIT_PATH, TYXINITD_PATH, RESTART_JOB_PATH);
        for (int i = 0; i < jobs_; i++)
            std::ofstream(root_ / ("etc/tyxinit/job" + std::to_string(i) + ".job"))
                << "Label=job" << i << "\nProgram=/bin/restart_job\nArgs=restart_job " << JOB_RUNS_MS
                << "\nRunAtLoad=yes\n";
        return "";
    }

    std::string measure(int, double& ms) override {
        std::string log = work_ / "console.log";
        fs::remove(log);
        auto args = quiet_tyxemu(root_, log, TYXEMU_TIMEOUT_SECONDS, options_);
        std::fflush(nullptr);  // before the clock starts
        long long begun = now_ns();
        pid_t child = start_quietly(args);
        std::string failure = time_to_starts(log, jobs_, begun, ms);
        kill(child, SIGTERM);
        waitpid(child, nullptr, 0);
        return failure;
    }

private:
    fs::path work_;
    fs::path root_;
    int jobs_;
    std::vector<std::string> options_;
};

// A peer on JOBS services of one form, a fresh start every boot.
class under_peer : public contender {
public:
    under_peer(const peer& p, run_form form, const fs::path& scan, int jobs)
        : contender(std::string(p.program) + (form == run_form::job_itself ? ", run is the job" : ", run script"),
                    std::string("x ") + p.short_name + (form == run_form::job_itself ? "" : " (sh)")),
          peer_(p),
          form_(form),
          scan_(scan),
          jobs_(jobs) {}

    std::string start() override {
        make_scan_dir(scan_, jobs_, RESTART_JOB_PATH, JOB_RUNS_MS, form_, false);
        return "";
    }

    std::string measure(int, double& ms) override {
        std::string log = scan_.string() + ".log";
        fs::remove(log);
        clear_scan_state(scan_);
        std::fflush(nullptr);
        long long begun = now_ns();
        started s = start_peer(peer_, scan_, log, JOB_RUNS_MS);
        if (s.holder < 0) return "could not be started";
        std::string failure = time_to_starts(log, jobs_, begun, ms);
        if (!stop_peer(peer_, s)) return "left a process behind";
        return failure;
    }

private:
    const peer& peer_;
    run_form form_;
    fs::path scan_;
    int jobs_;
};

struct variant {
    const char* name;
    std::vector<std::string> options;
};
const variant VARIANTS[] = {
    {"tyxinit + tyxinitd under tyxemu", {}},
    {"the same, --no-pin", {"--no-pin"}},
    {"the same, --seccomp", {"--seccomp"}},
    {"the same, --no-fast-path", {"--no-fast-path"}},
};
constexpr run_form FORMS[] = {run_form::job_itself, run_form::shell_script};

}  // namespace

int main(int argc, char** argv) {
    int rounds = argc >= 2 ? std::max(1, std::atoi(argv[1])) : DEFAULT_ROUNDS;
    std::vector<int> job_counts;
    for (int i = 2; i < argc; i++) job_counts.push_back(std::max(1, std::atoi(argv[i])));
    if (job_counts.empty()) job_counts.assign(std::begin(DEFAULT_JOBS), std::end(DEFAULT_JOBS));
    fs::path work = fs::temp_directory_path() / (std::string(BENCH) + "." + std::to_string(getpid()));
    fs::create_directories(work);
    // Without a namespace, what a peer's services leave comes to the bench.
    prctl(PR_SET_CHILD_SUBREAPER, 1);

    // Per job count, ours and the peers'; tyxemu's first in all, since a
    // peer's stop looks for anything left below the bench.
    std::vector<std::unique_ptr<contender>> owned;
    std::vector<std::vector<contender*>> ours(job_counts.size()), theirs(job_counts.size());
    std::vector<contender*> all;
    for (size_t j = 0; j < job_counts.size(); j++) {
        for (size_t v = 0; v < std::size(VARIANTS); v++) {
            fs::path folder = work / ("tyxemu" + std::to_string(j) + "." + std::to_string(v));
            owned.push_back(std::make_unique<under_tyxemu>(VARIANTS[v].name, folder, job_counts[j], VARIANTS[v].options));
            ours[j].push_back(owned.back().get());
        }
        for (run_form form : FORMS)
            for (const peer& p : PEERS) {
                fs::path scan = work / (std::string(p.program) + std::to_string(j) +
                                        (form == run_form::job_itself ? ".linked" : ".script"));
                owned.push_back(std::make_unique<under_peer>(p, form, scan, job_counts[j]));
                if (!on_path(p.program)) owned.back()->skip(NOT_INSTALLED);
                theirs[j].push_back(owned.back().get());
            }
    }
    for (const auto& row : ours) all.insert(all.end(), row.begin(), row.end());
    for (const auto& row : theirs) all.insert(all.end(), row.begin(), row.end());
    std::string counts;
    for (int n : job_counts) counts += " " + std::to_string(n);
    progress(BENCH, "%d rounds of %zu boots each (jobs:%s), taking turns", rounds, all.size(), counts.c_str());
    take_turns(BENCH, rounds, all);

    bool any_peer = std::any_of(theirs.begin(), theirs.end(), [](const std::vector<contender*>& row) {
        return std::any_of(row.begin(), row.end(), [](const contender* c) { return !c->skipped; });
    });
    for (size_t j = 0; j < job_counts.size(); j++) {
        std::printf("\nstart -> %d job%s running, %d boots each, taking turns\n", job_counts[j],
                    job_counts[j] == 1 ? "" : "s", rounds);
        print_table("ms", ours[j], theirs[j], 2);
    }
    if (any_peer)
        std::printf("\n(peers each boot %s; (sh): the service's run is a script that execs the job,\n"
                    "otherwise run is the job itself, as tyxinit's job is its program)\n",
                    peers_in_namespace ? "in a PID namespace of their own" : "in a session of their own");
    std::error_code ignored;
    fs::remove_all(work, ignored);
    return exit_status(all);
}
