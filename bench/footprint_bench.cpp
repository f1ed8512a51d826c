// What a booted system costs the host while it does nothing, and whether
// its memory grows with its work. Part one boots JOBS RunAtLoad jobs (each a
// restart_job that sleeps past the measurement) under tyxinit and tyxinitd
// in tyxemu, and the same services under s6-svscan and runsvdir with run the
// job itself; once every job runs and a second has passed, it takes the CPU
// time and the context switches of every thread of the system over SECONDS
// (from each thread's schedstat and status), and the PSS of its processes
// but the jobs (from smaps_rollup; processes that share one memory counted
// once). The contenders take turns, a fresh boot each a round. Part two
// boots one KeepAlive job that ends at once, at a tick of 100 microseconds
// (so that its throttle is 10 ms), and gives the PSS of tyxemu, process 1
// and the supervisor after its 100th start and after its RESTARTS-th.
// A process's smaps_rollup is readable only to whoever may trace it (the
// bench's user may trace the machine it started); where it is not, the PSS
// is said to be unreadable.
// Usage: footprint_bench [SECONDS [ROUNDS [JOBS [RESTARTS]]]]
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <linux/kcmp.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "child_process.h"
#include "job_starts.h"
#include "machine_root.h"
#include "peer_supervisor.h"
#include "turns.h"

namespace {

namespace fs = std::filesystem;
constexpr char BENCH[] = "footprint_bench";
constexpr int DEFAULT_SECONDS = 30;
constexpr int DEFAULT_ROUNDS = 3;
constexpr int DEFAULT_JOBS = 32;
constexpr long DEFAULT_RESTARTS = 10000;
constexpr long EARLY_RESTARTS = 100;        // the first sample of part two
constexpr long SETTLE_NS = NS_PER_SECOND;   // after the last job's start, before the span
constexpr char JOB_PROGRAM[] = "restart_job";
constexpr char RESTART_TICK_US[] = "100";
constexpr long RESTART_DEADLINE_NS = 600 * NS_PER_SECOND;

// ---- what the host says of a tree of processes ----

struct cost {
    long long cpu_ns = 0;
    long long switches = 0;
};

std::string comm_of(pid_t pid) {
    std::string name = slurp("/proc/" + std::to_string(pid) + "/comm");
    if (!name.empty() && name.back() == '\n') name.pop_back();
    return name;
}

// By its program, not its name: a peer's job is named run, after the link.
bool is_job(pid_t pid) {
    std::error_code failed;
    fs::path program = fs::read_symlink("/proc/" + std::to_string(pid) + "/exe", failed);
    return !failed && program.filename() == JOB_PROGRAM;
}

// Every thread of every process in PIDS, by thread id.
std::map<pid_t, cost> costs_of(const std::vector<pid_t>& pids) {
    std::map<pid_t, cost> out;
    for (pid_t pid : pids) {
        std::error_code failed;
        for (const auto& task : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", failed)) {
            cost c;
            std::istringstream(slurp(task.path() / "schedstat")) >> c.cpu_ns;
            std::istringstream status(slurp(task.path() / "status"));
            for (std::string line; std::getline(status, line);) {
                long long n = 0;
                if (std::sscanf(line.c_str(), "voluntary_ctxt_switches: %lld", &n) == 1 ||
                    std::sscanf(line.c_str(), "nonvoluntary_ctxt_switches: %lld", &n) == 1)
                    c.switches += n;
            }
            out[std::stoi(task.path().filename())] = c;
        }
    }
    return out;
}

// What the threads seen both times spent between the two.
cost spent(const std::map<pid_t, cost>& before, const std::map<pid_t, cost>& after) {
    cost total;
    for (const auto& [tid, now] : after) {
        auto then = before.find(tid);
        if (then == before.end()) continue;
        total.cpu_ns += now.cpu_ns - then->second.cpu_ns;
        total.switches += now.switches - then->second.switches;
    }
    return total;
}

std::optional<long long> pss_kb_of(pid_t pid) {
    std::istringstream rollup(slurp("/proc/" + std::to_string(pid) + "/smaps_rollup"));
    for (std::string line; std::getline(rollup, line);) {
        long long kb = 0;
        if (std::sscanf(line.c_str(), "Pss: %lld kB", &kb) == 1) return kb;
    }
    return std::nullopt;
}

bool same_memory(pid_t a, pid_t b) { return syscall(SYS_kcmp, a, b, KCMP_VM, 0, 0) == 0; }

// The PSS of PIDS but the jobs, a memory shared by two processes once; none
// when one cannot be read.
std::optional<long long> pss_kb_without_jobs(const std::vector<pid_t>& pids) {
    std::vector<pid_t> counted;
    long long total = 0;
    for (pid_t pid : pids) {
        if (is_job(pid)) continue;
        if (std::any_of(counted.begin(), counted.end(), [&](pid_t other) { return same_memory(pid, other); }))
            continue;
        std::optional<long long> kb = pss_kb_of(pid);
        if (!kb) return std::nullopt;
        total += *kb;
        counted.push_back(pid);
    }
    return total;
}

// A job's milliseconds: past the settling and the span, with room to spare.
long job_ms_past(long long span_ns) { return static_cast<long>(span_ns / NS_PER_MS) + 60000; }

void sleep_ns(long long span) {
    timespec left{static_cast<time_t>(span / NS_PER_SECOND), static_cast<long>(span % NS_PER_SECOND)};
    while (nanosleep(&left, &left) != 0) {}
}

// ---- part one: an idle system ----

// One contender of part one; figures holds its CPU milliseconds, and it
// keeps its context switches and PSS for the other two tables.
class idle_contender : public contender {
public:
    using contender::contender;
    std::vector<double> switches;
    std::vector<double> pss_kb;
    bool pss_unreadable = false;

protected:
    // The span's figures of TREE (its processes, read again at the span's end).
    template <typename Tree>
    std::string measure_span(long long span_ns, Tree tree, double& cpu_ms) {
        sleep_ns(SETTLE_NS);
        std::map<pid_t, cost> before = costs_of(tree());
        sleep_ns(span_ns);
        std::vector<pid_t> now = tree();
        cost c = spent(before, costs_of(now));
        std::optional<long long> kb = pss_kb_without_jobs(now);
        if (kb) pss_kb.push_back(static_cast<double>(*kb));
        else pss_unreadable = true;
        switches.push_back(static_cast<double>(c.switches));
        cpu_ms = static_cast<double>(c.cpu_ns) / NS_PER_MS;
        return "";
    }
};

class idle_tyxemu : public idle_contender {
public:
    idle_tyxemu(const fs::path& work, int jobs, long long span_ns)
        : idle_contender("tyxinit + tyxinitd under tyxemu"), work_(work), jobs_(jobs), span_ns_(span_ns) {}

