#include "campaign.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include "host_processes.h"
#include "job_mix.h"

namespace chaos {

namespace {

using namespace std::chrono_literals;
using std::chrono::milliseconds;
using tyxemu_test::machine;
using tyxemu_test::machine_options;
using tyxemu_test::test_root;

constexpr double MACHINE_TIMEOUT_SECONDS = 300;  // a safety net only: every run stops its machine
constexpr milliseconds BOOT_DEADLINE = 30s;
constexpr milliseconds EFFECT_DEADLINE = 10s;     // for a disruption to show in the trace
constexpr milliseconds SETTLE_DEADLINE = 15s;
constexpr milliseconds LEFTOVER_GRACE = 2s;       // for the last processes to be gone
constexpr milliseconds STRIKE_DEADLINE = 5s;  // the sweep's uses all come within a second of boot
// After the last disruption, the machine runs this long before it may
// count as settled: a supervisor's restart (100 ticks), a KeepAlive job's
// throttle (up to 200) and a second restart after a failed handshake all
// fit, so that whatever goes wrong in them shows in the trace.
constexpr long SETTLE_TICKS = 600;
constexpr long FAULT_SETTLE_TICKS = 400;  // after a fault struck, before the supervisor is killed
// Then for the KeepAlive jobs to run: a failed start is tried again after
// its throttle (at most 200 ticks).
constexpr milliseconds FAULT_KEEP_ALIVE_DEADLINE = 3s;
constexpr long AFTER_KILL_TICKS = 600;    // a new supervisor adopts and starts
constexpr milliseconds IDLE_STRETCH = 600ms;
constexpr long BOOT_TAIL_TICKS = 300;     // the sweep's boot: up to "ready" and this long after
// The crash sweep's plan, in its reference boot and in every crash run,
// in ticks after the first "ready": the supervisor is killed while it
// sleeps out quick's throttle (its second restart is due at about 630),
// and the reference ends after quick's first restart under the new one.
constexpr long CRASH_PLAN_KILL_TICKS = 500;
constexpr long CRASH_PLAN_END_TICKS = 1000;
constexpr long CRASH_STRIKE_SLACK_TICKS = 500;  // a use may come a little later than in the reference
// After the last strike, long enough that every end the crash touched is
// judged by the check that ends are told.
constexpr long CRASH_SETTLE_TICKS = TELL_GRACE_TICKS + 200;
constexpr int SHORT_WRITE_DIVISOR = 2;
constexpr long US_PER_MS = 1000;

// The evidence of a disruption in the trace.
std::function<bool()> effect_of(const history& h, disruption_kind kind, int pid) {
    std::size_t reincarnations = h.reincarnations().size();
    std::size_t frozen = h.frozen(pid).size(), thawed = h.thawed(pid).size();
    switch (kind) {
    case disruption_kind::crash_process_1:
        return [&h, reincarnations] { return h.reincarnations().size() > reincarnations; };
    case disruption_kind::freeze_supervisor:
        return [&h, pid, frozen] { return h.frozen(pid).size() > frozen || h.pid_dead(pid); };
    case disruption_kind::thaw_supervisor:
        // A supervisor that was replaced meanwhile is gone: nothing to thaw.
        return [&h, pid, thawed] { return h.thawed(pid).size() > thawed || h.pid_dead(pid); };
    default:
        return [&h, pid] { return h.pid_dead(pid); };
    }
}

// One machine of a run, with its trace read as it goes.
struct live_machine {
    test_root root;
    std::unique_ptr<machine> m;
    history trace;
    std::vector<host_process> seen;  // every process of the machine seen so far
    campaign_options options;

    explicit live_machine(const campaign_options& o, std::vector<std::string> faults = {}) : options(o) {
        // Runs share the process: a fork while another run's program file
        // is open for writing hands the child that descriptor, and the
        // other run's exec of the file then fails (ETXTBSY). Roots are
        // built and machines started one at a time.
        static std::mutex starting;
        std::lock_guard<std::mutex> one_at_a_time(starting);
        build_root(root);
        machine_options mo;
        mo.tick_us = o.tick_us;
        mo.faults = std::move(faults);
        mo.timeout_seconds = MACHINE_TIMEOUT_SECONDS;
        m = std::make_unique<machine>(root, mo);
    }

