// The cost of tyxemu, as ratios measured in one run on this machine:
//   1. a native call under tyxemu (uptime, write, read, poll with time-out
//      0, close) against its own Linux counterpart made natively
//      (clock_gettime, write, read, poll, close), with the fast path (the
//      default), sealed (--seccomp) and without it (--no-fast-path), and
//      kept off it (stopping at tyxemu by dispatch's SIGSYS, or sealed by
//      the filter's seccomp stop), pinned to one CPU (the default) and not;
//      the Linux program is pinned or not alike. Neither side's figure
//      holds its start-up: a native program's is a run of N calls less a
//      run of none (it has no finer clock than the tick), the Linux
//      program's its own clock around its loop of N calls. The two take
//      turns, the first of each turn changing, each turn giving a ratio
//      (the aim: 15 or less);
//   2. a Linux-personality program's system calls under tyxemu, inside
//      the machine's namespaces, against the same program outside it, as
//      a speed: outside's time per call over inside's (the aim: 0.9 or
//      more), outside and inside taking turns.
// Each figure is the median of its turns, with the least and the most.
// Usage: tyxemu_bench [CALLS [TURNS]] [native|linux]   (both parts by default)
// The variants that stop at tyxemu make CALLS / SLOW_SHARE calls a run.
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "child_process.h"
#include "job_starts.h"
#include "turns.h"