    std::string start() override {
        root_ = make_machine_root(work_, TYXINIT_PATH, TYXINITD_PATH, RESTART_JOB_PATH);
        for (int i = 0; i < jobs_; i++)
            std::ofstream(root_ / ("etc/tyxinit/job" + std::to_string(i) + ".job"))
                << "Label=job" << i << "\nProgram=/bin/restart_job\nArgs=restart_job " << job_ms()
                << "\nRunAtLoad=yes\n";
        return "";
    }

    std::string measure(int, double& cpu_ms) override {
        std::string log = work_ / "console.log";
        fs::remove(log);
        pid_t child = start_quietly(quiet_tyxemu(root_, log, std::to_string(timeout_seconds()), {}));
        std::string failure = await_starts(log, jobs_).size() < static_cast<size_t>(jobs_)
                                  ? "not all jobs started"
                                  : measure_span(span_ns_, [&] { return with_descendants(child); }, cpu_ms);
        kill(child, SIGTERM);
        waitpid(child, nullptr, 0);
        return failure;
    }

    long job_ms() const { return job_ms_past(span_ns_); }
    long timeout_seconds() const { return job_ms() / 1000 + 30; }

private:
    static std::vector<pid_t> with_descendants(pid_t top) {
        std::vector<pid_t> all = descendants(top);
        all.insert(all.begin(), top);
        return all;
    }

