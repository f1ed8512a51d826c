// How long a KeepAlive job that ran past its throttle is gone: from the
// last line of one run (written just before it exits) to the first line
// of the next (written first thing). The contenders take turns, one
// restart each a round:
//   1. this program's own wait, fork and exec of the job, the least that
//      any supervisor does;
//   2. under tyxemu at the default tick, restarted by tyxinit and tyxinitd,
//      by default, with --seccomp and with --no-fast-path: a fresh machine
//      every round, timed at its job's first restart;
//   3. s6-svscan and runsvdir where they are on PATH, a service whose run
//      is the job itself, a fresh start every round, timed in the same way.
// All run the same static binary, restart_job.
// Usage: restart_bench [ROUNDS] [--] [TYXEMU-OPTION...], the options added
// to each of tyxemu's runs.
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "child_process.h"
#include "job_starts.h"
#include "machine_root.h"
#include "peer_supervisor.h"
#include "turns.h"

namespace {

namespace fs = std::filesystem;
constexpr char BENCH[] = "restart_bench";
constexpr int DEFAULT_ROUNDS = 10;
// Just past ThrottleInterval 1 (100 ticks, one second at the default tick),
// so that the supervisor restarts the job without waiting.
constexpr int JOB_MS = 1020;
// tyxemu's own --timeout, in case the bench does not get to stop it.
constexpr double BOOT_ALLOWANCE_SECONDS = 10.0;

// The gap between the first "end" in TEXT and the "start" after it, in
// milliseconds; false while there is none yet.
bool first_gap(const std::string& text, double& ms) {
    static const std::regex line("restart_job: (start|end) (\\d+)");
    long long last_end = -1;
    for (std::sregex_iterator it(text.begin(), text.end(), line), done; it != done; ++it) {
        long long ns = std::stoll((*it)[2]);
        if ((*it)[1] == "end") {
            last_end = ns;
        } else if (last_end >= 0) {
            ms = static_cast<double>(ns - last_end) / NS_PER_MS;
            return true;
        }
    }
    return false;
}

// Two runs of the job, one after the other: wait, fork, exec.
class bare_restart : public contender {
public:
    explicit bare_restart(const fs::path& work)
        : contender("wait + fork + exec, by this program", "x bare"), output_(work / "bare.out") {}

    std::string measure(int, double& ms) override {
        fs::remove(output_);
        for (int run = 0; run < 2; run++) {
            pid_t child = start_quietly({RESTART_JOB_PATH, "0"}, output_);
            if (child < 0 || waitpid(child, nullptr, 0) != child) return "the job did not run";
        }
        return first_gap(slurp(output_), ms) ? "" : "no restart seen";
    }

private:
    std::string output_;
};

// A fresh machine with one KeepAlive job, stopped once the job restarted.
class under_tyxemu : public contender {
public:
    under_tyxemu(std::string shown, const fs::path& folder, std::vector<std::string> options)
        : contender(std::move(shown)), folder_(folder), options_(std::move(options)) {}

    std::string start() override {
        root_ = make_machine_root(folder_, TYXINIT_PATH, TYXINITD_PATH, RESTART_JOB_PATH);
        std::ofstream(root_ / "etc/tyxinit/job.job")
            << "Label=job\nProgram=/bin/restart_job\nArgs=restart_job " << JOB_MS
            << "\nRunAtLoad=yes\nKeepAlive=yes\nThrottleInterval=1\n";
        return "";
    }

    std::string measure(int, double& ms) override {
        std::string log = folder_ / "console.log";
        fs::remove(log);
        auto args = quiet_tyxemu(root_, log, std::to_string(BOOT_ALLOWANCE_SECONDS + 2 * JOB_MS / 1000.0), options_);
        pid_t child = start_quietly(args, folder_ / "tyxemu.out");
        if (child < 0) return "tyxemu did not start";
        bool seen = within_deadline([&] { return first_gap(slurp(log), ms); });
        kill(child, SIGTERM);
        waitpid(child, nullptr, 0);
        return seen ? "" : "no restart seen";
    }

private:
    fs::path folder_;
    fs::path root_;
    std::vector<std::string> options_;
};

// A peer with one service whose run is the job, stopped once it restarted.
class under_peer : public contender {
public:
    under_peer(const peer& p, const fs::path& scan)
        : contender(std::string(p.program) + ", run is the job", std::string("x ") + p.short_name),
          peer_(p),
          scan_(scan) {}

    std::string start() override {
        make_scan_dir(scan_, 1, RESTART_JOB_PATH, JOB_MS, run_form::job_itself, false);
        return "";
    }

    std::string measure(int, double& ms) override {
        std::string log = scan_.string() + ".log";
        fs::remove(log);
        clear_scan_state(scan_);
        started s = start_peer(peer_, scan_, log, JOB_MS);
        if (s.holder < 0) return "could not be started";
        bool seen = within_deadline([&] { return first_gap(slurp(log), ms); });
        if (!stop_peer(peer_, s)) return "left a process behind";
        return seen ? "" : "no restart seen";
    }

private:
    const peer& peer_;
    fs::path scan_;
};

struct variant {
    const char* name;
    std::vector<std::string> options;
};
const variant VARIANTS[] = {
    {"tyxinit + tyxinitd under tyxemu, tick 10 ms", {}},
    {"the same, --seccomp", {"--seccomp"}},
    {"the same, --no-fast-path", {"--no-fast-path"}},
};

}  // namespace

int main(int argc, char** argv) {
    auto [rounds, extra] = read_rounds_and_options(argc, argv, DEFAULT_ROUNDS);
    fs::path work = fs::temp_directory_path() / (std::string(BENCH) + "." + std::to_string(getpid()));
    fs::create_directories(work);
    // Without a namespace, what a peer's services leave comes to the bench.
    prctl(PR_SET_CHILD_SUBREAPER, 1);

    std::vector<std::unique_ptr<contender>> owned;
    for (const auto& v : VARIANTS) {
        std::vector<std::string> options = v.options;
        options.insert(options.end(), extra.begin(), extra.end());
        owned.push_back(
            std::make_unique<under_tyxemu>(v.name, work / ("tyxemu" + std::to_string(owned.size())), options));
    }
    std::vector<contender*> ours;
    for (const auto& c : owned) ours.push_back(c.get());
    std::vector<contender*> references;
    for (const peer& p : PEERS) {
        owned.push_back(std::make_unique<under_peer>(p, work / p.program));
        if (!on_path(p.program)) owned.back()->skip(NOT_INSTALLED);
        references.push_back(owned.back().get());
    }
    owned.push_back(std::make_unique<bare_restart>(work));
    references.push_back(owned.back().get());
    std::vector<contender*> all;
    for (const auto& c : owned) all.push_back(c.get());
    progress(BENCH, "%d rounds of %zu restarts (a fresh machine or peer for each, about %.1f s each)", rounds,
             all.size(), JOB_MS / 1000.0);
    take_turns(BENCH, rounds, all);
    std::error_code ignored;
    fs::remove_all(work, ignored);

    std::string shown_options;
    for (const auto& option : extra) shown_options += " " + option;
    std::printf("job end -> the restarted job's first instruction (restart_job, %d ms runs), %d "
                "restarts each, taking turns%s%s\n\n",
                JOB_MS, rounds, shown_options.empty() ? "" : "; tyxemu", shown_options.c_str());
    print_table("ms", ours, references, 3);
    return exit_status(all);
}
