// The cost of tyxemu, as ratios measured in one run on this machine:
//   1. a native call under tyxemu (uptime, write, read, poll with time-out
//      0, close) against a Linux system call made natively (the same count
//      of each), with the fast path (the default), sealed (--seccomp) and
//      without it (--no-fast-path), and kept off it (stopping at tyxemu by
//      dispatch's SIGSYS, or sealed by the filter's seccomp stop), pinned to
//      one CPU (the default) and not; the
//      reference call is pinned or not alike (the aim: 15 or less);
//   2. a Linux-personality program's system calls under tyxemu, inside
//      the machine's namespaces, against the same program outside it, as
//      a speed: outside's time per call over inside's (the aim: 0.9 or more).
// Each figure is the median of RUNS runs; the Linux part takes turns
// outside and inside and gives the median of the turns' speeds.
// Usage: tyxemu_bench [CALLS] [native|linux]   (both parts by default)
#include <sched.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "job_starts.h"

namespace {

namespace fs = std::filesystem;
constexpr int RUNS = 5;
constexpr long DEFAULT_CALLS = 1000000;
constexpr const char* NEVER = "2000000000";  // a use that never comes

struct run_result {
    double seconds = 0;
    std::string output;
    std::string errors;
};

run_result run(const std::vector<std::string>& args) {
    std::string out = fs::temp_directory_path() / "tyxemu_bench.out";
    std::string err = fs::temp_directory_path() / "tyxemu_bench.err";
    std::fflush(nullptr);
    auto start = std::chrono::steady_clock::now();
    pid_t child = fork();
    if (child == 0) {
        freopen("/dev/null", "r", stdin);
        freopen(out.c_str(), "w", stdout);
        freopen(err.c_str(), "w", stderr);
        std::vector<char*> argv;
        for (const auto& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
        argv.push_back(nullptr);
        execv(argv[0], argv.data());
        _exit(127);
    }
    int status = 0;
    waitpid(child, &status, 0);
    run_result result;
    result.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::ifstream o(out), e(err);
    std::stringstream os, es;
    os << o.rdbuf();
    es << e.rdbuf();
    result.output = os.str();
    result.errors = es.str();
    return result;
}

double native_syscall_ns(long calls, bool pinned) {
    cpu_set_t before;
    sched_getaffinity(0, sizeof before, &before);
    if (pinned) {
        cpu_set_t one;
        CPU_ZERO(&one);
        CPU_SET(sched_getcpu(), &one);
        sched_setaffinity(0, sizeof one, &one);
    }
    std::vector<double> runs;
    for (int i = 0; i < RUNS; i++) {
        auto start = std::chrono::steady_clock::now();
        for (long c = 0; c < calls; c++) syscall(SYS_getppid);
        runs.push_back(std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start).count() /
                       static_cast<double>(calls));
    }
    sched_setaffinity(0, sizeof before, &before);
    return median(runs);
}

// Start-up cost cancels out: a run of N calls less a run of none.
double native_call_under_tyxemu_ns(const std::string& root, long calls, const std::vector<std::string>& extra,
                                   const std::string& mode, std::string& stats) {
    std::vector<double> runs;
    for (int i = 0; i < RUNS; i++) {
        auto command = [&](long n) {
            std::vector<std::string> args{TYXEMU_PATH, "--root", root, "--quiet", "--stats"};
            args.insert(args.end(), extra.begin(), extra.end());
            args.insert(args.end(), {"--", "/bin/bench_native_calls", std::to_string(n), mode});
            return args;
        };
        run_result empty = run(command(0));
        run_result full = run(command(calls));
        stats = full.errors;
        runs.push_back((full.seconds - empty.seconds) * 1e9 / static_cast<double>(calls));
    }
    return median(runs);
}

// One run's time per call.
double linux_program_ns(const std::vector<std::string>& args, const std::string& log) {
    std::regex figure("bench_linux_calls: ([0-9.]+) ns per call");
    {
        run_result result = run(args);
        std::string text = result.output;
        if (!log.empty()) {
            std::ifstream in(log);
            std::stringstream all;
            all << in.rdbuf();
            text = all.str();
        }
        std::smatch found;
        if (!std::regex_search(text, found, figure)) {
            std::fprintf(stderr, "no figure from %s: %s %s\n", args[0].c_str(), text.c_str(), result.errors.c_str());
            std::exit(1);
        }
        return std::stod(found[1]);
    }
}

}  // namespace