    fs::path work_;
    fs::path root_;
    int jobs_;
    long long span_ns_;
};

class idle_peer : public idle_contender {
public:
    idle_peer(const peer& p, const fs::path& scan, int jobs, long long span_ns)
        : idle_contender(std::string(p.program) + ", run is the job", std::string("x ") + p.short_name),
          peer_(p), scan_(scan), jobs_(jobs), span_ns_(span_ns) {}

    std::string start() override {
        make_scan_dir(scan_, jobs_, RESTART_JOB_PATH, job_ms(), run_form::job_itself, false);
        return "";
    }

    std::string measure(int, double& cpu_ms) override {
        std::string log = scan_.string() + ".log";
        fs::remove(log);
        clear_scan_state(scan_);
        started s = start_peer(peer_, scan_, log, job_ms());
        if (s.holder < 0) return "could not be started";
        // The holder is the bench's own fork, not the peer's.
        std::string failure = await_starts(log, jobs_).size() < static_cast<size_t>(jobs_)
                                  ? "not all jobs started"
                                  : measure_span(span_ns_, [&] { return descendants(s.holder); }, cpu_ms);
        if (!stop_peer(peer_, s)) return "left a process behind";
        return failure;
    }

private:
    long job_ms() const { return job_ms_past(span_ns_); }

