// The peers the benchmarks compare with, s6-svscan and runsvdir, started on
// a scan directory of restart_job services (a peer that is not on PATH is
// skipped, said so; no bench installs anything) and stopped with a check that
// nothing of theirs is left. Each start runs in a PID namespace of its own
// when the bench may make one (so that killing its first process ends every
// runsv, s6-supervise and job), else in a session of its own with the bench
// as their subreaper (the bench sets PR_SET_CHILD_SUBREAPER itself).
#pragma once

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "child_process.h"
#include "job_starts.h"

constexpr long STOP_GRACE_NS = 500 * NS_PER_MS;  // for a peer to stop on its own
constexpr mode_t RUN_SCRIPT_MODE = 0755;

inline bool on_path(const std::string& program) {
    const char* path = std::getenv("PATH");
    std::stringstream dirs(path ? path : "");
    std::string dir;
    while (std::getline(dirs, dir, ':'))
        if (!dir.empty() && access((dir + "/" + program).c_str(), X_OK) == 0) return true;
    return false;
}

// Every process below TOP (the bench itself unless told), from /proc: the
// peers' leftovers, if any.
inline std::vector<pid_t> descendants(pid_t top = getpid()) {
    namespace fs = std::filesystem;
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
    std::vector<pid_t> found{top};
    for (size_t i = 0; i < found.size(); i++)
        for (const auto& [pid, ppid] : parent_of)
            if (ppid == found[i]) found.push_back(pid);
    found.erase(found.begin());
    return found;
}

inline void reap_all() {
    while (waitpid(-1, nullptr, WNOHANG) > 0) {}
}

// Waits for everything below the bench to be gone, reaping as it goes.
inline bool all_gone_within(long long span_ns) {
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
inline bool nothing_left() {
    if (all_gone_within(STOP_GRACE_NS)) return true;
    for (pid_t pid : descendants()) kill(pid, SIGKILL);
    return all_gone_within(DEADLINE_NS);
}

// How a peer's service runs the job: run is the job itself (a link to it,
// which then takes its milliseconds from RESTART_JOB_MS_VARIABLE), as
// tyxinit execs a job's program itself; or a run script that execs it with
// its argument, as many services are written.
enum class run_form { job_itself, shell_script };

// runsvdir leaves a scan directory changed within the current second for
// its next look, a second later: a scan directory of a real system is
// older than that, so the bench's are made to look it.
constexpr time_t SCAN_DIR_AGE_SECONDS = 10;

inline void backdate(const std::filesystem::path& path) {
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    const timespec then[2] = {{now.tv_sec - SCAN_DIR_AGE_SECONDS, 0}, {now.tv_sec - SCAN_DIR_AGE_SECONDS, 0}};
    utimensat(AT_FDCWD, path.c_str(), then, AT_SYMLINK_NOFOLLOW);
}

// A scan directory of SERVICES services named job0, job1, ..., each running
// the job JOB for JOB_MS milliseconds in the form FORM; with DOWN, each has
// a "down" file, so that its supervisor does not start it until told to.
inline std::filesystem::path make_scan_dir(const std::filesystem::path& scan, int services, const char* job,
                                           long job_ms, run_form form, bool down) {
    namespace fs = std::filesystem;
    for (int i = 0; i < services; i++) {
        fs::path service = scan / ("job" + std::to_string(i));
        fs::create_directories(service);
        fs::path run = service / "run";
        if (form == run_form::job_itself) {
            fs::create_symlink(job, run);
        } else {
            std::ofstream(run) << "#!/bin/sh\nexec " << job << " " << job_ms << "\n";
            chmod(run.c_str(), RUN_SCRIPT_MODE);
        }
        if (down) std::ofstream(service / "down");
        backdate(service);
    }
    backdate(scan);
    return scan;
}

// Its state from a boot before (supervise/, event/, .s6-svscan), so that
// the next boot starts as the first did.
inline void clear_scan_state(const std::filesystem::path& scan) {
    namespace fs = std::filesystem;
    std::error_code ignored;
    for (const auto& service : fs::directory_iterator(scan)) {
        fs::remove_all(service.path() / "supervise", ignored);
        fs::remove_all(service.path() / "event", ignored);
        backdate(service.path());
    }
    fs::remove_all(scan / ".s6-svscan", ignored);
    backdate(scan);
}

struct peer {
    const char* program;
    int stop_signal;    // asks it to bring its services down and exit
    const char* short_name;  // in the ratio columns
};

// The supervisor's end of a start: stdout and stderr to the log, then the
// supervisor itself, with JOB_MS for the jobs that are run themselves.
// Never returns.
[[noreturn]] inline void exec_peer(const peer& p, const std::filesystem::path& scan, const std::string& log,
                                   long job_ms) {
    setenv(RESTART_JOB_MS_VARIABLE, std::to_string(job_ms).c_str(), 1);
    int out = open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, BENCH_OUTPUT_MODE);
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

inline bool peers_in_namespace = false;  // what the last start could do, for the table

// In a PID namespace of its own when the bench may make one: the holder
// makes it and forks the supervisor as its first process, which the kernel
// kills, with everything below it, when the holder dies. Otherwise the
// supervisor in a session of its own.
inline started start_peer(const peer& p, const std::filesystem::path& scan, const std::string& log, long job_ms) {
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
            exec_peer(p, scan, log, job_ms);
        }
        // The bench kills this first process itself too: the holder's death
        // before the prctl would go unseen here, its parent being outside.
        pid_t first = fork();
        if (first == 0) {
            prctl(PR_SET_PDEATHSIG, SIGKILL);
            close(pid_pipe[1]);
            exec_peer(p, scan, log, job_ms);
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
inline bool stop_peer(const peer& p, const started& s) {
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

// The two peers, each with the signal that asks it to stop.
constexpr peer PEERS[] = {
    {"s6-svscan", SIGTERM, "s6"},    // brings every service down and exits
    {"runsvdir", SIGHUP, "runit"},   // sends each runsv a TERM and exits
};
