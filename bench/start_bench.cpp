// From tyxemu's start to all 32 jobs running: the time from the fork of
// tyxemu to the latest first instruction of 32 RunAtLoad jobs (each a
// restart_job, which writes "restart_job: start NS" first thing), under
// tyxinit and tyxinitd, with the fast path and without it, in one run on
// this machine; the median of RUNS boots each. The same 32 services under
// s6-svscan and runsvdir are the peers; a peer that is not installed is
// skipped and said so (this bench installs nothing).
// Usage: start_bench [RUNS]
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
constexpr int JOBS = 32;
constexpr int DEFAULT_RUNS = 5;
constexpr long JOB_RUNS_MS = 60000;  // long enough to outlive the measurement
constexpr long NS_PER_SECOND = 1000000000L;
constexpr long NS_PER_MS = 1000000L;
constexpr long DEADLINE_NS = 20 * NS_PER_SECOND;
constexpr timespec LOOK_EVERY{0, NS_PER_MS};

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
    std::fflush(nullptr);
    long long begun = now_ns();
    pid_t child = fork();
    if (child == 0) {
        int null = open("/dev/null", O_RDWR);
        dup2(null, STDIN_FILENO);
        dup2(null, STDOUT_FILENO);
        dup2(null, STDERR_FILENO);
        std::vector<char*> argv;
        for (const auto& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
        argv.push_back(nullptr);
        execv(argv[0], argv.data());
        _exit(127);
    }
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

}  // namespace

int main(int argc, char** argv) {
    int runs = argc >= 2 ? std::max(1, std::atoi(argv[1])) : DEFAULT_RUNS;
    fs::path work = fs::temp_directory_path() / ("start_bench." + std::to_string(getpid()));
    fs::create_directories(work);
    fs::path root = make_root(work);
    std::printf("start -> all %d jobs running, median of %d boots\n\n", JOBS, runs);
    struct variant {
        const char* name;
        std::vector<std::string> options;
    };
    const variant variants[] = {
        {"tyxinit + tyxinitd under tyxemu", {}},
        {"the same, --fast-path", {"--fast-path"}},
        {"the same, --fast-path --no-pin", {"--fast-path", "--no-pin"}},
    };
    int status = 0;
    for (const auto& v : variants) {
        std::vector<double> times;
        for (int i = 0; i < runs; i++) {
            double ms = one_boot(root, work, v.options);
            if (ms < 0) {
                std::printf("%-40s not all jobs started\n", v.name);
                status = 1;
                break;
            }
            times.push_back(ms);
        }
        if (!times.empty()) std::printf("%-40s %10.2f ms\n", v.name, median(times));
    }
    for (const char* peer : {"s6-svscan", "runsvdir"})
        if (!on_path(peer)) std::printf("%-40s not installed: skipped\n", peer);
        else std::printf("%-40s installed, but not measured by this bench yet\n", peer);
    std::error_code ignored;
    fs::remove_all(work, ignored);
    return status;
}