    void pump() { trace.add_all(m->parsed_trace_from(trace.size())); }
    bool wait(const std::function<bool()>& ready, milliseconds deadline) {
        return tyxemu_test::wait_for([&] {
            pump();
            return ready();
        }, deadline);
    }
    milliseconds ticks(long count) const { return milliseconds(count * options.tick_us / US_PER_MS); }
    void run_for(long count) {
        std::this_thread::sleep_for(ticks(count));
        pump();
    }
    bool booted() {
        for (const auto& s : trace.supervisors()) {
            if (s.ready_line != NO_LINE) return true;
        }
        return false;
    }
    // Safe mode, or a ready supervisor and every KeepAlive job running.
    bool settled() {
        if (trace.safe_mode_before(trace.size())) return true;
        int supervisor = trace.live_supervisor();
        bool ready = false;
        for (const auto& s : trace.supervisors()) ready = ready || (s.pid == supervisor && s.ready_line != NO_LINE);
        if (!ready) return false;
        for (const auto& label : KEEP_ALIVE_LABELS) {
            if (trace.live_job(label) == 0) return false;
        }
        return true;
    }
    // The machine's share of a CPU over an idle stretch.
    double idle_cpu_share() {
        auto before = processes_under(m->launcher_pid());
        auto started = std::chrono::steady_clock::now();
        std::this_thread::sleep_for(IDLE_STRETCH);
        auto after = processes_under(m->launcher_pid());
        std::chrono::duration<double> stretch = std::chrono::steady_clock::now() - started;
        return cpu_seconds_between(before, after) / stretch.count();
    }
    // Kills the live supervisor and waits for its end in the trace.
    applied_disruption kill_supervisor() {
        look_at_processes();
        applied_disruption kill;
        kill.kind = disruption_kind::kill_supervisor;
        kill.sent_line = trace.size();
        kill.pid = trace.live_supervisor();
        if (kill.pid != 0 && m->control("kill " + std::to_string(kill.pid))) {
            wait(effect_of(trace, kill.kind, kill.pid), EFFECT_DEADLINE);
        }
        return kill;
    }
    void look_at_processes() {
        for (const auto& p : processes_under(m->launcher_pid())) {
            bool known = false;
            for (auto& s : seen) {
                if (s.pid == p.pid && s.start_time == p.start_time) known = true;
            }
            if (!known) seen.push_back(p);
        }
    }

