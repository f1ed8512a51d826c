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
#include "job_starts.h"
#include "machine_root.h"
#include "peer_supervisor.h"

namespace {

namespace fs = std::filesystem;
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

// Waits until CONDITION holds, looking again every LOOK_EVERY; false at the deadline.
template <typename Condition>
bool within_deadline(Condition condition) {
    long long begun = now_ns();
    while (!condition()) {
        if (now_ns() - begun >= DEADLINE_NS) return false;
        nanosleep(&LOOK_EVERY, nullptr);
    }
    return true;
}

// One supervisor under measurement: started once, asked for one spawn a
// round, stopped; its spawn times in milliseconds, or why there are none.
class contender {
public:
    std::string name;
    std::string column;  // a peer's heading in the ratio columns
    std::vector<double> ms;
    std::string failure;   // empty while all is well
    bool skipped = false;  // not installed, not a failure

    explicit contender(std::string shown) : name(std::move(shown)) {}
    virtual ~contender() = default;
    virtual std::string start() = 0;  // each returns why it failed, or ""
    virtual std::string spawn(int round, double& spawn_ms) = 0;
    virtual std::string stop() = 0;
};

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
        go_ = open(go.c_str(), O_RDWR | O_CLOEXEC);
        done_ = open(done.c_str(), O_RDWR | O_CLOEXEC);
        if (go_ < 0 || done_ < 0) return "no FIFO";
        log_ = folder_ / "console.log";
        double seconds = BOOT_ALLOWANCE_SECONDS + rounds_ * ROUND_ALLOWANCE_SECONDS;
        std::vector<std::string> args{TYXEMU_PATH, "--root",    root, "--quiet", "--console-log", log_,
                                      "--timeout", std::to_string(seconds)};
        args.insert(args.end(), options_.begin(), options_.end());
        child_ = start_quietly(args, folder_ / "tyxemu.out");
        if (child_ < 0) return "tyxemu did not start";
        return next_line() == "spawn_supervisor: ready" ? "" : complaint("never ready");
    }

    std::string spawn(int round, double& spawn_ms) override {
        static const std::regex sent_line("spawn_supervisor: sent (\\d+)");
        std::smatch sent;
        if (write(go_, "g", 1) != 1) return "FIFO not written";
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
        close(go_);
        close(done_);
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
            pollfd readable{done_, POLLIN, 0};
            if (left_ms <= 0 || poll(&readable, 1, left_ms) <= 0) return "";
            char bytes[256];
            ssize_t got = read(done_, bytes, sizeof bytes);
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
    int go_ = -1;
    int done_ = -1;
    pid_t child_ = -1;
};

// How a peer's service starts the job: a run script that execs it (as
// start_bench's services do, and most services), brought up with "u" and
// down with "d"; or run itself a link to restart_job, which then gets no
// argument and ends at once, started with "o" (once) so that it is not
// started again.
struct service_form {
    const char* name;  // for the table
    const char* column;
    bool run_is_job;
    char up;
    const char* comm;  // the job's name in /proc while it runs
};
constexpr service_form FORMS[] = {
    {"run script, \"u\"", " (sh)", false, 'u', JOB_NAME},
    {"run is the job, \"o\"", "", true, 'o', "run"},
};

// The peer's name in the ratio columns.
std::string short_name(const peer& p) {
    if (std::strcmp(p.program, "s6-svscan") == 0) return "s6";
    if (std::strcmp(p.program, "runsvdir") == 0) return "runit";
    return p.program;
}

// A peer on services of one form, each brought up in turn (timed) and seen
// down again (untimed), each round on the next service.
class under_peer : public contender {
public:
    under_peer(const peer& p, const service_form& form, fs::path scan, int rounds)
        : contender(std::string(p.program) + ", " + form.name),
          peer_(p),
          form_(form),
          scan_(std::move(scan)),
          services_(std::min(rounds, PEER_SERVICES)),
          last_start_(static_cast<size_t>(services_), 0) {
        column = "x " + short_name(p) + form.column;
    }

    std::string start() override {
        make_scan_dir(scan_, services_, std::string(RESTART_JOB_PATH) + " " + std::to_string(PEER_JOB_MS), true);
        for (int k = 0; form_.run_is_job && k < services_; k++) {
            fs::path run = scan_ / ("job" + std::to_string(k)) / "run";
            fs::remove(run);
            fs::create_symlink(RESTART_JOB_PATH, run);
        }
        log_ = scan_.string() + ".log";
        started_ = start_peer(peer_, scan_, log_);
        if (started_.holder < 0) return "could not be started";
        for (int k = 0; k < services_; k++) {
            fs::path path = scan_ / ("job" + std::to_string(k)) / "supervise/control";
            int control = -1;
            // Opening a FIFO to write fails until its supervisor has it open to read.
            if (!within_deadline([&] { return (control = open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC)) >= 0; }))
                return "a supervise/control never opened";
            controls_.push_back(control);
        }
        return "";
    }

    std::string spawn(int round, double& spawn_ms) override {
        const size_t k = static_cast<size_t>(round % services_);
        if (last_start_[k] != 0) within_deadline([&] { return now_ns() - last_start_[k] >= RESTART_GAP_NS; });
        const char down = 'd';
        std::vector<long long> starts;
        long long sent = now_ns();
        if (write(controls_[k], &form_.up, 1) != 1) return "control not written";
        if (!within_deadline([&] { return static_cast<int>((starts = starts_in(slurp(log_))).size()) > round; }))
            return "the job did not start";
        if (!form_.run_is_job && write(controls_[k], &down, 1) != 1) return "control not written";
        if (!within_deadline([&] { return jobs_running() == 0; })) return "the job did not end";
        last_start_[k] = starts[static_cast<size_t>(round)];
        spawn_ms = static_cast<double>(last_start_[k] - sent) / NS_PER_MS;
        return "";
    }

    std::string stop() override {
        for (int control : controls_) close(control);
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
    std::vector<int> controls_;
};

