// The campaign's checks against hand-made traces: a boot that breaks
// nothing, then one table row per way of breaking an invariant once (and
// rows that look alike but break nothing), so that a check that cannot
// fail, or fires at what is allowed, is caught. Then the messages a
// failed call must bring, and the seeded plans.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "crash_points.h"
#include "invariants.h"
#include "plan.h"
#include "trace_format/escapes.h"
#include "trace_format/trace_line.h"

namespace {

using namespace chaos;

// A buffer as the trace shows it.
std::string shown_as(const std::string& bytes) { return trace_format::quote(bytes); }

// Packs four 32-bit words into the 16 bytes a channel message takes in the trace. The string is
// built from a pointer and a length because most messages hold zero bytes, at which a plain C
// string would end. Words not given stay 0: words(MSG_HELLO, 1) is the kind, then 1, 0, 0.
std::string words(uint32_t kind, int32_t a, int32_t b = 0, int32_t c = 0) {
    channel_message m{kind, a, b, c};
    return std::string(reinterpret_cast<const char*>(&m), sizeof m);
}

// Gives one trace line in the order tick, pid, program, rest: at(5, 1, "tyxinit", "sys_fork() =
// 3") reads "5 1 tyxinit sys_fork() = 3". Going through the trace's own formatter keeps the
// hand-made lines in the form that history parses.
std::string at(long tick, int pid, const std::string& program, const std::string& rest) {
    return trace_format::line_text(static_cast<uint64_t>(tick), pid, program, rest);
}

// Process 1 reads a spawn request (got bytes of it), forks pid behind its
// gate, writes it down, opens the gate and answers.
std::vector<std::string> spawn(long tick, int32_t request, const std::string& label, int pid,
                               const std::string& state_after, long got = SPAWN_REQUEST_SIZE) {
    // A spawn request starts with the same two words as other messages, the kind and the request
    // number, so the first 8 bytes come from words() and the label follows at offset 8. Zero bytes
    // fill the rest up to the full request size. The bytes shown stay whole even when got says
    // that fewer were read.
    std::string request_bytes = words(MSG_SPAWN, request).substr(0, 8) + label;
    request_bytes.resize(SPAWN_REQUEST_SIZE, '\0');
    // The pid crosses the gate as a raw 32-bit word in the host's byte order; on a little-endian
    // machine pid 4 is shown as \x04\x00\x00\x00, the form that gate_read_returns_late writes by
    // hand.
    int32_t pid_word = pid;
    std::string pid_bytes(reinterpret_cast<const char*>(&pid_word), sizeof pid_word);
    // Rows below cut this list by position, so the order and number of lines must stay: 0 to 2 are
    // the request, the gate and the fork, and 6 to 8 the open, write and close of the state file.
    // The uptime call supplies the start time: a spawn of request 2 as pid 4 at tick 20 must give
    // the state line "2 4 20 label".
    return {at(tick, 1, "tyxinit", "sys_read(3, " + shown_as(request_bytes) + ", 1684) = " + std::to_string(got)),
            at(tick, 1, "tyxinit", "sys_socketpair(1, 1, 0, [5, 6]) = 0"),
            at(tick, 1, "tyxinit", "sys_fork() = " + std::to_string(pid)),
            at(tick, 1, "tyxinit", "sys_close(6) = 0"),
            at(tick, 1, "tyxinit", "sys_write(5, " + shown_as(pid_bytes) + ", 4) = 4"),
            at(tick, 1, "tyxinit", "sys_uptime() = " + std::to_string(tick)),
            at(tick, 1, "tyxinit", "sys_open(\"/proc/tyxinit\", 1) = 4"),
            at(tick, 1, "tyxinit", "sys_write(4, " + shown_as(state_after) + ", " + std::to_string(state_after.size()) + ") = " +
                                       std::to_string(state_after.size())),
            at(tick, 1, "tyxinit", "sys_close(4) = 0"),
            at(tick, 1, "tyxinit", "sys_write(5, \"o\", 1) = 1"),
            at(tick, 1, "tyxinit", "sys_close(5) = 0"),
            at(tick, 1, "tyxinit", "sys_write(3, " + shown_as(words(MSG_SPAWNED, request, pid)) + ", 16) = 16"),
            at(tick + 1, pid, "sup_job", "sys_exec(\"/bin/sup_job\", [\"sup_job\", \"" + label + "\"], null) = 0 (native)")};
}

// Gives one whole rewrite of the state file by process 1. The size asked for and the size written
// are both the length of text, which matters when text is longer than the trace shows: the count
// is then what tells a wrong tail.
std::vector<std::string> state_write(long tick, const std::string& text) {
    return {at(tick, 1, "tyxinit", "sys_open(\"/proc/tyxinit\", 1) = 4"),
            at(tick, 1, "tyxinit", "sys_write(4, " + shown_as(text) + ", " + std::to_string(text.size()) + ") = " +
                                       std::to_string(text.size())),
            at(tick, 1, "tyxinit", "sys_close(4) = 0")};
}

// Boot: supervisor 2, ready; keep (request 1) runs as pid 3.
std::vector<std::string> boot() {
    // The order follows the dependencies: the channel exists before the fork that hands it on, and
    // the state file names supervisor 2 before any job is asked for. With its six lines here,
    // three for the first state write, four for ready, exec and handshake, thirteen for keep's
    // spawn and one last ready, the boot is 27 lines long.
    std::vector<std::string> lines = {
        at(1, 1, "tyxinit", "-- exec \"/sbin/tyxinit\" (native)"),
        at(1, 1, "tyxinit", "sys_write(1, \"tyxinit: TyxOS process 1\\n\", 25) = 25"),
        at(2, 1, "tyxinit", "sys_socketpair(1, 1, 0, [3, 4]) = 0"),
        at(2, 1, "tyxinit", "sys_fork() = 2"),
        at(2, 1, "tyxinit", "sys_close(4) = 0"),
        at(2, 1, "tyxinit", "sys_uptime() = 2"),
    };
    for (auto& l : state_write(2, "generation 1\nsupervisor 2\n")) lines.push_back(l);
    lines.push_back(at(2, 1, "tyxinit", "sys_write(1, \"tyxinit: ready (pid 1)\\n\", 23) = 23"));
    lines.push_back(at(2, 2, "tyxinitd", "sys_exec(\"/bin/tyxinitd\", [\"tyxinitd\"], null) = 0 (native)"));
    lines.push_back(at(3, 2, "tyxinitd", "sys_write(3, " + shown_as(words(MSG_HELLO, 1)) + ", 16) = 16"));
    lines.push_back(at(3, 2, "tyxinitd", "sys_read(3, " + shown_as(words(MSG_WELCOME, 1, 1)) + ", 16) = 16"));
    // Keep starts at tick 5 under request 1 as pid 3, hence the job line "1 3 5 keep". Later rows
    // rely on these numbers: new jobs take request 2 and pid 4 onwards unless a row reuses a
    // number on purpose.
    for (auto& l : spawn(5, 1, "keep", 3, "generation 1\nsupervisor 2\n1 3 5 keep\n")) lines.push_back(l);
    lines.push_back(at(6, 2, "tyxinitd", "sys_write(1, \"tyxinitd: ready\\n\", 16) = 16"));
    return lines;
}

// The state file as the boot leaves it, 37 bytes: two header lines of 13 and a job line of 11.
// Rows append job lines to it, and the hand-written reads of the file return 37, so a change here
// must be carried to them and to the text in boot().
const char* const KEEP_STATE = "generation 1\nsupervisor 2\n1 3 5 keep\n";

// A row is turned into a run_record by record_of and judged by check_run. The broken name must
// match an entry of invariants() exactly. A row may break one invariant at most, so its lines have
// to be consistent in every other respect, down to the state-file text after a spawn.
struct invariant_case {
    const char* name;
    std::function<std::vector<std::string>()> more;  // trace lines after the boot
    std::function<void(run_record&)> facts;         // what the run saw besides
    bool fault_run;      // a fault run, else seeded (facts may make it a crash run)
    const char* broken;  // the one invariant violated; nullptr: none
};

std::vector<std::string> join(std::initializer_list<std::vector<std::string>> parts) {
    std::vector<std::string> out;
    for (const auto& part : parts) out.insert(out.end(), part.begin(), part.end());
    return out;
}

// Process 1 reaps pid and tells the supervisor, then strikes it from the
// state file, which then reads text.
std::vector<std::string> job_end(long tick, int pid, int32_t request, int32_t status, const std::string& text) {
    // The first wait yields the ended child with its status, and the second returns 0, no more
    // children to reap. The status goes into the message's fourth word. The message comes before
    // the state write because striking the job first would itself break the table check, as a row
    // below shows. The caller gives text without the job's line.
    return join({{at(tick, 1, "tyxinit", "sys_wait(-1, [" + std::to_string(status) + "], 1) = " + std::to_string(pid)),
                  at(tick, 1, "tyxinit", "sys_wait(-1, [0], 1) = 0"),
                  at(tick, 1, "tyxinit", "sys_write(3, " + shown_as(words(MSG_EXITED, request, pid, status)) +
                                             ", 16) = 16")},
                 state_write(tick, text)});
}


// Stands in for rows with no outside facts. record_of calls facts without testing it, and calling
// an empty std::function throws, so such rows need a function that does nothing.
void nothing(run_record&) {}

// Leaves the label empty, so it suits disruptions aimed at process 1 or a supervisor; a kill_job
// would need its label set as well.
applied_disruption disruption(disruption_kind kind, int pid, std::size_t sent_line) {
    applied_disruption d;
    d.kind = kind;
    d.pid = pid;
    d.sent_line = sent_line;
    return d;
}

// The boot's length: disruptions sent after it.
const std::size_t AFTER_BOOT = boot().size();

// Process 1 keeps its pid across the death, so the second line alone marks where one incarnation
// ends and the next begins. Nothing here says who caused it: a row must add a crash disruption or
// a crash rule, or the death counts as unexplained.
std::vector<std::string> process_1_dies() {
    return {at(40, 1, "tyxinit", "-- signal 11: process 1 dies"), at(40, 1, "tyxinit", "-- reincarnated as generation 2")};
}

// Here process 1 kills the supervisor, not the run, so no disruption accounts for the death.
// Whether it is allowed depends on what the row puts before these lines: a freeze at tick 100
// excuses it, while a sleep and an answered ping do not.
std::vector<std::string> supervisor_replaced() {
    return {at(1010, 1, "tyxinit", "sys_write(1, \"tyxinit: supervisor stopped answering; replacing it\\n\", 52) = 52"),
            at(1010, 1, "tyxinit", "sys_kill(2) = 0"), at(1010, 2, "tyxinitd", "-- killed by signal 9")};
}

// The run kills supervisor 2; process 1 starts 6, which opens the state
// file as given and asks for keep again under request.
std::vector<std::string> supervisor_restarted(const std::string& state_open, int32_t request) {
    // Keep's first instance, pid 3, never ends, so the table must list both it and pid 7. The
    // request number decides how much breaks: 1 also reuses the number of a living run, which
    // suits the excused rows, while 2 breaks the label rule alone, as a row that expects exactly
    // one violation needs.
    std::string keep_twice = "generation 1\nsupervisor 6\n1 3 5 keep\n" + std::to_string(request) + " 7 30 keep\n";
    // The state file goes through supervisor 0 between the reaping of 2 and the fork of 6. Leaving
    // out that write, or the one that names 6, would make the table check fire as well and hide
    // what the row is about.
    return join({{at(20, 2, "tyxinitd", "-- killed by signal 9"), at(21, 1, "tyxinit", "sys_wait(-1, [9], 1) = 2")},
                 state_write(21, "generation 1\nsupervisor 0\n1 3 5 keep\n"),
                 {at(22, 1, "tyxinit", "sys_socketpair(1, 1, 0, [3, 4]) = 0"), at(22, 1, "tyxinit", "sys_fork() = 6")},
                 state_write(22, "generation 1\nsupervisor 6\n1 3 5 keep\n"),
                 {at(23, 6, "tyxinitd", "sys_exec(\"/bin/tyxinitd\", [\"tyxinitd\"], null) = 0 (native)"),
                  at(24, 6, "tyxinitd", state_open),
                  at(24, 6, "tyxinitd", "sys_read(4, " + shown_as("generation 1\nsupervisor 6\n1 3 5 keep\n") + ", 3395) = 37")},
                 spawn(30, request, "keep", 7, keep_twice)});
}

// stay (request 2) runs as pid 4 beside keep.
const char* const STAY_STATE = "generation 1\nsupervisor 2\n1 3 5 keep\n2 4 20 stay\n";
// Unlike keep, stay is not among the labels that record_of lists as KeepAlive. It can therefore
// end and stay down without breaking that check, which leaves the telling of its end to be judged
// alone.
std::vector<std::string> stay_runs() { return spawn(20, 2, "stay", 4, STAY_STATE); }

// A line long after the rest: what ended before it must have been told.
constexpr long LONG_AFTER = 5000;
// An idle poll changes nothing by itself but moves the trace's last tick to 5000. With a grace of
// 1300 ticks, ends up to tick 3700 are then judged, so one at tick 31 counts as overdue.
std::string long_after() { return at(LONG_AFTER, 1, "tyxinit", "sys_poll(0x10, 1, 200) = 0"); }

// Process 1 has died; stay dies; generation 2 reclaims keep and stay,
// asks whether stay runs (wait_line), writes its table and starts
// supervisor 6.
std::vector<std::string> reclaim_of_stay(const std::string& wait_line) {
    // Stay remains in both tables of generation 2 whatever wait_line answers, since an end found
    // but not yet told keeps its line. The supervisor is 0 until the fork of 6. The two callers
    // differ in the wait on pid 4: 0 claims that it still runs, -10 that it is no longer there to
    // wait for.
    const std::string reclaimed = "generation 2\nsupervisor 0\n1 3 5 keep\n2 4 20 stay\n";
    return join({{at(41, 4, "sup_job", "-- killed by signal 9"), at(42, 1, "tyxinit", "sys_open(\"/proc/tyxinit\", 0) = 3"),
                  at(42, 1, "tyxinit", "sys_read(3, " + shown_as(STAY_STATE) + ", 3391) = " +
                                           std::to_string(std::string(STAY_STATE).size())),
                  at(42, 1, "tyxinit", "sys_close(3) = 0"), at(42, 1, "tyxinit", "sys_wait(3, 0x7ff0, 1) = 0"),
                  at(42, 1, "tyxinit", wait_line)},
                 state_write(42, reclaimed),
                 {at(43, 1, "tyxinit", "sys_socketpair(1, 1, 0, [3, 4]) = 0"), at(43, 1, "tyxinit", "sys_fork() = 6")},
                 state_write(43, "generation 2\nsupervisor 6\n1 3 5 keep\n2 4 20 stay\n")});
}

const std::vector<invariant_case>& cases() {
    // Each row reads: name, lines after the boot, outside facts, whether it is a fault run, and
    // the invariant broken. The lambdas run when record_of calls them, so the table can be walked
    // by several tests and each gets fresh lines. A new invariant needs a row here, or
    // EveryInvariantHasABreakInTheTable fails.
    static const std::vector<invariant_case> table = {
        {"a boot that breaks nothing", [] { return std::vector<std::string>{}; }, nothing, false, nullptr},
        {"a second keep starts while the first runs",
         [] { return spawn(20, 2, "keep", 4, std::string(KEEP_STATE) + "2 4 20 keep\n"); }, nothing, false,
         "no label with more live instances than job files"},
        {"two job files with one label run two instances",
         [] { return spawn(20, 2, "twin", 4, std::string(KEEP_STATE) + "2 4 20 twin\n") ; },
         [](run_record& r) { r.files_per_label["twin"] = 2; }, false, nullptr},
        {"two job files with one label run a third instance",
         [] {
             // The state text grows by one line with each spawn, so the table check stays quiet.
             // With two files for twin, pids 4 and 5 are within the limit and pid 6, the third
             // alive at once, is what breaks it.
             std::string two = std::string(KEEP_STATE) + "2 4 20 twin\n3 5 21 twin\n";
             return join({spawn(20, 2, "twin", 4, std::string(KEEP_STATE) + "2 4 20 twin\n"), spawn(21, 3, "twin", 5, two),
                          spawn(22, 4, "twin", 6, two + "4 6 22 twin\n")});
         },
         [](run_record& r) { r.files_per_label["twin"] = 2; }, false, "no label with more live instances than job files"},
        {"keep starts again after its end",
         [] {
             // Pid 3 is dead and struck off before pid 4 starts, so there is never more than one
             // keep alive, and request 2 is new. This is the permitted twin of the row in which
             // the second keep starts too early.
             return join({{at(20, 3, "sup_job", "-- killed by signal 9")}, job_end(21, 3, 1, 9, "generation 1\nsupervisor 2\n"),
                          spawn(30, 2, "keep", 4, "generation 1\nsupervisor 2\n2 4 30 keep\n")});
         },
         nothing, false, nullptr},
        {"process 1 strikes a reaped job from the state file before telling anyone",
         [] {
             // This is job_end without its MSG_EXITED, so the table still owes keep's line when
             // the file drops it. The check on untold ends stays quiet because the trace stops at
             // tick 31, well inside the 1300 ticks of grace after the end.
             return join({{at(20, 3, "sup_job", "-- killed by signal 9"), at(21, 1, "tyxinit", "sys_wait(-1, [9], 1) = 3")},
                          state_write(21, "generation 1\nsupervisor 2\n"),
                          spawn(30, 2, "keep", 4, "generation 1\nsupervisor 2\n2 4 30 keep\n")});
         },
         nothing, false, "process 1's table is what it writes to /proc/tyxinit"},
        {"keep ended and was never started again",
         [] {
             // Everything process 1 does here is right: it reaps, tells and rewrites. What is
             // missing is a new spawn of keep, so the break shows in the state at the end and not
             // in any single line.
             return join({{at(20, 3, "sup_job", "-- killed by signal 9")}, job_end(21, 3, 1, 9, "generation 1\nsupervisor 2\n")});
         },
         nothing, false, "KeepAlive jobs running at the end"},
        {"keep ended just after the run judged the end",
         [] { return std::vector<std::string>{at(20, 3, "sup_job", "-- killed by signal 9")}; },
         [](run_record& r) { r.end_line = AFTER_BOOT; }, false, nullptr},
        {"keep stopped in safe mode",
         [] {
             // Three deaths take process 1 from generation 1 to 4, which the row treats as safe
             // mode. Keep's end at tick 70 may then go untold and keep may stay down, which comes
             // out as excused and not as a violation.
             return join({process_1_dies(), {at(50, 1, "tyxinit", "-- signal 11: process 1 dies"),
                                             at(50, 1, "tyxinit", "-- reincarnated as generation 3"),
                                             at(60, 1, "tyxinit", "-- signal 11: process 1 dies"),
                                             at(60, 1, "tyxinit", "-- reincarnated as generation 4"),
                                             at(70, 3, "sup_job", "-- killed by signal 9")}});
         },
         [](run_record& r) {
             // Process 1 dies three times in this row, so three crashes are recorded to account
             // for the deaths.
             for (int i = 0; i < 3; i++) r.disruptions.push_back(disruption(disruption_kind::crash_process_1, 1, AFTER_BOOT));
         },
         false, nullptr},
        {"a child that process 1 forked just before it died ends at its gate, and the job starts again",
         [] {
             // The state text may be empty because the cut to three lines drops the write that
             // would show it. The child then reads end of file at its gate, 0 bytes, and exits
             // without an exec. Since it never ran the job, starting stay as pid 7 under the same
             // request 2 is neither a second instance nor a reused number.
             auto forked = spawn(20, 2, "stay", 4, "");
             forked.resize(3);  // the request, the gate and the fork; then process 1 dies
             return join({forked, process_1_dies(), state_write(41, "generation 2\nsupervisor 0\n1 3 5 keep\n"),
                          {at(41, 4, "tyxinit", "sys_read(5, \"\", 4) = 0"), at(41, 4, "tyxinit", "-- exited with status 0"),
                           at(42, 1, "tyxinit", "sys_socketpair(1, 1, 0, [3, 4]) = 0"), at(42, 1, "tyxinit", "sys_fork() = 6")},
                          state_write(42, "generation 2\nsupervisor 6\n1 3 5 keep\n"),
                          spawn(50, 2, "stay", 7, "generation 2\nsupervisor 6\n1 3 5 keep\n2 7 50 stay\n")});
         },
         [](run_record& r) { r.disruptions.push_back(disruption(disruption_kind::crash_process_1, 1, AFTER_BOOT)); },
         false, nullptr},
        {"a job runs though no state-file write followed its spawn, and starts again after a crash",
         [] {
             auto unwritten = spawn(20, 2, "stay", 4, "");
             // The gate is still opened and the job still execs, so pid 4 lives on while no state
             // file mentions it. Generation 2 reads a table without stay, and the spawn of pid 7
             // makes two of them. The last spawn uses request 3 so that no number is reused and
             // the label rule alone breaks.
             unwritten.erase(unwritten.begin() + 6, unwritten.begin() + 9);  // its open, write and close of the state file
             return join({unwritten, process_1_dies(), state_write(41, "generation 2\nsupervisor 0\n1 3 5 keep\n"),
                          {at(42, 1, "tyxinit", "sys_socketpair(1, 1, 0, [3, 4]) = 0"), at(42, 1, "tyxinit", "sys_fork() = 6")},
                          state_write(42, "generation 2\nsupervisor 6\n1 3 5 keep\n"),
                          spawn(50, 3, "stay", 7, "generation 2\nsupervisor 6\n1 3 5 keep\n3 7 50 stay\n")});
         },
         [](run_record& r) { r.disruptions.push_back(disruption(disruption_kind::crash_process_1, 1, AFTER_BOOT)); },
         false, "no label with more live instances than job files"},
        {"a job recorded before process 1 died is started again by the next supervisor",
         [] {
             // The contrast to the row above: stay was written down and generation 2 carries it
             // over correctly, so the table is right all along. The fault lies in the later spawn
             // of pid 7 while pid 4 lives.
             return join({spawn(20, 2, "stay", 4, std::string(KEEP_STATE) + "2 4 20 stay\n"), process_1_dies(),
                          state_write(41, "generation 2\nsupervisor 0\n1 3 5 keep\n2 4 20 stay\n"),
                          {at(42, 1, "tyxinit", "sys_socketpair(1, 1, 0, [3, 4]) = 0"), at(42, 1, "tyxinit", "sys_fork() = 6")},
                          state_write(42, "generation 2\nsupervisor 6\n1 3 5 keep\n2 4 20 stay\n"),
                          spawn(50, 3, "stay", 7, "generation 2\nsupervisor 6\n1 3 5 keep\n2 4 20 stay\n3 7 50 stay\n")});
         },
         [](run_record& r) { r.disruptions.push_back(disruption(disruption_kind::crash_process_1, 1, AFTER_BOOT)); },
         false, "no label with more live instances than job files"},
        {"a new supervisor whose open of the state file a fault failed starts a running job again",
         [] { return supervisor_restarted("sys_open(\"/proc/tyxinit\", 0) = -1 (fault tyxinitd:open=-1@11)", 1); },
         [](run_record& r) { r.disruptions.push_back(disruption(disruption_kind::kill_supervisor, 2, AFTER_BOOT)); },
         false, nullptr},
        {"a new supervisor finds no state file after a fault failed process 1's mount of /proc",
         [] {
             // The open itself fails with -2 and bears no fault mark, so the excuse has to come
             // from the failed mount. That line is added after the boot's although its tick is 1.
             return join({{at(1, 1, "tyxinit", "sys_mount(\"proc\", \"/proc\", \"proc\", 0, 0x0) = -1 (fault tyxinit:mount=-1@2)")},
                          supervisor_restarted("sys_open(\"/proc/tyxinit\", 0) = -2", 1)});
         },
         [](run_record& r) { r.disruptions.push_back(disruption(disruption_kind::kill_supervisor, 2, AFTER_BOOT)); },
         false, nullptr},
        {"a new supervisor that found no state file by itself starts a running job again",
         [] { return supervisor_restarted("sys_open(\"/proc/tyxinit\", 0) = -1", 2); },
         [](run_record& r) { r.disruptions.push_back(disruption(disruption_kind::kill_supervisor, 2, AFTER_BOOT)); },
         false, "no label with more live instances than job files"},
        {"a new supervisor that read the state file starts a running job again",
         [] { return supervisor_restarted("sys_open(\"/proc/tyxinit\", 0) = 4", 2); },
         [](run_record& r) { r.disruptions.push_back(disruption(disruption_kind::kill_supervisor, 2, AFTER_BOOT)); },
         false, "no label with more live instances than job files"},
        {"a reaped end is never told, and the job never starts again",
         [] {
             // The reaping is there but no MSG_EXITED follows. The state file is not written again
             // either, so the table check has nothing to object to, and long_after() takes the end
             // at tick 31 out of its grace.
             return join({stay_runs(), {at(30, 4, "sup_job", "-- killed by signal 9"),
                                        at(31, 1, "tyxinit", "sys_wait(-1, [9], 1) = 4"), long_after()}});
         },
         nothing, false, "every end of a job is told to a supervisor"},
        {"a reaped end is told",
         [] {
             return join({stay_runs(), {at(30, 4, "sup_job", "-- killed by signal 9")},
                          job_end(31, 4, 2, 9, KEEP_STATE), {long_after()}});
         },
         nothing, false, nullptr},
        {"an end just before the run's end is not told yet",
         [] {
             // The idle line comes first here, so the trace ends at tick 5002, one tick after the
             // death. The same untold end that breaks the row two above is still within its grace.
             return join({stay_runs(), {long_after(), at(LONG_AFTER + 1, 4, "sup_job", "-- killed by signal 9"),
                                        at(LONG_AFTER + 2, 1, "tyxinit", "sys_wait(-1, [9], 1) = 4")}});
         },
         nothing, false, nullptr},
        {"a reclaim keeps a dead pid as running and its end is never told",
         [] { return join({stay_runs(), process_1_dies(), reclaim_of_stay("sys_wait(4, [0], 1) = 0"), {long_after()}}); },
         [](run_record& r) { r.disruptions.push_back(disruption(disruption_kind::crash_process_1, 1, AFTER_BOOT)); },
         false, "every end of a job is told to a supervisor"},
        {"a reclaim finds a dead pid gone and tells its end",
         [] {
             // The pid was gone when generation 2 asked for it, so the message carries status 0
             // although signal 9 killed the job. Stay's line leaves the state file only after the
             // message, in the same order as job_end.
             return join({stay_runs(), process_1_dies(), reclaim_of_stay("sys_wait(4, 0x7ff0, 1) = -10"),
                          {at(45, 1, "tyxinit", "sys_write(3, " + shown_as(words(MSG_EXITED, 2, 4, 0)) + ", 16) = 16")},
                          state_write(45, "generation 2\nsupervisor 6\n1 3 5 keep\n"), {long_after()}});
         },
         [](run_record& r) { r.disruptions.push_back(disruption(disruption_kind::crash_process_1, 1, AFTER_BOOT)); },
         false, nullptr},
        {"process 1 dies at a crash point",
         [] {
             // A call cut by a crash shows "= ?" because it never returned. The fault mark on that
             // line is what accounts for the death that follows, so the row adds no disruption.
             return join({{at(40, 1, "tyxinit", "sys_uptime() = ? (fault tyxinit:uptime=crash@9)")}, process_1_dies()});
         },
         [](run_record& r) {
             // This replaces the seeded kind that record_of chose from fault_run, which can tell
             // only two kinds apart. It works because facts is called last.
             r.kind = run_kind::crash;
             r.fault_rules = {"tyxinit:uptime=crash@9"};
         },
         false, nullptr},
        {"the supervisor dies at a crash point and keep is left stopped",
         [] {
             // The crash accounts for the supervisor's death but does not excuse a KeepAlive job
             // left stopped. Process 1 has not reaped supervisor 2 in this trace, so the state
             // text still names it and the table check stays quiet.
             return join({{at(30, 2, "tyxinitd", "sys_poll(0x10, 1, 1000) = ? (fault tyxinitd:poll=crash@2)"),
                           at(30, 2, "tyxinitd", "-- killed by signal 11"), at(40, 3, "sup_job", "-- killed by signal 9")},
                          job_end(41, 3, 1, 9, "generation 1\nsupervisor 2\n")});
         },
         [](run_record& r) {
             r.kind = run_kind::crash;
             r.fault_rules = {"tyxinitd:poll=crash@2"};
         },
         false, "KeepAlive jobs running at the end"},
        {"a request number of a running job is used again",
         [] { return spawn(20, 1, "stay", 4, std::string(KEEP_STATE) + "1 4 20 stay\n"); }, nothing, false,
         "no request number reused while its run lives"},
        {"process 1 dies with no crash sent", process_1_dies, nothing, false,
         "no death of tyxinit or tyxinitd the run did not cause"},
        {"process 1 dies of the crash the run sent", process_1_dies,
         [](run_record& r) { r.disruptions.push_back(disruption(disruption_kind::crash_process_1, 1, AFTER_BOOT)); },
         false, nullptr},
        {"the supervisor gives up its handshake by itself",
         [] {
             // The new supervisor expects a welcome but reads keep's MSG_EXITED, gives up and
             // exits with status 0. A tidy exit counts as a death all the same: no disruption or
             // fault was aimed at pid 5.
             return std::vector<std::string>{
                 at(30, 1, "tyxinit", "sys_socketpair(1, 1, 0, [3, 4]) = 0"), at(30, 1, "tyxinit", "sys_fork() = 5"),
                 at(31, 5, "tyxinitd", "sys_exec(\"/bin/tyxinitd\", [\"tyxinitd\"], null) = 0 (native)"),
                 at(31, 5, "tyxinitd", "sys_read(3, " + shown_as(words(MSG_EXITED, 1, 3, 9)) + ", 16) = 16"),
                 at(31, 5, "tyxinitd", "sys_write(1, \"tyxinitd: pid 1 did not answer\\n\", 31) = 31"),
                 at(31, 5, "tyxinitd", "-- exited with status 0")};
         },
         nothing, false, "no death of tyxinit or tyxinitd the run did not cause"},
        {"the supervisor ends after the run stopped the machine",
         [] { return std::vector<std::string>{at(30, 2, "tyxinitd", "-- killed by signal 9")}; },
         [](run_record& r) { r.end_line = AFTER_BOOT; }, false, nullptr},
        {"a supervisor that gives up before process 1's fork line names it",
         [] {
             // A child can run before its parent's fork line reaches the trace. Here pid 5 has
             // come and gone by then, so its death must be noticed from its own lines and not from
             // a list of forks seen so far.
             return std::vector<std::string>{
                 at(30, 1, "tyxinit", "sys_socketpair(1, 1, 0, [3, 4]) = 0"),
                 at(31, 5, "tyxinitd", "sys_exec(\"/bin/tyxinitd\", [\"tyxinitd\"], null) = 0 (native)"),
                 at(31, 5, "tyxinitd", "sys_read(3, " + shown_as(words(MSG_EXITED, 1, 3, 9)) + ", 16) = 16"),
                 at(31, 5, "tyxinitd", "sys_write(1, \"tyxinitd: pid 1 did not answer\\n\", 31) = 31"),
                 at(31, 5, "tyxinitd", "-- exited with status 0"), at(31, 1, "tyxinit", "sys_fork() = 5")};
         },
         nothing, false, "no death of tyxinit or tyxinitd the run did not cause"},
        {"a job that ends before process 1's fork line names it is started again",
         [] {
             auto forked = spawn(20, 2, "stay", 4, std::string(KEEP_STATE) + "2 4 20 stay\n");
             // Inserted at index 1, the exit stands before the gate and the fork lines that
             // introduce pid 4, still under the program name tyxinit. If the fork then counted pid
             // 4 as alive, the spawn of pid 5 would look like a second stay.
             forked.insert(forked.begin() + 1, at(20, 4, "tyxinit", "-- exited with status 0"));
             return join({forked, job_end(21, 4, 2, 0, KEEP_STATE),
                          spawn(30, 3, "stay", 5, std::string(KEEP_STATE) + "3 5 30 stay\n")});
         },
         nothing, false, nullptr},
        {"the supervisor ends when the run kills it",
         [] { return std::vector<std::string>{at(30, 2, "tyxinitd", "-- killed by signal 9")}; },
         [](run_record& r) { r.disruptions.push_back(disruption(disruption_kind::kill_supervisor, 2, AFTER_BOOT)); },
         false, nullptr},
        {"process 1 replaces a supervisor that was neither frozen nor killed", supervisor_replaced, nothing, false,
         "no death of tyxinit or tyxinitd the run did not cause"},
        {"process 1 replaces a frozen supervisor",
         [] { return join({{at(100, 2, "tyxinitd", "-- frozen")}, supervisor_replaced()}); }, nothing, false, nullptr},
        {"process 1 replaces a supervisor whose pings came while it waited for an answer or slept",
         [] {
             // A healthy supervisor answers a ping wherever it reads one.
             return join({{at(200, 2, "tyxinitd", "sys_sleep(160) = 0"),
                           at(400, 2, "tyxinitd", "sys_read(3, " + shown_as(words(MSG_PING, 1, 1)) + ", 16) = 16")},
                          supervisor_replaced()});
         },
         nothing, false, "no death of tyxinit or tyxinitd the run did not cause"},
        {"a supervisor outlives process 1's old incarnation",
         [] { return join({process_1_dies(), {at(41, 2, "tyxinitd", "-- exited with status 0")}}); },
         [](run_record& r) { r.disruptions.push_back(disruption(disruption_kind::crash_process_1, 1, AFTER_BOOT)); },
         false, nullptr},
        {"the state file misses the job just started",
         [] { return spawn(20, 2, "stay", 4, KEEP_STATE); }, nothing, false,
         "process 1's table is what it writes to /proc/tyxinit"},
        {"the state file shows a start time the trace does not",
         [] { return spawn(20, 2, "stay", 4, std::string(KEEP_STATE) + "2 4 21 stay\n"); }, nothing, false,
         "process 1's table is what it writes to /proc/tyxinit"},
        {"a job line beyond what the trace shows is missing",
         [] {
             // Long labels: the third job line lies past the 64 bytes shown, so
             // only the count tells the write from the table.
             std::string two = std::string(KEEP_STATE) + "2 4 20 a-rather-long-label\n";
             // The header, keep's line and the second job's line come to exactly 64 bytes (37 +
             // 27), so nothing of the third line is shown. Its label lacks the last letter, which
             // makes the write 89 bytes where the right text has 90.
             return join({spawn(20, 2, "a-rather-long-label", 4, two),
                          spawn(30, 3, "another-long-label", 5, two + "3 5 30 another-long-labe\n")});
         },
         nothing, false, "process 1's table is what it writes to /proc/tyxinit"},
        {"a reincarnation reclaims the table and writes it under generation 2",
         [] {
             // Generation 2 writes twice: first the reclaimed table with supervisor 0, then the
             // same table once supervisor 6 is forked. Keep retains its request number, pid and
             // start time through both.
             return join({process_1_dies(), state_write(41, "generation 2\nsupervisor 0\n1 3 5 keep\n"),
                          {at(42, 1, "tyxinit", "sys_socketpair(1, 1, 0, [3, 4]) = 0"), at(42, 1, "tyxinit", "sys_fork() = 6")},
                          state_write(42, "generation 2\nsupervisor 6\n1 3 5 keep\n")});
         },
         [](run_record& r) { r.disruptions.push_back(disruption(disruption_kind::crash_process_1, 1, AFTER_BOOT)); },
         false, nullptr},
        {"the supervisor's death is not written as supervisor 0",
         [] {
             // Process 1 has reaped supervisor 2, so the header should read "supervisor 0" from
             // then on, yet the text written is still KEEP_STATE. The kill is recorded as a
             // disruption to keep the death itself from counting.
             return join({{at(30, 2, "tyxinitd", "-- killed by signal 9"), at(31, 1, "tyxinit", "sys_wait(-1, [9], 1) = 2")},
                          state_write(31, KEEP_STATE)});
         },
         [](run_record& r) { r.disruptions.push_back(disruption(disruption_kind::kill_supervisor, 2, AFTER_BOOT)); },
         false, "process 1's table is what it writes to /proc/tyxinit"},
        {"process 1 starts a job from half a request",
         [] { return spawn(20, 2, "once", 4, std::string(KEEP_STATE) + "2 4 20 once\n", 842); }, nothing, false,
         "process 1 starts a job only on a whole spawn request"},
        {"a process of the machine outlives it", [] { return std::vector<std::string>{}; },
         [](run_record& r) { r.leftovers.push_back("host pid 4242 (sup_job)"); }, false, "no process left over"},
        {"tyxemu ends on its time-out instead", [] { return std::vector<std::string>{}; },
         [](run_record& r) { r.exit_status = 124; }, false, "tyxemu ends as asked"},
        {"tyxemu does not end", [] { return std::vector<std::string>{}; },
         [](run_record& r) { r.exit_status.reset(); }, false, "tyxemu ends as asked"},
        {"a failed call leaves a KeepAlive job stopped", [] {
             // The same lines as the seeded row above. Being a fault run is no excuse in itself:
             // without a named reason, a KeepAlive job that stays down is a violation.
             return join({{at(20, 3, "sup_job", "-- killed by signal 9")}, job_end(21, 3, 1, 9, "generation 1\nsupervisor 2\n")});
         },
         nothing, true, "KeepAlive jobs running at the end"},
        {"a fault run's KeepAlive job ends after it was judged, when the supervisor is killed",
         [] {
             return std::vector<std::string>{at(20, 2, "tyxinitd", "-- killed by signal 9"),
                                             at(20, 3, "sup_job", "-- killed by signal 9")};
         },
         [](run_record& r) {
             // Keep is judged at the end of the boot, where pid 3 still runs, so its death at tick
             // 20 no longer matters. The supervisor's own death still needs the disruption on the
             // next line.
             r.keep_alive_line = AFTER_BOOT;
             r.disruptions.push_back(disruption(disruption_kind::kill_supervisor, 2, AFTER_BOOT));
         },
         true, nullptr},
        {"a fault in the loading of the job directory leaves keep unknown to the supervisor",
         [] {
             // Supervisor 5 reads the job directory, fails at getdents and reports 0 jobs, so it
             // cannot know that keep should run. The fault mark in the trace, with the rule named
             // in the facts, turns keep's absence into an excused break.
             return std::vector<std::string>{
                 at(30, 1, "tyxinit", "sys_socketpair(1, 1, 0, [3, 4]) = 0"), at(30, 1, "tyxinit", "sys_fork() = 5"),
                 at(31, 5, "tyxinitd", "sys_exec(\"/bin/tyxinitd\", [\"tyxinitd\"], null) = 0 (native)"),
                 at(31, 5, "tyxinitd", "sys_getdents(4, 0x10, 4096) = -5 (fault tyxinitd:getdents=-5@2)"),
                 at(31, 5, "tyxinitd", "sys_write(1, \"tyxinitd: 0 job(s) loaded, generation 1\\n\", 40) = 40"),
                 at(40, 2, "tyxinitd", "-- killed by signal 9"), at(40, 3, "sup_job", "-- killed by signal 9")};
         },
         [](run_record& r) {
             r.fault_rules = {"tyxinitd:getdents=-5@2"};
             r.disruptions.push_back(disruption(disruption_kind::kill_supervisor, 2, AFTER_BOOT));
         },
         true, nullptr},
        {"a state-file write that a fault cut short shows the count it was cut to",
         [] {
             // The cut reduces the size asked for as well as the count returned, to 16: the 13
             // bytes of the first header line and "sup". That is a true beginning of the expected
             // text, so the cut write passes.
             return std::vector<std::string>{
                 at(20, 1, "tyxinit", "sys_open(\"/proc/tyxinit\", 1) = 4"),
                 at(20, 1, "tyxinit", "sys_write(4, \"generation 1\\nsup\", 16) = 16 (fault tyxinit:write=short:16@9)"),
                 at(20, 1, "tyxinit", "sys_close(4) = 0")};
         },
         nothing, true, nullptr},
        {"a state-file write cut short by a fault, from a wrong text",
         [] {
             // As long as the write above and cut by the same rule, but it begins with generation
             // 2 while process 1 is in its first. Being cut short excuses the missing tail and not
             // a wrong beginning.
             return std::vector<std::string>{
                 at(20, 1, "tyxinit", "sys_open(\"/proc/tyxinit\", 1) = 4"),
                 at(20, 1, "tyxinit", "sys_write(4, \"generation 2\\nsup\", 16) = 16 (fault tyxinit:write=short:16@9)"),
                 at(20, 1, "tyxinit", "sys_close(4) = 0")};
         },
         nothing, true, "process 1's table is what it writes to /proc/tyxinit"},
        {"process 1 dies in a fault run", process_1_dies, nothing, true, "process 1 stays up"},
        {"the machine spins over its idle stretch", [] { return std::vector<std::string>{}; },
         [](run_record& r) { r.idle_cpu_share = 0.9; }, true, "the machine does not spin"},
        {"the machine idles", [] { return std::vector<std::string>{}; },
         [](run_record& r) { r.idle_cpu_share = 0.02; }, true, nullptr},
        {"a failed socket pair goes unsaid",
         [] { return std::vector<std::string>{at(30, 1, "tyxinit", "sys_socketpair(1, 1, 0, 0x7ff0) = -1 (fault tyxinit:socketpair=-1@2)")}; },
         [](run_record& r) { r.fault_rules = {"tyxinit:socketpair=-1@2"}; }, true, "the console says what failed"},
        {"a failed socket pair is said",
         [] {
             // record_of leaves the console text empty, so the message has to be found in the
             // trace, as process 1's own write to descriptor 1 after the failed call.
             return std::vector<std::string>{
                 at(30, 1, "tyxinit", "sys_socketpair(1, 1, 0, 0x7ff0) = -1 (fault tyxinit:socketpair=-1@2)"),
                 at(30, 1, "tyxinit", "sys_write(1, \"tyxinit: socketpair failed\\n\", 27) = 27")};
         },
         [](run_record& r) { r.fault_rules = {"tyxinit:socketpair=-1@2"}; }, true, nullptr},
    };
    return table;
}

// Fills in a run in which nothing went wrong, so that a row needs to state just what differs from
// it.
run_record record_of(const invariant_case& c) {
    run_record r;
    r.trace.add_text(boot());
    r.trace.add_text(c.more());
    r.keep_alive_labels = {"keep"};
    r.exit_status = 0;
    r.kind = c.fault_run ? run_kind::fault : run_kind::seeded;
    // Must stay after the defaults: some rows replace the kind or clear the exit status, and a
    // default set later would undo that.
    c.facts(r);
    return r;
}

std::string shown(const std::vector<violation>& found, const run_record& r) {
    std::string out;
    for (const auto& v : found) {
        out += v.invariant + ": " + v.what + "\n";
        // A line number past the end of the trace is printed as "?" so that a failing check with a
        // bad number, NO_LINE for one, still gives a readable message.
        for (auto line : v.lines) out += "  " + (line < r.trace.size() ? r.trace.line(line) : "?") + "\n";
    }
    return out;
}

TEST(Invariants, EachBreakIsFoundAndNothingElse) {
    for (const auto& c : cases()) {
        SCOPED_TRACE(c.name);
        run_record r = record_of(c);
        // Excused breaks are left aside here; a row with nullptr may still produce some, as the
        // safe mode and failed open rows do.
        auto found = check_run(r).violations;
        if (c.broken == nullptr) {
            EXPECT_TRUE(found.empty()) << shown(found, r);
            continue;
        }
        // Requiring exactly one catches a check that fires beside the intended one, and guards the
        // found[0] below. A failed ASSERT leaves the whole test, so later rows are not tried in
        // that run; the scoped trace names the row where it stopped.
        ASSERT_EQ(found.size(), 1u) << shown(found, r);
        EXPECT_EQ(found[0].invariant, c.broken) << shown(found, r);
    }
}

// Guards the table from the other side: an invariant that no row breaks could be a check that
// never fires, and the test above would not notice.
TEST(Invariants, EveryInvariantHasABreakInTheTable) {
    std::set<std::string> broken;
    for (const auto& c : cases()) {
        if (c.broken != nullptr) broken.insert(c.broken);
    }
    for (const auto& inv : invariants()) EXPECT_TRUE(broken.count(inv.name)) << inv.name;
}

TEST(Invariants, AViolationNamesTheTraceLinesThatShowIt) {
    for (const auto& c : cases()) {
        if (c.broken == nullptr || std::string(c.name) != "a second keep starts while the first runs") continue;
        run_record r = record_of(c);
        auto found = check_run(r).violations;
        ASSERT_EQ(found.size(), 1u);
        // A report on two live instances has to point at both forks, the earlier first: keep's
        // from the boot at tick 5 and the second at tick 20. The sizes are asserted before the
        // entries are read.
        ASSERT_EQ(found[0].lines.size(), 2u);
        EXPECT_EQ(r.trace.line(found[0].lines[0]), "5 1 tyxinit sys_fork() = 3");
        EXPECT_EQ(r.trace.line(found[0].lines[1]), "20 1 tyxinit sys_fork() = 4");
    }
}

TEST(Invariants, AnAllowedBreakNamesItsExcuse) {
    for (const auto& c : cases()) {
        if (std::string(c.name) != "a new supervisor whose open of the state file a fault failed starts a running job again")
            continue;
        // The new supervisor asks again under request 1 while pid 3 still holds it, so this row
        // trips two checks. Both must give the same excuse, and violations must stay empty.
        verdict v = check_run(record_of(c));
        EXPECT_TRUE(v.violations.empty());
        ASSERT_FALSE(v.excused.empty());  // its label's second instance, and its request number too
        for (const auto& e : v.excused) EXPECT_EQ(e.excuse, EXCUSE_NO_STATE_FILE) << e.invariant;
        return;
    }
    // Reached when no row has the name looked for, so renaming the row fails the test instead of
    // making it pass without a check.
    FAIL() << "the row is gone";
}

// ---- crash points ----

// Process 1 forks stay's child (pid 4), which reads its gate: the read
// returns after process 1's next read, but was made before it.
std::vector<std::string> gate_read_returns_late() {
    auto lines = boot();
    auto forked = spawn(20, 2, "stay", 4, "");
    // Keeps the request, the gate and the fork, since the lines after them are given by hand in
    // another order: the child closes its copy of 5, process 1 writes the pid, polls and reads a
    // pong, and the child's read of 6 is shown last.
    forked.resize(3);
    lines.insert(lines.end(), forked.begin(), forked.end());
    for (auto& l : std::vector<std::string>{
             at(20, 4, "tyxinit", "sys_close(5) = 0"), at(20, 1, "tyxinit", "sys_write(5, \"\\x04\\x00\\x00\\x00\", 4) = 4"),
             at(20, 1, "tyxinit", "sys_poll(0x10, 1, 200) = 1"),
             at(21, 1, "tyxinit", "sys_read(3, " + shown_as(words(tyxos::MSG_PONG, 1)) + ", 1684) = 16"),
             at(21, 4, "tyxinit", "sys_read(6, \"\\x04\\x00\\x00\\x00\", 4) = 4")})
        lines.push_back(l);
    return lines;
}

TEST(CrashPoints, AUseIsNumberedAsItWasMadeAndGateReadsAreTyxinits) {
    history h;
    h.add_text(gate_read_returns_late());
    std::vector<std::pair<std::size_t, int>> reads;  // line, N
    for (const auto& use : uses_in(h, {"tyxinit", "tyxinitd"})) {
        if (use.program == "tyxinit" && use.call == "read") reads.emplace_back(use.line, use.use);
    }
    // The supervisor's reads carry the program name tyxinitd and are left out. Keep's gate read
    // does not appear either, because spawn() gives no line for it.
    ASSERT_EQ(reads.size(), 4u);  // keep's and stay's spawn requests, process 1's next read, the gate's
    EXPECT_EQ(reads[0].second, 1);
    EXPECT_EQ(reads[1].second, 2);
    // Uses come in the order of their lines but are numbered by when the call was made. The
    // child's previous line, its close, stands before process 1's poll, so its read was already
    // waiting when process 1 made its own: the gate's read is number 3 and the pong's 4. Numbering
    // by line would aim a rule at the wrong process.
    EXPECT_EQ(reads[2].second, 4) << "process 1's read was made after the gate's";
    EXPECT_EQ(reads[3].second, 3);
    EXPECT_NE(describe_use(h, reads[3].first).find("the child of stay (pid 4) before its exec"), std::string::npos)
        << describe_use(h, reads[2].first);
}

TEST(CrashPoints, RepeatedIdlePassesGiveOnePointEachAndAnExitNoCrashAfter) {
    auto lines = boot();
    // Four passes alike make polls number 1 to 4. From the second on, each poll comes after the
    // wait of the pass before, so uses 3 and 4 add no point of their own and a long idle stretch
    // does not multiply the crash runs.
    for (long tick : {100, 300, 500, 700}) {
        lines.push_back(at(tick, 1, "tyxinit", "sys_poll(0x10, 1, 200) = 0"));
        lines.push_back(at(tick, 1, "tyxinit", "sys_uptime() = " + std::to_string(tick)));
        lines.push_back(at(tick, 1, "tyxinit", "sys_wait(-1, 0x10, 1) = 0"));
    }
    // An exit never returns, so there is no moment after it at which to crash, and a crash before
    // it is the one point it can give.
    lines.push_back(at(800, 4, "tyxinit", "sys_exit() = ?"));
    history h;
    h.add_text(lines);
    std::set<std::string> polls, exits;
    for (const auto& point : crash_points_of(h)) {
        if (point.rule.rfind("tyxinit:poll=", 0) == 0) polls.insert(point.rule);
        if (point.rule.rfind("tyxinit:exit=", 0) == 0) exits.insert(point.rule);
    }
    // The first poll follows the "ready" write; the later ones follow a wait, all alike.
    EXPECT_EQ(polls, (std::set<std::string>{"tyxinit:poll=crash@1", "tyxinit:poll=crash-after@1", "tyxinit:poll=crash@2",
                                            "tyxinit:poll=crash-after@2"}));
    EXPECT_EQ(exits, (std::set<std::string>{"tyxinit:exit=crash@1"}));
}

TEST(CrashPoints, ASecondPointIsCountedToStrikeInTheNextIncarnation) {
    auto lines = boot();
    // The first rule strikes here, at the first poll. What follows is the second incarnation up to
    // its ready message and the new supervisor's adoption of the table, the stretch from which
    // second points are taken.
    lines.push_back(at(40, 1, "tyxinit", "sys_poll(0x10, 1, 200) = ? (fault tyxinit:poll=crash@1)"));
    for (auto& l : process_1_dies()) lines.push_back(l);
    for (auto& l : std::vector<std::string>{
             at(41, 1, "tyxinit", "sys_open(\"/proc/tyxinit\", 0) = 3"),
             at(41, 1, "tyxinit", "sys_read(3, " + shown_as(KEEP_STATE) + ", 3391) = 37"), at(41, 1, "tyxinit", "sys_close(3) = 0"),
             at(41, 1, "tyxinit", "sys_wait(3, 0x10, 1) = 0"), at(42, 1, "tyxinit", "sys_socketpair(1, 1, 0, [3, 4]) = 0"),
             at(42, 1, "tyxinit", "sys_fork() = 6")})
        lines.push_back(l);
    for (auto& l : state_write(42, "generation 2\nsupervisor 6\n1 3 5 keep\n")) lines.push_back(l);
    lines.push_back(at(42, 1, "tyxinit", "sys_write(1, \"tyxinit: ready (pid 1)\\n\", 23) = 23"));
    lines.push_back(at(43, 6, "tyxinitd", "sys_exec(\"/bin/tyxinitd\", [\"tyxinitd\"], null) = 0 (native)"));
    lines.push_back(at(43, 6, "tyxinitd", "sys_open(\"/proc/tyxinit\", 0) = 4"));
    lines.push_back(at(43, 6, "tyxinitd", "sys_read(4, " + shown_as(KEEP_STATE) + ", 3395) = 37"));
    lines.push_back(at(60, 1, "tyxinit", "sys_poll(0x10, 1, 200) = 0"));  // after "ready": never a second point
    history h;
    h.add_text(lines);
    auto seconds = second_points_after(h, "tyxinit:poll=crash@1", 100);
    ASSERT_FALSE(seconds.empty());
    std::set<std::string> rules;
    // Drops the action between "=" and "@", so that tyxinit:fork=crash@3 and
    // tyxinit:fork=crash-after@3 both become tyxinit:fork@3 and the checks below need not care
    // which of them was offered.
    for (const auto& s : seconds) rules.insert(s.rule.substr(0, s.rule.find('=')) + s.rule.substr(s.rule.find('@')));
    // Uses before the death count: the boot's supervisor and keep's gate
    // made two socket pairs and two forks, the boot's supervisor one read.
    EXPECT_TRUE(rules.count("tyxinit:socketpair@3"));
    EXPECT_TRUE(rules.count("tyxinit:fork@3"));
    // The boot's supervisor made read 1 when it took its welcome, so the next supervisor's read of
    // the state file is number 2, although it is the first of that process.
    EXPECT_TRUE(rules.count("tyxinitd:read@2")) << "the new supervisor's adoption read";
    for (const auto& s : seconds) EXPECT_EQ(s.rule.find("tyxinit:poll"), std::string::npos) << s.rule;
    EXPECT_TRUE(second_points_after(h, "tyxinit:poll=crash@9", 100).empty()) << "a rule that never struck has no pairs";
}

// ---- what a failed call must bring to the console ----

struct message_case {
    // The lines before the failed call are part of the case, since the message depends on them and
    // not on the call alone.
    const char* name;
    std::vector<std::string> lines;  // the failed call last
    const char* expected;            // nullptr: no message
};

TEST(MessageForFailure, FollowsEachProgramsOwnMessages) {
    const std::string hello = shown_as(words(MSG_HELLO, 1)), welcome = shown_as(words(MSG_WELCOME, 1, 1));
    // Neighbouring rows fail the same call at different moments. A supervisor's fork brings a
    // message before the ready line and none after it; a fork with no socket pair before it is a
    // job's. A failed read after the hello means no answer, after the welcome nothing, and one
    // with room for 1684 bytes is the event loop's.
    const message_case table[] = {
        {"socket pair", {at(2, 1, "tyxinit", "sys_socketpair(1, 1, 0, 0x10) = -1")}, "tyxinit: socketpair failed\n"},
        {"the supervisor's fork at boot",
         {at(2, 1, "tyxinit", "sys_socketpair(1, 1, 0, [3, 4]) = 0"), at(2, 1, "tyxinit", "sys_fork() = -1")},
         "tyxinit: no supervisor; falling back to a shell\n"},
        {"the supervisor's fork after boot",
         {at(2, 1, "tyxinit", "sys_write(1, \"tyxinit: ready (pid 1)\\n\", 23) = 23"),
          at(9, 1, "tyxinit", "sys_socketpair(1, 1, 0, [3, 4]) = 0"), at(9, 1, "tyxinit", "sys_fork() = -1")},
         nullptr},
        {"a job's fork", {at(9, 1, "tyxinit", "sys_fork() = -1")}, nullptr},
        {"the supervisor's exec", {at(2, 2, "tyxinit", "sys_exec(\"/bin/tyxinitd\", [\"tyxinitd\"], null) = -1")},
         "tyxinit: cannot exec /bin/tyxinitd\n"},
        {"a job's exec", {at(5, 3, "tyxinit", "sys_exec(\"/bin/sup_job\", [\"sup_job\"], null) = -1")},
         "tyxinit: cannot exec /bin/sup_job\n"},
        {"a shell's exec", {at(5, 3, "tyxinit", "sys_exec(\"/bin/sh\", [\"sh\"], null) = -1")}, nullptr},
        {"the hello", {at(3, 2, "tyxinitd", "sys_write(3, " + hello + ", 16) = 8")}, "tyxinitd: no channel to pid 1\n"},
        {"the handshake's read", {at(3, 2, "tyxinitd", "sys_write(3, " + hello + ", 16) = 16"),
                                  at(3, 2, "tyxinitd", "sys_read(3, " + welcome + ", 16) = -1")},
         "tyxinitd: pid 1 did not answer\n"},
        {"a read while a spawn is answered",
         {at(3, 2, "tyxinitd", "sys_read(3, " + welcome + ", 16) = 16"),
          at(5, 2, "tyxinitd", "sys_read(3, " + welcome + ", 16) = -1")},
         nullptr},
        {"the event loop's read", {at(9, 2, "tyxinitd", "sys_read(3, \"\", 1684) = -1")}, "tyxinitd: channel closed\n"},
        {"the job directory", {at(3, 2, "tyxinitd", "sys_open(\"/etc/tyxinit\", 0) = -1")}, "tyxinit: no /etc/tyxinit\n"},
        {"a job file", {at(3, 2, "tyxinitd", "sys_open(\"/etc/tyxinit/a.job\", 0) = -1")}, nullptr},
        {"a poll", {at(9, 2, "tyxinitd", "sys_poll(0x10, 1, 1000) = -1")}, nullptr},
    };
    for (const auto& c : table) {
        SCOPED_TRACE(c.name);
        history h;
        h.add_text(c.lines);
        auto expected = message_for_failure(h, h.size() - 1);
        if (c.expected == nullptr) {
            // The text is read only when the expectation fails, which is when expected holds a
            // value, so the empty optional of a passing row is not dereferenced.
            EXPECT_FALSE(expected) << expected->text;
            continue;
        }
        ASSERT_TRUE(expected);
        EXPECT_EQ(expected->text, c.expected);
        // The message must come from the process whose call failed. The pid matters because a
        // forked child still runs as tyxinit before its exec, as in the rows where pid 2 or 3
        // fails to exec.
        EXPECT_EQ(expected->pid, h.entry(h.size() - 1).pid);
    }
}

// ---- seeded plans ----

TEST(Plans, ASeedGivesItsPlanAgainAndSeedsDiffer) {
    std::set<std::string> seen;
    for (uint64_t seed = 1; seed <= 50; seed++) {
        // Plans are compared by their description, so two calls with one seed must agree in all
        // that describe() shows. A failing run can be repeated from its seed only while this
        // holds.
        EXPECT_EQ(describe(plan_for_seed(seed)), describe(plan_for_seed(seed)));
        seen.insert(describe(plan_for_seed(seed)));
    }
    // At least 46 of the 50 plans must differ. A few may coincide by chance, so asking for all 50
    // would be too strict.
    EXPECT_GT(seen.size(), 45u) << "plans hardly depend on their seed";
}

TEST(Plans, ActionsComeInTimeOrderAndEachFreezeIsThawedAfter) {
    std::set<disruption_kind> kinds;
    for (uint64_t seed = 1; seed <= 200; seed++) {
        plan p = plan_for_seed(seed);
        ASSERT_FALSE(p.actions.empty());
        for (std::size_t i = 0; i < p.actions.size(); i++) {
            const auto& a = p.actions[i];
            kinds.insert(a.kind);
            if (i > 0) {
                // Equal times are allowed: two actions may fall on the same tick, but none may
                // come before the one listed ahead of it.
                EXPECT_LE(p.actions[i - 1].at_ticks, a.at_ticks) << describe(p);
            }
            if (a.kind != disruption_kind::freeze_supervisor) continue;
            int thaws = 0;
            for (std::size_t j = i + 1; j < p.actions.size(); j++) {
                // Counts only thaws later in the list that carry the same freeze number, so a thaw
                // that belongs to another freeze, or comes too early, does not help. None would
                // leave the supervisor frozen, and a second would be a stray action.
                thaws += p.actions[j].kind == disruption_kind::thaw_supervisor && p.actions[j].freeze == a.freeze;
            }
            EXPECT_EQ(thaws, 1) << describe(p);
        }
    }
    // The kinds are gathered over all 200 seeds, since one plan need not hold them all. The 5 is
    // the number of values in disruption_kind and has to grow with it.
    EXPECT_EQ(kinds.size(), 5u) << "every kind of disruption is planned";
}

}  // namespace
