// A job's spawn: the time from the moment the request to start it is
// written to the moment of the job's first instruction, in one run on this
// machine, ROUNDS spawns each, the contenders taking turns round by round
// (so that a busy moment of the machine falls on all of them alike):
//   - under tyxemu, with its default options, --seccomp and --no-fast-path:
//     the real tyxinit as process 1, and as its supervisor spawn_supervisor,
//     which at the bench's word writes one MSG_SPAWN for restart_job and
//     notes the time just before the write;
//   - s6-svscan and runsvdir on services with a "down" file: the bench
//     notes the time, then writes "u" to a service's supervise/control
//     (what s6-svc -u and sv up do), waits for the job's start, brings it
//     down again with "d" and waits for it to be reaped; once with a run
//     script that execs the job, as most services are, and once with run
//     itself the job, started with "o", as tyxinit execs a job's program
//     itself. Each peer runs in a PID namespace of its own when the bench
//     may make one; a peer that is not installed is skipped and said so
//     (this bench installs nothing).
// The job, restart_job, writes "restart_job: start NS" first thing; NS is
// CLOCK_MONOTONIC, the same clock inside the machine and out here.
// Usage: spawn_bench [ROUNDS] [--] [TYXEMU-OPTION...], the options added
// to each of tyxemu's runs.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "child_process.h"
#include "host/unique_fd.h"
#include "job_starts.h"
#include "machine_root.h"
#include "peer_supervisor.h"
#include "turns.h"

namespace {

namespace fs = std::filesystem;
constexpr char BENCH[] = "spawn_bench";
constexpr int DEFAULT_ROUNDS = 20;
constexpr long PAUSE_MS = 10;        // before every spawn, so that the last one's end has settled
constexpr long PEER_JOB_MS = 60000;  // the peers' job, from a run script, runs until it is brought down
// runsv starts a service at most once a second, so a peer's rounds take its
// services in turn and come back to one only after this long since its last
// start: the figure is the start, not that throttle (nor tyxinitd's).
constexpr int PEER_SERVICES = 32;
constexpr long long RESTART_GAP_NS = 1100 * NS_PER_MS;
// tyxemu's own --timeout, in case the bench does not get to stop it.
constexpr double BOOT_ALLOWANCE_SECONDS = 60.0;
constexpr double ROUND_ALLOWANCE_SECONDS = 2.0;
constexpr mode_t FIFO_MODE = 0600;
constexpr char JOB_NAME[] = "restart_job";  // its comm in /proc

constexpr timespec PAUSE{0, PAUSE_MS * NS_PER_MS};

// Each contender below is a supervisor started once, asked for one spawn a
// round (its figure, in milliseconds), and stopped.
// tyxinit under tyxemu, with spawn_supervisor as its supervisor, in a root
// of its own, driven through two FIFOs there.
class under_tyxemu : public contender {
public:
    under_tyxemu(std::string shown, fs::path folder, std::vector<std::string> options, int rounds)
        : contender(std::move(shown)), folder_(std::move(folder)), options_(std::move(options)), rounds_(rounds) {}

    std::string start() override {
        fs::path root = make_machine_root(folder_, TYXINIT_PATH, SPAWN_SUPERVISOR_PATH, RESTART_JOB_PATH);
        fs::path go = root / "spawn_bench.go";
        fs::path done = root / "spawn_bench.done";
        if (mkfifo(go.c_str(), FIFO_MODE) != 0 || mkfifo(done.c_str(), FIFO_MODE) != 0) return "no FIFO";
        // Both ends of both, so that no open waits and no end is seen to close.
        go_.reset(open(go.c_str(), O_RDWR | O_CLOEXEC));
        done_.reset(open(done.c_str(), O_RDWR | O_CLOEXEC));
        if (!go_ || !done_) return "no FIFO";
        log_ = folder_ / "console.log";
        double seconds = BOOT_ALLOWANCE_SECONDS + rounds_ * ROUND_ALLOWANCE_SECONDS;
        auto args = quiet_tyxemu(root, log_, std::to_string(seconds), options_);
        child_ = start_quietly(args, folder_ / "tyxemu.out");
        if (child_ < 0) return "tyxemu did not start";
        return next_line() == "spawn_supervisor: ready" ? "" : complaint("never ready");
    }