    // Stops the machine and fills in what the record learns at the end.
    void finish(run_record& record) {
        record.end_line = trace.size();
        look_at_processes();
        record.exit_status = m->stop();
        pump();
        record.console = m->console();
        std::vector<std::string> left;
        tyxemu_test::wait_for([&] {
            left = leftovers(seen, root.path());
            return left.empty();
        }, LEFTOVER_GRACE);
        record.leftovers = left;
        record.trace = std::move(trace);
        record.keep_alive_labels = KEEP_ALIVE_LABELS;
        record.files_per_label = FILES_PER_LABEL;
    }
};

void keep_failure(const run_result& result, const campaign_options& options, const std::string& file_name) {
    if (options.keep_dir.empty() || result.violations.empty()) return;
    std::filesystem::create_directories(options.keep_dir);
    std::ofstream trace(options.keep_dir + "/" + file_name + ".trace");
    for (std::size_t n = 0; n < result.record.trace.size(); n++) trace << result.record.trace.line(n) << "\n";
    std::ofstream(options.keep_dir + "/" + file_name + ".console") << result.record.console;
}

void take_verdict(run_result& result) {
    verdict v = check_run(result.record);
    result.violations = std::move(v.violations);
    result.excused = std::move(v.excused);
}

std::string safe_file_name(const std::string& text) {
    std::string out;
    for (char c : text) out += (std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '@') ? c : '_';
    return out;
}

}  // namespace

run_result run_seed(uint64_t seed, const campaign_options& options) {
    run_result result;
    result.name = "seed " + std::to_string(seed);
    plan p = plan_for_seed(seed);
    result.plan_text = describe(p);
    live_machine lm(options);
    if (!lm.wait([&] { return lm.booted(); }, BOOT_DEADLINE)) result.notes.push_back("the supervisor never said ready");
    lm.look_at_processes();
    auto start = std::chrono::steady_clock::now();
    std::map<int, int> frozen_pid;  // freeze number -> pid
    for (const auto& action : p.actions) {
        std::this_thread::sleep_until(start + lm.ticks(action.at_ticks));
        lm.pump();
        applied_disruption d;
        d.kind = action.kind;
        d.label = action.label;
        d.sent_line = lm.trace.size();
        std::string command;
        switch (action.kind) {
        case disruption_kind::crash_process_1:
            d.pid = 1;
            command = "crash 1";
            break;
        case disruption_kind::kill_supervisor:
            d.pid = lm.trace.live_supervisor();
            command = "kill ";
            break;
        case disruption_kind::freeze_supervisor:
            d.pid = frozen_pid[action.freeze] = lm.trace.live_supervisor();
            command = "freeze ";
            break;
        case disruption_kind::thaw_supervisor:
            d.pid = frozen_pid[action.freeze];
            command = "thaw ";
            break;
        case disruption_kind::kill_job:
            d.pid = lm.trace.live_job(action.label);
            command = "kill ";
            break;
        }
        if (d.pid != 0) {
            if (command.back() == ' ') command += std::to_string(d.pid);
            auto effect = effect_of(lm.trace, d.kind, d.pid);
            if (!lm.m->control(command)) result.notes.push_back("control line not taken: " + command);
            else if (!lm.wait(effect, EFFECT_DEADLINE)) result.notes.push_back("no sign in the trace of: " + command);
        }
        lm.look_at_processes();
        result.record.disruptions.push_back(d);
    }
    lm.run_for(SETTLE_TICKS);
    if (!lm.wait([&] { return lm.settled(); }, SETTLE_DEADLINE)) result.notes.push_back("the machine did not settle");
    lm.finish(result.record);
    take_verdict(result);
    keep_failure(result, options, "seed-" + std::to_string(seed));
    return result;
}

run_result run_fault(const std::string& rule, const campaign_options& options) {
    run_result result;
    result.name = "fault " + rule;
    result.plan_text = "--fault " + rule + ", then kill the supervisor";
    live_machine lm(options, {rule});
    result.record.kind = run_kind::fault;
    result.record.fault_rules = {rule};
    result.fault_struck = lm.wait([&] { return struck_line(lm.trace, rule).has_value(); }, STRIKE_DEADLINE);
    if (!result.fault_struck) result.notes.push_back("the fault never struck");
    lm.run_for(FAULT_SETTLE_TICKS);
    // The supervisor that lived through the fault keeps its KeepAlive
    // jobs running by itself: they are judged before it is killed.
    lm.wait([&] { return lm.settled(); }, FAULT_KEEP_ALIVE_DEADLINE);
    result.record.keep_alive_line = lm.trace.size();
    result.record.disruptions.push_back(lm.kill_supervisor());
    lm.run_for(AFTER_KILL_TICKS);
    result.record.idle_cpu_share = lm.idle_cpu_share();
    lm.pump();
    lm.finish(result.record);
    take_verdict(result);
    keep_failure(result, options, "fault-" + safe_file_name(rule));
    return result;
}

run_result run_crash(const std::vector<std::string>& rules, const campaign_options& options) {
    run_result result;
    std::string joined, faults;
    for (const auto& rule : rules) {
        joined += (joined.empty() ? "" : " ") + rule;
        faults += "--fault " + rule + ", ";
    }
    result.name = "crash " + joined;
    result.plan_text = faults + "the supervisor killed " + std::to_string(CRASH_PLAN_KILL_TICKS) + " ticks after ready";
    live_machine lm(options, rules);
    result.record.kind = run_kind::crash;
    result.record.fault_rules = rules;
    if (!lm.wait([&] { return lm.booted(); }, BOOT_DEADLINE)) result.notes.push_back("the supervisor never said ready");
    auto start = std::chrono::steady_clock::now();
    std::this_thread::sleep_until(start + lm.ticks(CRASH_PLAN_KILL_TICKS));
    lm.pump();
    result.record.disruptions.push_back(lm.kill_supervisor());
    auto all_struck = [&] {
        return std::all_of(rules.begin(), rules.end(), [&](const std::string& r) { return struck_line(lm.trace, r).has_value(); });
    };
    auto strike_by = start + lm.ticks(CRASH_PLAN_END_TICKS + CRASH_STRIKE_SLACK_TICKS);
    auto now = std::chrono::steady_clock::now();
    result.fault_struck = lm.wait(all_struck, strike_by > now ? std::chrono::duration_cast<milliseconds>(strike_by - now) : 0ms);
    lm.run_for(CRASH_SETTLE_TICKS);
    lm.look_at_processes();
    result.record.idle_cpu_share = lm.idle_cpu_share();
    // Judged at once when settled: quick runs 30 ticks in every 200.
    if (!lm.wait([&] { return lm.settled(); }, SETTLE_DEADLINE)) result.notes.push_back("the machine did not settle");
    lm.finish(result.record);
    const history& h = result.record.trace;
    std::optional<std::size_t> first_death;
    for (std::size_t i = 0; i < rules.size(); i++) {
        auto line = struck_line(h, rules[i]);
        if (!line) {
            result.struck.push_back(rules[i] + " never struck");
            result.notes.push_back(rules[i] + " never struck");
            continue;
        }
        result.struck.push_back(rules[i] + " struck " + describe_use(h, *line));
        if (i == 0) {
            for (const auto& [death, generation] : h.reincarnations()) {
                if (death > *line && !first_death) first_death = death;
            }
        } else {
            result.pair_landed = first_death && *line > *first_death;
            if (!result.pair_landed) result.notes.push_back("the second crash point struck before the first death");
        }
    }
    take_verdict(result);
    keep_failure(result, options, "crash-" + safe_file_name(joined));
    return result;
}

std::vector<crash_point> crash_sweep(const campaign_options& options) {
    live_machine lm(options);
    lm.wait([&] { return lm.booted(); }, BOOT_DEADLINE);
    auto start = std::chrono::steady_clock::now();
    std::this_thread::sleep_until(start + lm.ticks(CRASH_PLAN_KILL_TICKS));
    lm.pump();
    lm.kill_supervisor();
    std::this_thread::sleep_until(start + lm.ticks(CRASH_PLAN_END_TICKS));
    lm.pump();
    std::size_t end = lm.trace.size();  // what follows is the stop's doing
    lm.m->stop();
    lm.pump();
    return crash_points_of(lm.trace, end);
}

std::vector<std::string> sweep_rules(const campaign_options& options) {
    live_machine lm(options);
    lm.wait([&] { return lm.booted(); }, BOOT_DEADLINE);
    lm.run_for(BOOT_TAIL_TICKS);
    lm.m->stop();
    lm.pump();
    const history& h = lm.trace;
    long ready_tick = -1;
    for (const auto& s : h.supervisors()) {
        if (s.ready_line != NO_LINE) ready_tick = h.entry(s.ready_line).tick;
    }
    std::vector<std::string> fail_rules, short_rules;
    std::map<std::pair<std::string, std::string>, int> uses;  // (program, call) -> uses so far
    std::vector<std::pair<std::string, std::string>> order;   // first use order
    for (std::size_t n = 0; n < h.size(); n++) {
        const auto& e = h.entry(n);
        if (!e.event.empty() || (ready_tick >= 0 && e.tick > ready_tick + BOOT_TAIL_TICKS)) continue;
        const std::string& program = h.caller(n);
        if (program != "tyxinit" && program != "tyxinitd") continue;
        std::string call = e.call.substr(std::string("sys_").size());
        int use = ++uses[{program, call}];
        if (use == 1) order.emplace_back(program, call);
        auto count = e.arguments.size() == 3 ? number_in(e.arguments[2]) : std::nullopt;
        if (call == "write" && count && e.arguments[0] != "1") {
            // A channel message or the state file: its write cut to half.
            short_rules.push_back(program + ":write=short:" + std::to_string(*count / SHORT_WRITE_DIVISOR) + "@" +
                                  std::to_string(use));
        }
    }
    for (const auto& [program, call] : order) {
        for (int use = 1; use <= uses[{program, call}]; use++) {
            fail_rules.push_back(program + ":" + call + "=-1@" + std::to_string(use));
        }
    }
    fail_rules.insert(fail_rules.end(), short_rules.begin(), short_rules.end());
    return fail_rules;
}

std::string report(const run_result& result, const std::string& rerun) {
    std::string out = "FAIL " + result.name + " (" + result.plan_text + ")\n";
    out += "  again: " + rerun + "\n";
    for (const auto& d : result.record.disruptions) {
        out += "  did: " + std::string(name_of(d.kind)) + (d.label.empty() ? "" : " " + d.label) +
               (d.pid == 0 ? " (nothing to reach)" : " pid " + std::to_string(d.pid)) + " after trace line " +
               std::to_string(d.sent_line) + "\n";
    }
    for (const auto& note : result.notes) out += "  note: " + note + "\n";
    for (const auto& v : result.violations) {
        out += "  violated: " + v.invariant + ": " + v.what + "\n";
        for (std::size_t line : v.lines) {
            if (line < result.record.trace.size()) {
                out += "    line " + std::to_string(line + 1) + ": " + result.record.trace.line(line) + "\n";
            }
        }
    }
    return out;
}

}  // namespace chaos