namespace {

namespace fs = std::filesystem;
constexpr char BENCH[] = "tyxemu_bench";
constexpr long DEFAULT_CALLS = 200000;  // a run of them outlasts start-up's noise many times
constexpr int DEFAULT_TURNS = 5;
constexpr long SLOW_SHARE = 20;         // a stop at tyxemu costs tens of times a fast call
constexpr int LINUX_TURNS_PER_TURN = 3;  // its figure is a small difference: more turns
constexpr const char* NEVER = "2000000000";  // a use that never comes

// A native call and the Linux call that does the same.
struct call_pair {
    const char* native;
    const char* linux_call;
};
constexpr call_pair CALLS[] = {
    {"uptime", "clock_gettime"}, {"write", "write"}, {"read", "read"}, {"poll", "poll"}, {"close", "close"},
};

struct variant {
    const char* name;
    std::vector<std::string> options;
    bool pinned;
    bool slow;  // stops at tyxemu on every call
};

struct bench_setup {
    fs::path root;
    std::string output;  // every run's standard output and error
};

// Nanoseconds a native call under tyxemu, from a run of CALLS less a run
// of none (below 0 when start-up's noise outweighs the calls); none when a
// run failed. SAID: the last run's output.
template <typename Command>
std::optional<double> native_call_ns(const bench_setup& setup, long calls, Command command, std::string& said) {
    long long empty = timed_run(command(0), setup.output);
    long long full = timed_run(command(calls), setup.output);
    said = slurp(setup.output);
    if (empty < 0 || full < 0) return std::nullopt;
    return static_cast<double>(full - empty) / static_cast<double>(calls);
}

// One run's time per call, as the Linux program measured it around its
// loop (from LOG when it wrote there); none when it gave none.
std::optional<double> linux_program_ns(const bench_setup& setup, const std::vector<std::string>& args,
                                       const std::string& log = "", bool one_cpu = false) {
    static const std::regex figure("bench_linux_calls: ([0-9.]+) ns per call");
    if (!log.empty()) std::remove(log.c_str());
    if (timed_run(args, setup.output, one_cpu) < 0) return std::nullopt;
    std::string text = slurp(log.empty() ? setup.output : log);
    std::smatch found;
    if (!std::regex_search(text, found, figure)) return std::nullopt;
    return std::stod(found[1]);
}

// tyxemu's --stats line, without its "tyxemu: " and end of line.
std::string stats_in(const std::string& text) {
    static const std::regex line("tyxemu: ([^\\n]*native calls[^\\n]*)");
    std::smatch found;
    return std::regex_search(text, found, line) ? found[1].str() : "no --stats line";
}

// One row: TURNS turns of the native call under tyxemu and its Linux
// counterpart; false when a run failed.
bool native_row(const bench_setup& setup, const variant& v, const call_pair& pair, long calls, int turns) {
    auto native_command = [&](long n) {
        std::vector<std::string> args{TYXEMU_PATH, "--root", setup.root, "--quiet", "--stats"};
        args.insert(args.end(), v.options.begin(), v.options.end());
        args.insert(args.end(), {"--", "/bin/bench_native_calls", std::to_string(n), pair.native});
        return args;
    };
    const std::vector<std::string> linux_command{LINUX_BENCH_PATH, std::to_string(calls), pair.linux_call};
    std::vector<double> native_ns, linux_ns, ratios;
    std::string stats;
    for (int turn = 0; turn < turns; turn++) {
        std::optional<double> native, linux;
        std::string said;
        // tyxemu pins itself where it starts unless told --no-pin; the Linux program alike.
        auto native_turn = [&] { native = native_call_ns(setup, calls, native_command, said); };
        auto linux_turn = [&] { linux = linux_program_ns(setup, linux_command, "", v.pinned); };
        if (turn % 2 == 0) {
            native_turn();
            linux_turn();
        } else {
            linux_turn();
            native_turn();
        }
        if (!native || !linux) {
            std::printf("sys_%-6s %-24s a run failed: %s\n", pair.native, v.name, said.c_str());
            return false;
        }
        stats = stats_in(said);
        native_ns.push_back(*native);
        linux_ns.push_back(*linux);
        ratios.push_back(*native / *linux);
    }
    std::string against = std::string("vs ") + pair.linux_call;
    std::printf("sys_%-6s %-17s %-24s %28s %28s %24s   %s\n", pair.native, against.c_str(), v.name,
                shown(summarize(native_ns), 1).c_str(), shown(summarize(linux_ns), 1).c_str(),
                shown(summarize(ratios), 2).c_str(), stats.c_str());
    std::fflush(stdout);
    return true;
}

// Outside and inside take turns, each turn giving a speed: this machine's
// speed drifts by more than the figure looked for.
bool linux_rows(const bench_setup& setup, const char* mode, long calls, int turns) {
    const std::vector<std::string> machines[] = {{}, {"--seccomp"}};
    const char* machine_names[] = {"", ", --seccomp"};
    std::string log = setup.root / "console.log";
    std::vector<double> outside_ns, inside_ns[2], speeds[2];
    for (int turn = 0; turn < turns; turn++) {
        std::optional<double> outside = linux_program_ns(setup, {LINUX_BENCH_PATH, std::to_string(calls), mode});
        if (!outside) {
            std::printf("Linux-personality %-7s outside: no figure: %s\n", mode, slurp(setup.output).c_str());
            return false;
        }
        outside_ns.push_back(*outside);
        for (std::size_t m = 0; m < 2; m++) {
            std::vector<std::string> args{TYXEMU_PATH, "--root", setup.root, "--quiet", "--console-log", log};
            args.insert(args.end(), machines[m].begin(), machines[m].end());
            args.insert(args.end(), {"--", "/bin/bench_linux_calls", std::to_string(calls), mode});
            std::optional<double> inside = linux_program_ns(setup, args, log);
            if (!inside || *inside <= 0) {
                std::printf("Linux-personality %-7s under tyxemu%s: no figure: %s\n", mode, machine_names[m],
                            slurp(setup.output).c_str());
                return false;
            }
            inside_ns[m].push_back(*inside);
            speeds[m].push_back(*outside / *inside);
        }
    }
    std::printf("Linux-personality %-7s outside:                %26s\n", mode, shown(summarize(outside_ns), 1).c_str());
    for (std::size_t m = 0; m < 2; m++)
        std::printf("Linux-personality %-7s under tyxemu%-10s %26s   speed %s of outside\n", mode, machine_names[m],
                    shown(summarize(inside_ns[m]), 1).c_str(), shown(summarize(speeds[m]), 3).c_str());
    std::fflush(stdout);
    return true;
}

bool is_number(const char* text) { return *text && std::all_of(text, text + std::strlen(text), ::isdigit); }

}  // namespace