    const peer& peer_;
    fs::path scan_;
    int jobs_;
    long long span_ns_;
};

// A table of one of an idle contender's other figures.
class shown_figures : public contender {
public:
    shown_figures(const contender& of, std::vector<double> values) : contender(of.name, of.column) {
        figures = std::move(values);
        failure = of.failure;
        skipped = of.skipped;
    }
    std::string measure(int, double&) override { return ""; }
};

void print_idle_tables(const std::vector<idle_contender*>& ours, const std::vector<idle_contender*>& theirs,
                       int seconds, int jobs, int rounds) {
    auto table = [&](const char* heading, const char* unit, int precision, auto values_of) {
        std::vector<std::unique_ptr<shown_figures>> owned;
        std::vector<contender*> rows, references;
        for (auto* c : ours) owned.push_back(std::make_unique<shown_figures>(*c, values_of(*c))), rows.push_back(owned.back().get());
        for (auto* c : theirs)
            owned.push_back(std::make_unique<shown_figures>(*c, values_of(*c))), references.push_back(owned.back().get());
        std::printf("\n%s, %d jobs running, %d s idle, %d boots each, taking turns\n", heading, jobs, seconds, rounds);
        print_table(unit, rows, references, precision);
    };
    table("host CPU of every thread", "ms", 3, [](const idle_contender& c) { return c.figures; });
    table("context switches of every thread", "", 0, [](const idle_contender& c) { return c.switches; });
    table("PSS of every process but the jobs", "kB", 0, [](idle_contender& c) {
        if (c.pss_unreadable && c.usable()) c.failure = "PSS unreadable (smaps_rollup of a process this user may not trace)";
        return c.pss_kb;
    });
}

// ---- part two: memory over restarts ----

// Counts the "restart_job: start" lines added to a log since the last look.
class start_counter {
public:
    explicit start_counter(std::string log) : log_(std::move(log)) {}
    long count() {
        std::ifstream in(log_);
        in.seekg(read_);
        std::string chunk((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        read_ += static_cast<std::streamoff>(chunk.size());
        carry_ += chunk;
        std::size_t line_end;
        while ((line_end = carry_.find('\n')) != std::string::npos) {
            if (carry_.substr(0, line_end).find("restart_job: start") != std::string::npos) starts_++;
            carry_.erase(0, line_end + 1);
        }
        return starts_;
    }

private:
    std::string log_;
    std::streamoff read_ = 0;
    std::string carry_;
    long starts_ = 0;
};

using pss_sample = std::map<std::string, long long>;  // kB by program name

std::optional<pss_sample> sample_machine(pid_t tyxemu) {
    pss_sample s;
    std::vector<pid_t> all = descendants(tyxemu);
    all.insert(all.begin(), tyxemu);
    for (pid_t pid : all) {
        if (is_job(pid) || (pid != tyxemu && same_memory(pid, tyxemu))) continue;
        std::string name = comm_of(pid);
        std::optional<long long> kb = pss_kb_of(pid);
        if (!kb) return std::nullopt;
        s[name] += *kb;
    }
    return s;
}

int memory_over_restarts(const fs::path& work, long restarts) {
    fs::path root = make_machine_root(work, TYXINIT_PATH, TYXINITD_PATH, RESTART_JOB_PATH);
    std::ofstream(root / "etc/tyxinit/quick.job")
        << "Label=quick\nProgram=/bin/restart_job\nArgs=restart_job 0\nRunAtLoad=yes\nKeepAlive=yes\n"
           "ThrottleInterval=1\n";
    std::string log = work / "console.log";
    std::vector<std::string> options{"--tick-us", RESTART_TICK_US};
    progress(BENCH, "one KeepAlive job restarted %ld times at a tick of %s us", restarts, RESTART_TICK_US);
    pid_t child = start_quietly(quiet_tyxemu(root, log, std::to_string(RESTART_DEADLINE_NS / NS_PER_SECOND), options));
    start_counter counter(log);
    long long begun = now_ns();
    auto reach = [&](long count) {
        while (counter.count() < count) {
            if (now_ns() - begun > RESTART_DEADLINE_NS || waitpid(child, nullptr, WNOHANG) == child) return false;
            nanosleep(&LOOK_EVERY, nullptr);
        }
        return true;
    };
    std::optional<pss_sample> early, late;
    bool reached = reach(EARLY_RESTARTS) && (early = sample_machine(child)) && reach(restarts) &&
                   (late = sample_machine(child));
    long made = counter.count();
    kill(child, SIGTERM);
    waitpid(child, nullptr, 0);
    std::printf("\nPSS (kB) of the machine's processes but the job, after the job's %ld-th start and its %ld-th\n",
                EARLY_RESTARTS, restarts);
    if (!reached) {
        std::printf("not measured: %s (%ld starts seen)\n",
                    made < restarts ? "the job did not start often enough" : "PSS unreadable (a process this user may not trace)", made);
        return 1;
    }
    std::printf("%-20s %12ld %12ld %10s\n", "process", EARLY_RESTARTS, restarts, "growth");
    for (const auto& [name, kb] : *late) {
        long long then = early->count(name) ? early->at(name) : 0;
        std::printf("%-20s %12lld %12lld %+10lld\n", name.c_str(), then, kb, kb - then);
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    int seconds = argc >= 2 ? std::max(1, std::atoi(argv[1])) : DEFAULT_SECONDS;
    int rounds = argc >= 3 ? std::max(1, std::atoi(argv[2])) : DEFAULT_ROUNDS;
    int jobs = argc >= 4 ? std::max(1, std::atoi(argv[3])) : DEFAULT_JOBS;
    long restarts = argc >= 5 ? std::max(EARLY_RESTARTS + 1, std::atol(argv[4])) : DEFAULT_RESTARTS;
    fs::path work = fs::temp_directory_path() / (std::string(BENCH) + "." + std::to_string(getpid()));
    fs::create_directories(work);
    prctl(PR_SET_CHILD_SUBREAPER, 1);  // what a peer without a namespace leaves comes here
    const long long span_ns = static_cast<long long>(seconds) * NS_PER_SECOND;

    std::vector<std::unique_ptr<idle_contender>> owned;
    std::vector<idle_contender*> ours, theirs;
    std::vector<contender*> all;
    owned.push_back(std::make_unique<idle_tyxemu>(work / "tyxemu", jobs, span_ns));
    ours.push_back(owned.back().get());
    for (const peer& p : PEERS) {
        owned.push_back(std::make_unique<idle_peer>(p, work / (std::string(p.program) + ".scan"), jobs, span_ns));
        if (!on_path(p.program)) owned.back()->skip(NOT_INSTALLED);
        theirs.push_back(owned.back().get());
    }
    for (auto& c : owned) all.push_back(c.get());
    progress(BENCH, "%d rounds of %zu idle boots of %d s each (%d jobs), taking turns", rounds, all.size(), seconds, jobs);
    take_turns(BENCH, rounds, all);
    print_idle_tables(ours, theirs, seconds, jobs, rounds);
    int status = exit_status(all);
    if (memory_over_restarts(work / "restarts", restarts) != 0) status = 1;
    std::error_code ignored;
    fs::remove_all(work, ignored);
    return status;
}
