// What must hold after every run of the campaign, checked from the trace,
// the console and what the run saw of the machine from outside. Each
// check is a function of a run_record; the table lists them with the
// kinds of run each applies to, since a failed native call is allowed to
// leave a job stopped or a supervisor dead, and a crash point to take
// process 1 down. What a check allows, it names: the summary counts each
// excuse that applied.
#pragma once

#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "history.h"

namespace chaos {

enum class disruption_kind { crash_process_1, kill_supervisor, freeze_supervisor, thaw_supervisor, kill_job };
const char* name_of(disruption_kind kind);

// One disruption as the run carried it out.
struct applied_disruption {
    disruption_kind kind = disruption_kind::crash_process_1;
    std::string label;             // kill_job: the label of the job aimed at
    int pid = 0;                   // the process it reached; 0: none was there
    std::size_t sent_line = 0;     // trace lines there were when it was sent
};

// A seeded run disrupts through the control FIFO; a fault run fails or
// cuts one native call; a crash run crashes a program at one or two
// native calls (the --fault rules' crash and crash-after).
enum class run_kind { seeded, fault, crash };

struct run_record {
    run_kind kind = run_kind::seeded;
    history trace;
    std::string console;
    std::vector<std::string> keep_alive_labels;
    std::map<std::string, int> files_per_label;  // a label not listed has one file
    std::vector<applied_disruption> disruptions;
    // Where the end is judged: the trace lines there were when the run
    // found the machine settled and stopped it; NO_LINE: the whole trace.
    std::size_t end_line = NO_LINE;
    // Where KeepAlive jobs are judged, if not at the end: a fault run
    // judges them before it kills the supervisor.
    std::size_t keep_alive_line = NO_LINE;
    std::optional<int> exit_status;      // tyxemu's, after "stop"; nothing if it did not end
    std::vector<std::string> leftovers;  // processes of the machine alive after it ended
    // Fault and crash runs.
    std::vector<std::string> fault_rules;  // the --fault rules, in order
    std::optional<double> idle_cpu_share;  // CPU time of the machine over an idle stretch, per second
};

struct violation {
    std::string invariant;
    std::string what;
    std::vector<std::size_t> lines;  // trace lines that show it
    std::string excuse = "";         // not empty: allowed, for this reason
};

using check_function = std::vector<violation> (*)(const run_record&);

constexpr unsigned SEEDED_RUNS = 1u << static_cast<unsigned>(run_kind::seeded);
constexpr unsigned FAULT_RUNS = 1u << static_cast<unsigned>(run_kind::fault);
constexpr unsigned CRASH_RUNS = 1u << static_cast<unsigned>(run_kind::crash);
constexpr unsigned ALL_RUNS = SEEDED_RUNS | FAULT_RUNS | CRASH_RUNS;

struct invariant {
    const char* name;
    check_function check;
    unsigned runs;  // the kinds of run it applies to
};

const std::vector<invariant>& invariants();

struct verdict {
    std::vector<violation> violations;
    std::vector<violation> excused;  // what would have broken an invariant but for its excuse
};
verdict check_run(const run_record& run);

// The excuses a check may give, as the summary names them.
constexpr const char* EXCUSE_NO_STATE_FILE =
    "a supervisor that found no state file (a --fault rule failed its read, or /proc's making) started a job again";
constexpr const char* EXCUSE_SAFE_MODE = "safe mode, reached, keeps no job and tells no end";
constexpr const char* EXCUSE_NOBODY_TO_TELL = "no supervisor ran after a job ended";
constexpr const char* EXCUSE_NO_SUPERVISOR = "no supervisor ran when the KeepAlive jobs were judged";
constexpr const char* EXCUSE_JOBS_UNLOADED = "a --fault rule failed the supervisor's loading of its job directory";

// A job's end may take this long to be told: a supervisor's silence
// deadline (1000 ticks), its restart delay (100) and a poll (200). Ends
// later than this before the run's end are not yet judged.
constexpr long TELL_GRACE_TICKS = 1300;

// The console message that the failed call of line n must bring, by the
// program that made it; nothing where no message is given.
struct expected_message {
    int pid = 0;
    std::string program;
    std::string text;
};
std::optional<expected_message> message_for_failure(const history& trace, std::size_t n);
// The line at which rule struck, if it did.
std::optional<std::size_t> struck_line(const history& trace, const std::string& rule);
// Whether a --fault rule crashes (crash or crash-after) rather than fails.
bool is_crash_rule(const std::string& rule);

// Above this share of one CPU, an idle machine is spinning.
constexpr double SPIN_CPU_SHARE = 0.25;

// The state-file text of a table (header lines, then one line a job).
struct table_entry {
    int pid = 0;
    int32_t request_number = 0;
    std::string label;
    long start_time = 0;
    bool ended = false;  // reaped or found gone, not yet told to a supervisor
};
std::string state_text(int generation, int supervisor_pid, const std::vector<table_entry>& table);

}  // namespace chaos