int main(int argc, char** argv) {
    std::vector<long> numbers;
    std::string part;
    for (int i = 1; i < argc; i++) {
        if (is_number(argv[i])) numbers.push_back(std::atol(argv[i]));
        else part = argv[i];
    }
    long calls = numbers.size() >= 1 ? std::max(1L, numbers[0]) : DEFAULT_CALLS;
    int turns = numbers.size() >= 2 ? static_cast<int>(std::max(1L, numbers[1])) : DEFAULT_TURNS;
    bool native_part = part.empty() || part == "native";
    bool linux_part = part.empty() || part == "linux";
    if (!native_part && !linux_part) {
        std::fprintf(stderr, "usage: tyxemu_bench [CALLS [TURNS]] [native|linux]\n");
        return 2;
    }
    bench_setup setup{fs::temp_directory_path() / (std::string(BENCH) + "_root." + std::to_string(getpid())), ""};
    fs::create_directories(setup.root / "bin");
    fs::copy_file(NATIVE_BENCH_PATH, setup.root / "bin/bench_native_calls");
    fs::copy_file(LINUX_BENCH_PATH, setup.root / "bin/bench_linux_calls");
    setup.output = setup.root / "run.out";
    long slow_calls = std::max(1L, calls / SLOW_SHARE);

    // A fault rule keeps the calls it names off the fast path; one that
    // never strikes leaves them stopping at tyxemu, to weigh that stop.
    std::vector<std::string> held_at_tyxemu;
    for (const auto& pair : CALLS)
        held_at_tyxemu.insert(held_at_tyxemu.end(),
                              {"--fault", std::string("bench_native_calls:") + pair.native + "=-1@" + NEVER});
    std::vector<std::string> held_sealed = held_at_tyxemu;
    held_sealed.push_back("--seccomp");
    const variant variants[] = {
        {"fast path, one CPU", {}, true, false},
        {"fast path, any CPU", {"--no-pin"}, false, false},
        {"sealed, one CPU", {"--seccomp"}, true, false},
        {"at tyxemu by SIGSYS", held_at_tyxemu, true, true},
        {"at tyxemu, sealed", held_sealed, true, true},
        {"no fast path, one CPU", {"--no-fast-path"}, true, true},
        {"no fast path, any CPU", {"--no-fast-path", "--no-pin"}, false, true},
    };

    bool all_well = true;
    if (native_part) {
        std::printf("native call under tyxemu against its Linux call made natively, taking turns, %d turns;\n"
                    "%ld calls a run (%ld where every call stops at tyxemu); native: less a run of none,\n"
                    "Linux: timed around its loop\n\n",
                    turns, calls, slow_calls);
        std::printf("%-35s %-24s %28s %28s %24s   %s\n", "", "", "native ns, median (min-max)",
                    "Linux ns, median (min-max)", "ratio, median (min-max)", "last run's --stats");
        for (const auto& v : variants) {
            progress(BENCH, "native calls, %s", v.name);
            for (const auto& pair : CALLS)
                all_well = native_row(setup, v, pair, v.slow ? slow_calls : calls, turns) && all_well;
        }
        std::printf("\n");
    }
    if (linux_part) {
        int linux_turns = LINUX_TURNS_PER_TURN * turns;
        std::printf("Linux-personality program inside the machine against outside, taking turns, %d turns, "
                    "%ld calls a run\n\n",
                    linux_turns, calls);
        std::printf("%-48s %26s\n", "", "ns a call, median (min-max)");
        for (const char* mode : {"getppid", "write"}) {
            progress(BENCH, "Linux-personality %s", mode);
            all_well = linux_rows(setup, mode, calls, linux_turns) && all_well;
        }
    }
    std::error_code ignored;
    fs::remove_all(setup.root, ignored);
    return all_well ? 0 : 1;
}