    std::string measure(int round, double& spawn_ms) override {
        nanosleep(&PAUSE, nullptr);
        static const std::regex sent_line("spawn_supervisor: sent (\\d+)");
        std::smatch sent;
        if (write(go_.get(), "g", 1) != 1) return "FIFO not written";
        std::string line = next_line();
        if (!std::regex_match(line, sent, sent_line)) return complaint("no spawn reported");
        std::vector<long long> starts;
        if (!within_deadline([&] { return static_cast<int>((starts = starts_in(slurp(log_))).size()) > round; }))
            return "the job's start never reached the console";
        spawn_ms = static_cast<double>(starts[round] - std::stoll(sent[1])) / NS_PER_MS;
        return "";
    }

    std::string stop() override {
        if (child_ > 0) {
            kill(child_, SIGTERM);
            waitpid(child_, nullptr, 0);
        }
        go_.reset();
        done_.reset();
        return "";
    }

private:
    // The supervisor's next line on the done FIFO, "" at the deadline.
    std::string next_line() {
        long long begun = now_ns();
        for (;;) {
            size_t end = pending_.find('\n');
            if (end != std::string::npos) {
                std::string line = pending_.substr(0, end);
                pending_.erase(0, end + 1);
                return line;
            }
            int left_ms = static_cast<int>((DEADLINE_NS - (now_ns() - begun)) / NS_PER_MS);
            pollfd readable{done_.get(), POLLIN, 0};
            if (left_ms <= 0 || poll(&readable, 1, left_ms) <= 0) return "";
            char bytes[256];
            ssize_t got = read(done_.get(), bytes, sizeof bytes);
            if (got <= 0) return "";
            pending_.append(bytes, static_cast<size_t>(got));
        }
    }

    // WHAT, with the supervisor's own word on the console if it gave up.
    std::string complaint(const std::string& what) {
        static const std::regex gave_up("spawn_supervisor: ([^\\n]*)");
        std::string console = slurp(log_);
        std::smatch said;
        return std::regex_search(console, said, gave_up) ? what + " (" + said[1].str() + ")" : what;
    }

    fs::path folder_;
    std::vector<std::string> options_;
    int rounds_;
    std::string log_;
    std::string pending_;
    tyxos::unique_fd go_;
    tyxos::unique_fd done_;
    pid_t child_ = -1;
};

// How a peer's service starts the job: run itself restart_job, which then
// ends at once (its milliseconds 0), started with "o" (once) so that it is
// not started again; or a run script that execs it to run on, brought up
// with "u" and down with "d".
struct service_form {
    const char* name;  // for the table
    const char* column;
    run_form form;
    char up;
    const char* comm;  // the job's name in /proc while it runs
};
constexpr service_form FORMS[] = {
    {"run is the job, \"o\"", "", run_form::job_itself, 'o', "run"},
    {"run script, \"u\"", " (sh)", run_form::shell_script, 'u', JOB_NAME},
};

// A peer on services of one form, each brought up in turn (timed) and seen
// down again (untimed), each round on the next service.
class under_peer : public contender {
public:
    under_peer(const peer& p, const service_form& form, fs::path scan, int rounds)
        : contender(std::string(p.program) + ", " + form.name, std::string("x ") + p.short_name + form.column),
          peer_(p),
          form_(form),
          scan_(std::move(scan)),
          services_(std::min(rounds, PEER_SERVICES)),
          last_start_(static_cast<size_t>(services_), 0) {}

    std::string start() override {
        make_scan_dir(scan_, services_, RESTART_JOB_PATH, PEER_JOB_MS, form_.form, true);
        log_ = scan_.string() + ".log";
        // A job that is run itself ends at once, as spawn_supervisor's does.
        started_ = start_peer(peer_, scan_, log_, 0);
        if (started_.holder < 0) return "could not be started";
        for (int k = 0; k < services_; k++) {
            fs::path path = scan_ / ("job" + std::to_string(k)) / "supervise/control";
            int control = -1;
            // Opening a FIFO to write fails until its supervisor has it open to read.
            if (!within_deadline([&] { return (control = open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC)) >= 0; }))
                return "a supervise/control never opened";
            controls_.emplace_back(control);
        }
        return "";
    }