int main(int argc, char** argv) {
    long calls = argc >= 2 ? std::atol(argv[1]) : DEFAULT_CALLS;
    std::string part = argc >= 3 ? argv[2] : "";
    bool native_part = part.empty() || part == "native";
    bool linux_part = part.empty() || part == "linux";
    fs::path root = fs::temp_directory_path() / ("tyxemu_bench_root." + std::to_string(getpid()));
    fs::create_directories(root / "bin");
    fs::copy_file(NATIVE_BENCH_PATH, root / "bin/bench_native_calls");
    fs::copy_file(LINUX_BENCH_PATH, root / "bin/bench_linux_calls");
    std::string log = root / "console.log";

    std::printf("tyxemu benchmark, %ld calls per run, median of %d runs\n\n", calls, RUNS);
    double pinned_ns = native_syscall_ns(calls, true);
    double unpinned_ns = native_syscall_ns(calls, false);
    std::string stats;
    struct variant {
        const char* name;
        std::vector<std::string> options;
        bool pinned;
    };
    // A fault rule keeps the calls it names off the fast path; one that
    // never strikes leaves them stopping at tyxemu, to weigh that stop.
    std::vector<std::string> held_at_tyxemu;
    for (const char* name : {"uptime", "write", "read", "poll", "close"})
        held_at_tyxemu.insert(held_at_tyxemu.end(),
                              {"--fault", std::string("bench_native_calls:") + name + "=-1@" + NEVER});
    std::vector<std::string> held_sealed = held_at_tyxemu;
    held_sealed.push_back("--seccomp");
    const variant variants[] = {
        {"fast path, one CPU", {}, true},
        {"fast path, any CPU", {"--no-pin"}, false},
        {"sealed, one CPU", {"--seccomp"}, true},
        {"at tyxemu by SIGSYS", held_at_tyxemu, true},
        {"at tyxemu, sealed", held_sealed, true},
        {"no fast path, one CPU", {"--no-fast-path"}, true},
        {"no fast path, any CPU", {"--no-fast-path", "--no-pin"}, false},
    };
    std::printf("Linux system call, native, one CPU:   %10.1f ns\n", pinned_ns);
    std::printf("Linux system call, native, any CPU:   %10.1f ns\n", unpinned_ns);
    for (const auto& v : variants) {
        if (!native_part) break;
        for (const char* mode : {"uptime", "write", "read", "poll", "close"}) {
            double ns = native_call_under_tyxemu_ns(root, calls, v.options, mode, stats);
            double reference = v.pinned ? pinned_ns : unpinned_ns;
            std::printf("sys_%-6s under tyxemu, %-22s %10.1f ns   ratio %6.1f   %s", mode, v.name, ns,
                        ns / reference, stats.c_str());
        }
    }
    std::printf("\n");
    // Outside and inside take turns, and each turn gives a speed: this
    // machine's speed drifts by more than the figure looked for.
    constexpr int LINUX_TURNS = 3 * RUNS;
    for (const char* mode : {"getppid", "write"}) {
        if (!linux_part) break;
        const std::vector<std::string> machines[] = {{}, {"--seccomp"}};
        std::vector<double> outside_ns;
        std::vector<double> inside_ns[2];
        std::vector<double> speeds[2];
        for (int turn = 0; turn < LINUX_TURNS; turn++) {
            double outside = linux_program_ns({LINUX_BENCH_PATH, std::to_string(calls), mode}, "");
            outside_ns.push_back(outside);
            for (std::size_t m = 0; m < 2; m++) {
                std::vector<std::string> args{TYXEMU_PATH, "--root", root, "--quiet", "--console-log", log};
                args.insert(args.end(), machines[m].begin(), machines[m].end());
                args.insert(args.end(), {"--", "/bin/bench_linux_calls", std::to_string(calls), mode});
                double inside = linux_program_ns(args, log);
                inside_ns[m].push_back(inside);
                speeds[m].push_back(outside / inside);
            }
        }
        std::printf("Linux-personality %-7s outside:                %10.1f ns\n", mode, median(outside_ns));
        for (std::size_t m = 0; m < 2; m++)
            std::printf("Linux-personality %-7s under tyxemu%-10s %10.1f ns   speed %5.3f of outside\n", mode,
                        m == 0 ? "" : ", --seccomp", median(inside_ns[m]), median(speeds[m]));
    }
    std::error_code ignored;
    fs::remove_all(root, ignored);
    return 0;
}
