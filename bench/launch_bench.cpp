// From a machine's launch to its process 1 at work: the time from the
// fork of tyxemu to the first instruction of process 1 when process 1 is
// restart_job (a tool run, which writes "restart_job: start NS" first
// thing), next to `unshare --pid --mount --fork` starting the same
// program (with --user --map-root-user for an ordinary user), the least
// that makes a process 1 of its own namespaces; and from the fork of
// tyxemu to the console's "tyxinit: ready" when tyxinit boots with
// tyxinitd and no job, read from tyxemu's standard output as it comes.
// Every launch is a fresh one, and the contenders take turns.
// Usage: launch_bench [ROUNDS] [--] [TYXEMU-OPTION...], the options added
// to each of tyxemu's runs.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "child_process.h"
#include "job_starts.h"
#include "machine_root.h"
#include "turns.h"

namespace {

namespace fs = std::filesystem;
constexpr char BENCH[] = "launch_bench";
constexpr int DEFAULT_ROUNDS = 20;
constexpr char TYXEMU_TIMEOUT_SECONDS[] = "30";
constexpr char READY_LINE[] = "tyxinit: ready";
constexpr char UNSHARE[] = "unshare";

// Milliseconds from BEGUN to the first start in LOG, or why not.
std::string time_to_start(const std::string& log, long long begun, double& ms) {
    std::vector<long long> starts = await_starts(log, 1);
    if (starts.empty()) return "process 1 did not start";
    ms = static_cast<double>(starts.front() - begun) / NS_PER_MS;
    return "";
}

// The program's file on PATH, or "" when it is not installed.
std::string path_of(const std::string& program) {
    const char* path = std::getenv("PATH");
    std::string dirs = path ? path : "";
    for (std::size_t from = 0; from <= dirs.size();) {
        std::size_t to = dirs.find(':', from);
        if (to == std::string::npos) to = dirs.size();
        std::string candidate = dirs.substr(from, to - from) + "/" + program;
        if (to > from && access(candidate.c_str(), X_OK) == 0) return candidate;
        from = to + 1;
    }
    return "";
}

void end_run(pid_t child) {
    kill(child, SIGTERM);
    waitpid(child, nullptr, 0);
}

// tyxemu with restart_job as process 1.
class first_instruction : public contender {
public:
    first_instruction(std::string shown, const fs::path& work, std::vector<std::string> options)
        : contender(std::move(shown)), work_(work), options_(std::move(options)) {}

    std::string start() override {
        root_ = make_machine_root(work_, TYXINIT_PATH, TYXINITD_PATH, RESTART_JOB_PATH);
        return "";
    }

    std::string measure(int, double& ms) override {
        std::string log = work_ / "console.log";
        fs::remove(log);
        auto args = quiet_tyxemu(root_, log, TYXEMU_TIMEOUT_SECONDS, options_);
        args.insert(args.end(), {"--", "/bin/restart_job", "0"});
        std::fflush(nullptr);
        long long begun = now_ns();
        pid_t child = start_quietly(args);
        std::string failure = time_to_start(log, begun, ms);
        end_run(child);
        return failure;
    }

private:
    fs::path work_;
    fs::path root_;
    std::vector<std::string> options_;
};

// unshare running restart_job as process 1 of a PID and a mount namespace.
class under_unshare : public contender {
public:
    explicit under_unshare(const fs::path& work)
        : contender("unshare --pid --mount --fork, the same program", "x unshare"), work_(work),
          program_(path_of(UNSHARE)) {}

    bool installed() const { return !program_.empty(); }

    std::string start() override {
        fs::create_directories(work_);
        return "";
    }

    std::string measure(int, double& ms) override {
        std::string log = work_ / "unshare.log";
        std::vector<std::string> args{program_};
        if (geteuid() != 0) args.insert(args.end(), {"--user", "--map-root-user"});
        args.insert(args.end(), {"--pid", "--mount", "--fork", RESTART_JOB_PATH, "0"});
        std::remove(log.c_str());
        std::fflush(nullptr);
        long long begun = now_ns();
        pid_t child = start_quietly(args, log);
        std::string failure = time_to_start(log, begun, ms);
        int status = 0;
        waitpid(child, &status, 0);
        if (failure.empty() && !(WIFEXITED(status) && WEXITSTATUS(status) == 0)) return "unshare failed";
        return failure;
    }

private:
    fs::path work_;
    std::string program_;
};

// tyxinit and tyxinitd booting with no job, up to the ready line.
class to_ready : public contender {
public:
    to_ready(std::string shown, const fs::path& work, std::vector<std::string> options)
        : contender(std::move(shown)), work_(work), options_(std::move(options)) {}

    std::string start() override {
        root_ = make_machine_root(work_, TYXINIT_PATH, TYXINITD_PATH, RESTART_JOB_PATH);
        return "";
    }

    std::string measure(int, double& ms) override {
        int ends[2];
        if (pipe2(ends, O_CLOEXEC) != 0) return "no pipe";
        std::vector<std::string> args{TYXEMU_PATH, "--root", root_, "--timeout", TYXEMU_TIMEOUT_SECONDS};
        args.insert(args.end(), options_.begin(), options_.end());
        std::fflush(nullptr);
        long long begun = now_ns();
        pid_t child = fork();
        if (child == 0) {
            int null = open("/dev/null", O_RDWR);
            dup2(null, STDIN_FILENO);
            dup2(ends[1], STDOUT_FILENO);
            dup2(null, STDERR_FILENO);
            std::vector<char*> argv;
            for (const auto& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
            argv.push_back(nullptr);
            execv(argv[0], argv.data());
            _exit(127);
        }
        close(ends[1]);
        std::string seen;
        long long at = 0;
        char chunk[4096];
        while (seen.find(READY_LINE) == std::string::npos) {
            ssize_t got = read(ends[0], chunk, sizeof chunk);
            if (got <= 0) break;
            at = now_ns();
            seen.append(chunk, static_cast<std::size_t>(got));
        }
        close(ends[0]);
        end_run(child);
        if (seen.find(READY_LINE) == std::string::npos) return "no ready line";
        ms = static_cast<double>(at - begun) / NS_PER_MS;
        return "";
    }

private:
    fs::path work_;
    fs::path root_;
    std::vector<std::string> options_;
};

}  // namespace

int main(int argc, char** argv) {
    rounds_and_options given = read_rounds_and_options(argc, argv, DEFAULT_ROUNDS);
    fs::path work = fs::temp_directory_path() / (std::string(BENCH) + "." + std::to_string(getpid()));
    fs::create_directories(work);

    first_instruction ours("tyxemu, process 1's first instruction", work / "tool", given.tyxemu_options);
    under_unshare reference(work / "unshare");
    if (!reference.installed()) reference.skip(NOT_INSTALLED);
    to_ready ready("tyxemu, tyxinit: ready", work / "boot", given.tyxemu_options);
    std::vector<contender*> all{&ours, &ready, &reference};
    progress(BENCH, "%d rounds of %zu launches each, taking turns", given.rounds, all.size());
    take_turns(BENCH, given.rounds, all);

    std::printf("\nlaunch -> process 1 at work, %d launches each, taking turns\n", given.rounds);
    print_table("ms", {&ours, &ready}, {&reference}, 2);
    std::error_code ignored;
    fs::remove_all(work, ignored);
    return exit_status(all);
}
