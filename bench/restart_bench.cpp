// How long a KeepAlive job that ran past its throttle is gone: from the
// last line of one run (written just before it exits) to the first line
// of the next (written first thing), measured in one run on this machine
//   1. by this program's own fork, exec and wait of the job, the least
//      that any supervisor does;
//   2. under tyxemu at the default tick, restarted by tyxinit and tyxinitd.
// Both run the same static binary, restart_job.
// Usage: restart_bench [RESTARTS [TYXEMU-OPTION...]]
#include <fcntl.h>
#include <sys/wait.h>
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

#include "child_process.h"
#include "job_starts.h"
#include "machine_root.h"

namespace {

namespace fs = std::filesystem;
constexpr int DEFAULT_RESTARTS = 10;
constexpr int MINIMAL_RUNS = 100;
// Just past ThrottleInterval 1 (100 ticks, one second at the default tick),
// so that the supervisor restarts the job without waiting.
constexpr int JOB_MS = 1020;
constexpr double BOOT_ALLOWANCE_SECONDS = 2.0;

// Gaps between each "end" and the "start" after it, in milliseconds.
std::vector<double> gaps_in(const std::string& text) {
    static const std::regex line("restart_job: (start|end) (\\d+)");
    std::vector<double> gaps;
    long long last_end = -1;
    for (std::sregex_iterator it(text.begin(), text.end(), line), done; it != done; ++it) {
        long long ns = std::stoll((*it)[2]);
        if ((*it)[1] == "end") {
            last_end = ns;
        } else if (last_end >= 0) {
            gaps.push_back(static_cast<double>(ns - last_end) / NS_PER_MS);
            last_end = -1;
        }
    }
    return gaps;
}


std::vector<double> minimal_supervisor(const fs::path& work) {
    std::string output = work / "minimal.out";
    for (int i = 0; i < MINIMAL_RUNS; i++) {
        pid_t child = start_quietly({RESTART_JOB_PATH}, output);
        waitpid(child, nullptr, 0);
    }
    return gaps_in(slurp(output));
}

std::vector<double> under_tyxemu(const fs::path& work, int restarts, const std::vector<std::string>& options) {
    fs::path root = make_machine_root(work, TYXINIT_PATH, TYXINITD_PATH, RESTART_JOB_PATH);
    std::ofstream(root / "etc/tyxinit/job.job")
        << "Label=job\nProgram=/bin/restart_job\nArgs=restart_job " << JOB_MS
        << "\nRunAtLoad=yes\nKeepAlive=yes\nThrottleInterval=1\n";
    std::string log = work / "console.log";
    double seconds = (restarts + 1) * (JOB_MS / 1000.0 + 0.05) + BOOT_ALLOWANCE_SECONDS;
    std::vector<std::string> args{TYXEMU_PATH, "--root", root, "--quiet", "--console-log", log, "--timeout",
                                  std::to_string(seconds)};
    args.insert(args.end(), options.begin(), options.end());
    pid_t child = start_quietly(args, work / "tyxemu.out");
    waitpid(child, nullptr, 0);  // ends at its --timeout
    std::vector<double> gaps = gaps_in(slurp(log));
    if (static_cast<int>(gaps.size()) > restarts) gaps.resize(static_cast<std::size_t>(restarts));
    return gaps;
}

void row(const char* name, const std::vector<double>& gaps, double baseline) {
    double mid = median(gaps);
    double worst = *std::max_element(gaps.begin(), gaps.end());
    std::printf("%-44s %5zu %10.3f ms %10.3f ms %8.1f\n", name, gaps.size(), mid, worst, mid / baseline);
}

}  // namespace

int main(int argc, char** argv) {
    int restarts = argc >= 2 ? std::atoi(argv[1]) : DEFAULT_RESTARTS;
    if (restarts < 1) restarts = 1;
    std::vector<std::string> options(argv + (argc >= 2 ? 2 : 1), argv + argc);
    fs::path work = fs::temp_directory_path() / ("restart_bench." + std::to_string(getpid()));
    fs::create_directories(work);
    std::vector<double> minimal = minimal_supervisor(work);
    std::vector<double> emulated = under_tyxemu(work, restarts, options);
    std::error_code ignored;
    fs::remove_all(work, ignored);
    if (minimal.empty() || emulated.empty()) {
        std::fprintf(stderr, "restart_bench: no restart seen (%zu here, %zu under tyxemu)\n", minimal.size(),
                     emulated.size());
        return 1;
    }
    std::string shown;
    for (const auto& option : options) shown += " " + option;
    std::printf("job end -> the restarted job's first instruction (restart_job, %d ms runs)%s%s\n\n", JOB_MS,
                shown.empty() ? "" : "; tyxemu", shown.c_str());
    std::printf("%-44s %5s %13s %13s %8s\n", "", "gaps", "median", "max", "ratio");
    row("fork + exec + wait, by this program", minimal, median(minimal));
    row("tyxinit + tyxinitd under tyxemu, tick 10 ms", emulated, median(minimal));
    return 0;
}
