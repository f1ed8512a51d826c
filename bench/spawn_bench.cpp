// A job's spawn: the time from the moment the request to start it is
// written to the moment of the job's first instruction, in one run on this
// machine, ROUNDS spawns each:
//   - under tyxemu, with its default options, --seccomp and --no-fast-path:
//     the real tyxinit as process 1, and as its supervisor spawn_supervisor,
//     which writes one MSG_SPAWN at a time for restart_job and notes the
//     time just before each write;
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
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include "child_process.h"
#include "job_starts.h"
#include "peer_supervisor.h"

namespace {

namespace fs = std::filesystem;
constexpr int DEFAULT_ROUNDS = 20;
constexpr long PAUSE_MS = 10;        // between one run's end and the next request, for every supervisor
constexpr long PEER_JOB_MS = 60000;  // the peers' job runs until it is brought down
// runsv starts a service at most once a second, so a peer's rounds take its
// services in turn and come back to one only after this long since its last
// start: the figure is the start, not that throttle (nor tyxinitd's).
constexpr int PEER_SERVICES = 32;
constexpr long long RESTART_GAP_NS = 1100 * NS_PER_MS;
constexpr double BOOT_ALLOWANCE_SECONDS = 10.0;
constexpr double ROUND_ALLOWANCE_SECONDS = 0.5;
constexpr char DONE_TEXT[] = "spawn_supervisor: done";
constexpr char JOB_NAME[] = "restart_job";  // its comm in /proc

// ROUNDS spawn times in milliseconds, or why there are none.
struct result {
    std::string name;
    std::vector<double> ms;
    std::string failure;   // empty when there are figures
    bool skipped = false;  // not installed, not a failure
    std::string column;    // a peer's heading in the ratio columns
};

std::vector<long long> sent_in(const std::string& text) {
    static const std::regex line("spawn_supervisor: sent (\\d+)");
    std::vector<long long> out;
    for (std::sregex_iterator it(text.begin(), text.end(), line), done; it != done; ++it)
        out.push_back(std::stoll((*it)[1]));
    return out;
}

fs::path make_root(const fs::path& work, int rounds) {
    fs::path root = work / "root";
    fs::create_directories(root / "sbin");
    fs::create_directories(root / "bin");
    fs::create_directories(root / "etc");
    fs::copy_file(TYXINIT_PATH, root / "sbin/tyxinit");
    fs::copy_file(SPAWN_SUPERVISOR_PATH, root / "bin/tyxinitd");
    fs::copy_file(RESTART_JOB_PATH, root / "bin/restart_job");
    std::ofstream(root / "etc/spawn_bench") << rounds << " " << PAUSE_MS << "\n";
    return root;
}

// One boot of tyxemu whose supervisor spawns the job ROUNDS times.
result under_tyxemu(std::string name, const fs::path& root, const fs::path& work, int rounds,
                    const std::vector<std::string>& options) {
    std::string log = work / "console.log";
    fs::path sent_file = root / "spawn_bench.sent";
    fs::remove(log);
    fs::remove(sent_file);
    double seconds = BOOT_ALLOWANCE_SECONDS + rounds * ROUND_ALLOWANCE_SECONDS;
    std::vector<std::string> args{TYXEMU_PATH, "--root",  root,      "--quiet", "--console-log",
                                  log,         "--until", DONE_TEXT, "--timeout", std::to_string(seconds)};
    args.insert(args.end(), options.begin(), options.end());
    pid_t child = start_quietly(args, work / "tyxemu.out");
    int status = 0;
    waitpid(child, &status, 0);
    std::vector<long long> sent = sent_in(slurp(sent_file));
    std::string console = slurp(log);
    std::vector<long long> starts = starts_in(console);
    if (static_cast<int>(sent.size()) != rounds || static_cast<int>(starts.size()) != rounds) {
        std::string why = WIFEXITED(status) && WEXITSTATUS(status) == 124 ? "timed out" : "not every spawn seen";
        std::smatch complaint;
        static const std::regex gave_up("spawn_supervisor: ([^\\n]*)");
        if (std::regex_search(console, complaint, gave_up)) why += " (" + complaint[1].str() + ")";
        return {name, {}, why};
    }
    result r{name, {}};
    for (int i = 0; i < rounds; i++) r.ms.push_back(static_cast<double>(starts[i] - sent[i]) / NS_PER_MS);
    return r;
}

int processes_named(const std::string& comm) {
    int count = 0;
    for (pid_t pid : descendants())
        if (slurp("/proc/" + std::to_string(pid) + "/comm") == comm + "\n") count++;
    return count;
}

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

// The peer's services, each brought up in turn (timed) and seen down again
// (untimed), and the next round on the next service.
std::string peer_rounds(const fs::path& scan, int services, const service_form& form, const std::string& log,
                        int rounds, std::vector<double>& ms) {
    std::vector<int> controls;
    std::vector<long long> last_start(static_cast<size_t>(services), 0);
    const char* failure = nullptr;
    for (int k = 0; k < services && !failure; k++) {
        fs::path path = scan / ("job" + std::to_string(k)) / "supervise/control";
        int control = -1;
        // Opening a FIFO to write fails until its supervisor has it open to read.
        if (!within_deadline([&] { return (control = open(path.c_str(), O_WRONLY | O_NONBLOCK)) >= 0; }))
            failure = "a supervise/control never opened";
        else controls.push_back(control);
    }
    const timespec pause{0, PAUSE_MS * NS_PER_MS};
    const char down = 'd';
    for (int i = 0; i < rounds && !failure; i++) {
        const size_t k = static_cast<size_t>(i % services);
        nanosleep(&pause, nullptr);
        if (last_start[k] != 0) within_deadline([&] { return now_ns() - last_start[k] >= RESTART_GAP_NS; });
        std::vector<long long> starts;
        long long sent = now_ns();
        if (write(controls[k], &form.up, 1) != 1) failure = "control not written";
        else if (!within_deadline([&] { return static_cast<int>((starts = starts_in(slurp(log))).size()) > i; }))
            failure = "the job did not start";
        else if (!form.run_is_job && write(controls[k], &down, 1) != 1) failure = "control not written";
        else if (!within_deadline([&] { return processes_named(form.comm) == 0; })) failure = "the job did not end";
        else {
            last_start[k] = starts[i];
            ms.push_back(static_cast<double>(starts[i] - sent) / NS_PER_MS);
        }
    }
    for (int control : controls) close(control);
    return failure ? failure : "";
}

// The peer's name in the ratio columns.
std::string short_name(const peer& p) {
    if (std::strcmp(p.program, "s6-svscan") == 0) return "s6";
    if (std::strcmp(p.program, "runsvdir") == 0) return "runit";
    return p.program;
}

result under_peer(const peer& p, const service_form& form, const fs::path& work, int rounds) {
    std::string name = std::string(p.program) + ", " + form.name;
    std::string column = "x " + short_name(p) + form.column;
    if (!on_path(p.program)) return {name, {}, "not installed: skipped", true, column};
    const int services = std::min(rounds, PEER_SERVICES);
    fs::path scan = work / (std::string(p.program) + (form.run_is_job ? ".linked" : ".script"));
    make_scan_dir(scan, services, std::string(RESTART_JOB_PATH) + " " + std::to_string(PEER_JOB_MS), true);
    for (int k = 0; form.run_is_job && k < services; k++) {
        fs::path run = scan / ("job" + std::to_string(k)) / "run";
        fs::remove(run);
        fs::create_symlink(RESTART_JOB_PATH, run);
    }
    std::string log = work / (std::string(p.program) + ".log");
    fs::remove(log);
    started s = start_peer(p, scan, log);
    if (s.holder < 0) return {name, {}, "could not be started", false, column};
    result r{name, {}, "", false, column};
    r.failure = peer_rounds(scan, services, form, log, rounds, r.ms);
    if (!stop_peer(p, s) && r.failure.empty()) r.failure = "left a process behind";
    return r;
}

// Median and maximum, and with PEERS, the median's ratio to each peer's.
void print_row(const result& r, const std::vector<result>& peers) {
    if (!r.failure.empty()) {
        std::printf("%-46s %s\n", r.name.c_str(), r.failure.c_str());
        return;
    }
    double mid = median(r.ms);
    std::printf("%-46s %10.3f %10.3f", r.name.c_str(), mid, *std::max_element(r.ms.begin(), r.ms.end()));
    for (const auto& p : peers)
        if (p.failure.empty()) std::printf("  %12.2f", mid / median(p.ms));
    std::printf("\n");
}

}  // namespace