// Median and maximum, and with PEERS, the median's ratio to each peer's.
void print_row(const contender& c, const std::vector<contender*>& peers) {
    if (!c.failure.empty()) {
        std::printf("%-46s %s\n", c.name.c_str(), c.failure.c_str());
        return;
    }
    double mid = median(c.ms);
    std::printf("%-46s %10.3f %10.3f", c.name.c_str(), mid, *std::max_element(c.ms.begin(), c.ms.end()));
    for (const contender* p : peers)
        if (p->failure.empty()) std::printf("  %12.2f", mid / median(p->ms));
    std::printf("\n");
}

}  // namespace

int main(int argc, char** argv) {
    int first_option = 1;
    int rounds = DEFAULT_ROUNDS;
    if (argc > 1 && argv[1][0] != '-') {
        rounds = std::max(1, std::atoi(argv[1]));
        first_option = 2;
    }
    if (first_option < argc && std::strcmp(argv[first_option], "--") == 0) first_option++;
    std::vector<std::string> extra(argv + first_option, argv + argc);

    fs::path work = fs::temp_directory_path() / ("spawn_bench." + std::to_string(getpid()));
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
    std::vector<std::unique_ptr<contender>> all;
    for (const auto& v : variants) {
        std::vector<std::string> options = v.options;
        options.insert(options.end(), extra.begin(), extra.end());
        all.push_back(std::make_unique<under_tyxemu>(v.name, work / ("tyxemu" + std::to_string(all.size())),
                                                     options, rounds));
    }
    std::vector<contender*> ours;
    for (const auto& c : all) ours.push_back(c.get());
    for (const auto& form : FORMS)
        for (const auto& p : PEERS) {
            fs::path scan = work / (std::string(p.program) + (form.run_is_job ? ".linked" : ".script"));
            all.push_back(std::make_unique<under_peer>(p, form, scan, rounds));
            if (!on_path(p.program)) {
                all.back()->failure = "not installed: skipped";
                all.back()->skipped = true;
            }
        }
    std::vector<contender*> theirs;
    for (size_t i = ours.size(); i < all.size(); i++) theirs.push_back(all[i].get());

    for (const auto& c : all)
        if (c->failure.empty()) c->failure = c->start();
    const timespec pause{0, PAUSE_MS * NS_PER_MS};
    for (int round = 0; round < rounds; round++)
        for (size_t turn = 0; turn < all.size(); turn++) {
            contender& c = *all[(static_cast<size_t>(round) + turn) % all.size()];
            if (!c.failure.empty()) continue;
            nanosleep(&pause, nullptr);
            double spawn_ms = 0;
            c.failure = c.spawn(round, spawn_ms);
            if (c.failure.empty()) c.ms.push_back(spawn_ms);
        }
    // tyxemu's machines first: a peer's stop looks for anything left below the bench.
    for (const auto& c : all) {
        if (c->skipped) continue;
        std::string left = c->stop();
        if (c->failure.empty()) c->failure = left;
    }

    std::string shown;
    for (const auto& option : extra) shown += " " + option;
    std::printf("spawn request written -> the job's first instruction, %d spawns each, taking turns%s%s\n", rounds,
                shown.empty() ? "" : "; tyxemu", shown.c_str());
    bool any_peer = std::any_of(theirs.begin(), theirs.end(), [](const contender* c) { return !c->skipped; });
    if (any_peer)
        std::printf("(peers each %s)\n",
                    peers_in_namespace ? "in a PID namespace of their own" : "in a session of their own");
    std::printf("\n%-46s %10s %10s", "", "median ms", "max ms");
    for (const contender* p : theirs)
        if (p->failure.empty()) std::printf("  %12s", p->column.c_str());
    std::printf("\n");
    for (const contender* c : ours) print_row(*c, theirs);
    for (const contender* c : theirs) print_row(*c, {});
    if (any_peer)
        std::printf("\n(sh): the service's run script execs the job, as start_bench's services do;\n"
                    "otherwise run is the job itself, as tyxinit's job is its program\n");
    int status = 0;
    for (const auto& c : all) status |= c->failure.empty() || c->skipped ? 0 : 1;
    std::error_code ignored;
    fs::remove_all(work, ignored);
    return status;
}