    std::string measure(int round, double& spawn_ms) override {
        nanosleep(&PAUSE, nullptr);
        const size_t k = static_cast<size_t>(round % services_);
        if (last_start_[k] != 0) within_deadline([&] { return now_ns() - last_start_[k] >= RESTART_GAP_NS; });
        const char down = 'd';
        std::vector<long long> starts;
        long long sent = now_ns();
        if (write(controls_[k].get(), &form_.up, 1) != 1) return "control not written";
        if (!within_deadline([&] { return static_cast<int>((starts = starts_in(slurp(log_))).size()) > round; }))
            return "the job did not start";
        if (form_.up == 'u' && write(controls_[k].get(), &down, 1) != 1) return "control not written";
        if (!within_deadline([&] { return jobs_running() == 0; })) return "the job did not end";
        last_start_[k] = starts[static_cast<size_t>(round)];
        spawn_ms = static_cast<double>(last_start_[k] - sent) / NS_PER_MS;
        return "";
    }

    std::string stop() override {
        controls_.clear();
        if (started_.holder < 0) return "";
        return stop_peer(peer_, started_) ? "" : "left a process behind";
    }

private:
    int jobs_running() {
        int count = 0;
        for (pid_t pid : descendants(started_.holder))
            if (slurp("/proc/" + std::to_string(pid) + "/comm") == std::string(form_.comm) + "\n") count++;
        return count;
    }

    const peer& peer_;
    const service_form& form_;
    fs::path scan_;
    int services_;
    std::vector<long long> last_start_;
    std::string log_;
    started started_{-1, -1};
    std::vector<tyxos::unique_fd> controls_;
};

}  // namespace

int main(int argc, char** argv) {
    auto [rounds, extra] = read_rounds_and_options(argc, argv, DEFAULT_ROUNDS);

    fs::path work = fs::temp_directory_path() / (std::string(BENCH) + "." + std::to_string(getpid()));
    fs::create_directories(work);
    // Without a namespace, what a peer's services leave comes to the bench.
    prctl(PR_SET_CHILD_SUBREAPER, 1);

    struct variant {
        const char* name;
        std::vector<std::string> options;
    };
    const variant variants[] = {
        {"tyxinit under tyxemu, MSG_SPAWN written", {}},
        {"the same, --seccomp", {"--seccomp"}},
        {"the same, --no-fast-path", {"--no-fast-path"}},
    };
    std::vector<std::unique_ptr<contender>> owned;
    for (const auto& v : variants) {
        std::vector<std::string> options = v.options;
        options.insert(options.end(), extra.begin(), extra.end());
        owned.push_back(std::make_unique<under_tyxemu>(v.name, work / ("tyxemu" + std::to_string(owned.size())),
                                                       options, rounds));
    }
    const size_t ours_count = owned.size();
    for (const auto& form : FORMS)
        for (const auto& p : PEERS) {
            fs::path scan = work / (std::string(p.program) + (form.form == run_form::job_itself ? ".linked" : ".script"));
            owned.push_back(std::make_unique<under_peer>(p, form, scan, rounds));
            if (!on_path(p.program)) owned.back()->skip(NOT_INSTALLED);
        }
    // tyxemu's machines first, in the stops too: a peer's stop looks for
    // anything left below the bench.
    std::vector<contender*> all;
    for (const auto& c : owned) all.push_back(c.get());
    std::vector<contender*> ours(all.begin(), all.begin() + static_cast<long>(ours_count));
    std::vector<contender*> theirs(all.begin() + static_cast<long>(ours_count), all.end());
    progress(BENCH, "%d rounds of %zu spawns, taking turns", rounds, all.size());
    take_turns(BENCH, rounds, all);

    std::string shown_options;
    for (const auto& option : extra) shown_options += " " + option;
    std::printf("spawn request written -> the job's first instruction, %d spawns each, taking turns%s%s\n", rounds,
                shown_options.empty() ? "" : "; tyxemu", shown_options.c_str());
    bool any_peer = std::any_of(theirs.begin(), theirs.end(), [](const contender* c) { return !c->skipped; });
    if (any_peer)
        std::printf("(peers each %s)\n",
                    peers_in_namespace ? "in a PID namespace of their own" : "in a session of their own");
    std::printf("\n");
    print_table("ms", ours, theirs, 3);
    if (any_peer)
        std::printf("\n(sh): the service's run is a script that execs the job;\n"
                    "otherwise run is the job itself, as tyxinit's job is its program\n");
    int status = exit_status(all);
    std::error_code ignored;
    fs::remove_all(work, ignored);
    return status;
}