int main(int argc, char** argv) {
    int first_option = 1;
    int rounds = DEFAULT_ROUNDS;
    if (argc > 1 && std::strcmp(argv[1], "--") != 0 && argv[1][0] != '-') {
        rounds = std::max(1, std::atoi(argv[1]));
        first_option = 2;
    }
    if (first_option < argc && std::strcmp(argv[first_option], "--") == 0) first_option++;
    std::vector<std::string> extra(argv + first_option, argv + argc);

    fs::path work = fs::temp_directory_path() / ("spawn_bench." + std::to_string(getpid()));
    fs::create_directories(work);
    fs::path root = make_root(work, rounds);
    struct variant {
        const char* name;
        std::vector<std::string> options;
    };
    const variant variants[] = {
        {"tyxinit under tyxemu, MSG_SPAWN written", {}},
        {"the same, --seccomp", {"--seccomp"}},
        {"the same, --no-fast-path", {"--no-fast-path"}},
    };
    std::vector<result> ours;
    for (const auto& v : variants) {
        std::vector<std::string> options = v.options;
        options.insert(options.end(), extra.begin(), extra.end());
        ours.push_back(under_tyxemu(v.name, root, work, rounds, options));
    }

    // Without a namespace, what a peer's services leave comes to the bench.
    prctl(PR_SET_CHILD_SUBREAPER, 1);
    std::vector<result> theirs;
    for (const auto& form : FORMS)
        for (const auto& p : PEERS) theirs.push_back(under_peer(p, form, work, rounds));

    std::string shown;
    for (const auto& option : extra) shown += " " + option;
    std::printf("spawn request written -> the job's first instruction, %d spawns each%s%s\n", rounds,
                shown.empty() ? "" : "; tyxemu", shown.c_str());
    bool any_peer = std::any_of(theirs.begin(), theirs.end(), [](const result& r) { return !r.skipped; });
    if (any_peer)
        std::printf("(peers each %s)\n",
                    peers_in_namespace ? "in a PID namespace of their own" : "in a session of their own");
    std::printf("\n%-46s %10s %10s", "", "median ms", "max ms");
    for (const auto& p : theirs)
        if (p.failure.empty()) std::printf("  %12s", p.column.c_str());
    std::printf("\n");
    int status = 0;
    for (const auto& r : ours) print_row(r, theirs);
    for (const auto& r : theirs) print_row(r, {});
    for (const auto& r : ours) status |= r.failure.empty() ? 0 : 1;
    for (const auto& r : theirs) status |= r.failure.empty() || r.skipped ? 0 : 1;
    if (any_peer)
        std::printf("\n(sh): the service's run script execs the job, as start_bench's services do;\n"
                    "otherwise run is the job itself, as tyxinit's job is its program\n");
    std::error_code ignored;
    fs::remove_all(work, ignored);
    return status;
}
