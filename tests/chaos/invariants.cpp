/*
 * Checks the record of one chaos run against a table of rules and returns the breaches, each with
 * the trace lines that show it. check_run picks the rules whose mask covers the run's kind, runs
 * them, and files each result as a violation or, when the check gave it an excuse, as excused. The
 * checks read the run record without changing it and share no state, so their order matters only
 * for the order of the results. Most rules query the trace's jobs, supervisors and reincarnations,
 * while the state file rule replays process 1's calls in trace order. Fault rules are first tied
 * to the line they struck, and that line then decides what the programs must have said.
 */
#include "invariants.h"

#include <algorithm>
#include <map>

namespace chaos {

namespace {

using tyxemu_test::trace_line;

// Size of the rebuilt table. A job forked while no slot is free is left out of it, so this has to
// agree with the table of process 1 or the texts compared will differ.
constexpr std::size_t TABLE_SLOTS = 32;
// The second argument of sys_open that marks an open of the state file for writing; any other
// value leaves the followed descriptor alone.
constexpr int OPEN_WRITE_ONLY = 1;
constexpr const char* BOOT_READY = "tyxinit: ready (pid 1)\n";
// A failed exec of one of these calls for no message, unlike that of any other program process 1's
// side tries to start.
const std::vector<std::string> SHELLS = {"/bin/zsh", "/bin/sh"};

// One past the last line to judge. The clamp to the trace's size keeps end - 1 a valid index
// whenever the result is not 0; callers that read that line must check for 0 first.
std::size_t end_of(const run_record& run) {
    return run.end_line == NO_LINE ? run.trace.size() : std::min(run.end_line, run.trace.size());
}

// A text with its newlines shown as the trace shows them.
std::string one_line(const std::string& text) {
    std::string out;
    // A newline becomes a backslash and an n, so a state text of several lines fits in one
    // message. The result is for display: its length is not that of the text.
    for (char c : text) out += c == '\n' ? std::string("\\n") : std::string(1, c);
    return out;
}

// Null for a line that records an event and not a call. The pointer leads into the history, so it
// must not outlive it.
const trace_line* call_at(const history& h, std::size_t n) {
    const auto& e = h.entry(n);
    return e.event.empty() ? &e : nullptr;
}

// ---- instances of a label; request numbers ----

// At each start of a program, the instances of the same key still
// alive must stay below what is allowed. An instance is a job whose
// program ran: a child that ended at its gate never was one.
template <typename Key, typename Allowed>
std::vector<violation> too_many_alive(const run_record& run, const char* name, Key key, Allowed allowed) {
    // Compares every pair of jobs by exec line and not by position, so it does not depend on the
    // order of the job list.
    std::vector<violation> out;
    const auto& jobs = run.trace.jobs();
    for (std::size_t later = 0; later < jobs.size(); later++) {
        if (!jobs[later].ran()) continue;
        std::vector<std::size_t> alive;
        for (std::size_t earlier = 0; earlier < jobs.size(); earlier++) {
            if (earlier == later || key(jobs[earlier]) != key(jobs[later])) continue;
            // Alive is asked at the later job's exec, not at its fork or request: an instance that
            // ends while the new one still waits at its gate does no harm.
            if (jobs[earlier].exec_line < jobs[later].exec_line && jobs[earlier].alive_at(jobs[later].exec_line))
                alive.push_back(earlier);
        }
        // The new job is not counted among the alive ones. With 2 allowed, one other alive passes
        // (1 < 2) and two others are a breach, as the new job would be the third.
        if (static_cast<int>(alive.size()) < allowed(jobs[later])) continue;
        std::string what = "job " + jobs[later].label + " (request " + std::to_string(jobs[later].request_number) +
                           ", pid " + std::to_string(jobs[later].pid) + ") started while";
        std::vector<std::size_t> lines;
        for (std::size_t e : alive) {
            what += " pid " + std::to_string(jobs[e].pid) + " (request " + std::to_string(jobs[e].request_number) + ")";
            lines.push_back(jobs[e].fork_line);
        }
        lines.push_back(jobs[later].fork_line);
        violation v{name, what + " still ran", lines, ""};
        // A supervisor that found no state file to read cannot know what runs.
        const supervisor_run* asked = run.trace.supervisor_at(jobs[later].request_line);
        // The supervisor that matters is the one at the request line, since it decided on the
        // start; by the exec another may have taken over.
        if (asked != nullptr && asked->state_file_unreadable) v.excuse = EXCUSE_NO_STATE_FILE;
        out.push_back(v);
    }
    return out;
}

// As many instances of a label may run as job files carry it.
std::vector<violation> instances_per_label(const run_record& run) {
    return too_many_alive(run, "no label with more live instances than job files", [](const job_run& j) { return j.label; },
                          [&](const job_run& j) {
                              // A label found in no job file is allowed one instance, not none.
                              auto files = run.files_per_label.find(j.label);
                              return files == run.files_per_label.end() ? 1 : files->second;
                          });
}

std::vector<violation> request_numbers_not_reused(const run_record& run) {
    return too_many_alive(run, "no request number reused while its run lives",
                          [](const job_run& j) { return j.request_number; }, [](const job_run&) { return 1; });
}

// ---- KeepAlive jobs at the end ----

// Why a KeepAlive job may be stopped where it is judged, or nothing.
const char* keep_alive_excuse(const run_record& run, std::size_t judged) {
    // The order counts: safe mode excuses a run of any kind, while the reasons below it hold for
    // fault runs alone. An empty text means no excuse, which check_run takes as a real violation.
    const history& h = run.trace;
    if (h.safe_mode_before(judged)) return EXCUSE_SAFE_MODE;
    if (run.kind != run_kind::fault) return "";
    // 0 stands for no supervisor alive at the judged line. If several are, the last in the list is
    // taken.
    int supervisor = 0;
    for (const auto& s : h.supervisors()) {
        if (s.alive_at(judged)) supervisor = s.pid;
    }
    if (supervisor == 0) return EXCUSE_NO_SUPERVISOR;
    for (const auto& s : h.supervisors()) {
        if (s.pid != supervisor) continue;
        for (const auto& rule : run.fault_rules) {
            auto struck = struck_line(h, rule);
            if (struck && h.entry(*struck).pid == s.pid && h.caller(*struck) == "tyxinitd" && *struck < s.loaded_line)
                return EXCUSE_JOBS_UNLOADED;
        }
    }
    return "";
}

std::vector<violation> keep_alive_running_at_end(const run_record& run) {
    std::vector<violation> out;
    // A run may name its own line for this judgement; without one the jobs are judged at the run's
    // end. Either way the line is clamped to the trace.
    std::size_t end = run.keep_alive_line == NO_LINE ? end_of(run) : std::min(run.keep_alive_line, run.trace.size());
    for (const auto& label : run.keep_alive_labels) {
        bool running = false;
        // Stays NO_LINE for a label with no run that ended before the judged line; the message
        // then says that it never started and cites no line.
        std::size_t last_end = NO_LINE;
        for (const auto& job : run.trace.jobs()) {
            if (job.label != label) continue;
            // Written down, its gate open: it runs, if its exec comes just after the end.
            if (job.ran() && job.fork_line < end && (job.death_line == NO_LINE || job.death_line >= end)) running = true;
            // Relies on NO_LINE comparing as no less than end, so a job without a death is passed
            // over. Later jobs overwrite earlier ones, which leaves the last listed run that
            // ended.
            if (job.fork_line < end && job.death_line < end) last_end = job.death_line;
        }
        if (running) continue;
        std::vector<std::size_t> lines;
        if (last_end != NO_LINE) lines.push_back(last_end);
        out.push_back({"KeepAlive jobs running at the end",
                       "KeepAlive job " + label + " is not running when judged" +
                           (last_end == NO_LINE ? " (it never started)" : " (its last run ended here)"),
                       lines, keep_alive_excuse(run, end)});
    }
    return out;
}

// ---- ends of jobs ----

// Every end of a job that was known (written down, or whose program ran)
// reaches a supervisor as a whole MSG_EXITED, unless nobody is there to
// hear it or safe mode ends everything.
std::vector<violation> ends_are_told(const run_record& run) {
    const history& h = run.trace;
    std::size_t end = end_of(run);
    // With no line to judge, end - 1 below would wrap around.
    if (end == 0) return {};
    long end_tick = h.entry(end - 1).tick;
    // A multimap, because a pid can be reused and then has several messages, one for each job that
    // held it.
    std::multimap<int, std::size_t> told;  // pid -> process 1's MSG_EXITED lines
    for (std::size_t n = 0; n < end; n++) {
        const trace_line* e = call_at(h, n);
        if (e == nullptr || e->pid != 1 || e->program != "tyxinit" || e->call != "sys_write" || e->arguments.size() != 3 ||
            e->result != CONTROL_MESSAGE_SIZE)
            continue;
        // The message's b field carries the pid of the ended job, and that is the key the jobs are
        // looked up by.
        auto message = message_in(e->bytes);
        if (message && message->kind == MSG_EXITED) told.emplace(message->b, n);
    }
    std::vector<violation> out;
    for (const auto& job : h.jobs()) {
        if (!job.ran() && !job.written_down) continue;
        // A death too close to the end is not judged, as the message may still have been on its
        // way. Were the grace 20 ticks and the last tick 1000, a death at tick 980 would be judged
        // and one at 981 skipped.
        if (job.death_line >= end || h.entry(job.death_line).tick > end_tick - TELL_GRACE_TICKS) continue;
        auto [first, last] = told.equal_range(job.pid);
        // Only a message after this death counts; an earlier one under the same pid was about a
        // previous holder.
        if (std::any_of(first, last, [&](const auto& t) { return t.second > job.death_line; })) continue;
        // A supervisor forked after the death counts too, since process 1 keeps the ended entry
        // until it can tell someone. One that died before the job did not hear of it.
        bool someone_to_tell = std::any_of(h.supervisors().begin(), h.supervisors().end(), [&](const supervisor_run& s) {
            return s.fork_line < end && (s.death_line == NO_LINE || s.death_line > job.death_line);
        });
        violation v{"every end of a job is told to a supervisor",
                    "job " + job.label + " (request " + std::to_string(job.request_number) + ", pid " +
                        std::to_string(job.pid) + ") ended and no supervisor was told",
                    {job.fork_line, job.death_line}, ""};
        // Safe mode goes first: it explains the silence even when there is no supervisor either.
        if (h.safe_mode_before(end)) v.excuse = EXCUSE_SAFE_MODE;
        else if (!someone_to_tell) v.excuse = EXCUSE_NOBODY_TO_TELL;
        out.push_back(v);
    }
    return out;
}

// ---- deaths of tyxinit and tyxinitd ----

std::vector<violation> no_uncaused_deaths(const run_record& run) {
    std::vector<violation> out;
    const history& h = run.trace;
    // Lines at which process 1 was made to die, from two sources: crashes sent to it and crash
    // rules that struck its own calls. Each may account for one reincarnation.
    std::vector<std::size_t> crashes;
    for (const auto& d : run.disruptions) {
        if (d.kind == disruption_kind::crash_process_1 && d.pid != 0) crashes.push_back(d.sent_line);
    }
    // A crash point strikes the process that made the call.
    std::vector<std::size_t> crash_points;
    for (const auto& rule : run.fault_rules) {
        auto struck = struck_line(h, rule);
        if (!is_crash_rule(rule) || !struck) continue;
        // Kept for every process, so that the supervisors can be matched below; only a strike on
        // process 1 itself also goes into crashes.
        crash_points.push_back(*struck);
        if (h.entry(*struck).pid == 1 && h.caller(*struck) == "tyxinit") crashes.push_back(*struck);
    }
    // The matching below walks crashes and reincarnations side by side, and the two sources were
    // appended one after the other.
    std::sort(crashes.begin(), crashes.end());
    // What ends after the run decided to stop the machine is the stop's doing.
    std::size_t end = end_of(run);
    std::size_t matched = 0;
    for (const auto& [line, generation] : h.reincarnations()) {
        if (line >= end) break;
        if (matched < crashes.size() && crashes[matched] <= line) {
            matched++;
            continue;
        }
        out.push_back({"no death of tyxinit or tyxinitd the run did not cause",
                       "process 1 died (generation " + std::to_string(generation) + " followed) with no crash sent",
                       {line}});
    }
    for (const auto& s : h.supervisors()) {
        if (s.death_line >= end) continue;
        // The pid alone would not do: a kill sent after the death cannot have caused it.
        bool killed = std::any_of(run.disruptions.begin(), run.disruptions.end(), [&](const applied_disruption& d) {
            return d.kind == disruption_kind::kill_supervisor && d.pid == s.pid && d.sent_line <= s.death_line;
        });
        // Process 1 may kill a supervisor that was frozen, so its kill is accounted for if the
        // first freeze came before it. A kill without a freeze is reported, and the message says
        // so.
        const auto& frozen = h.frozen(s.pid);
        bool replaced_when_frozen = s.killed_by_process_1_line != NO_LINE && !frozen.empty() &&
                                    frozen.front() < s.killed_by_process_1_line;
        // A supervisor that was alive when process 1 died and ended afterwards is put down to that
        // death, which the loop above has already judged.
        bool outlived_process_1 = std::any_of(h.reincarnations().begin(), h.reincarnations().end(), [&](const auto& r) {
            return s.fork_line < r.first && r.first < s.death_line;
        });
        bool crashed = std::any_of(crash_points.begin(), crash_points.end(), [&](std::size_t line) {
            return h.entry(line).pid == s.pid && line <= s.death_line;
        });
        if (killed || replaced_when_frozen || outlived_process_1 || crashed) continue;
        // Cuts the output down to its last line that is not empty. Output "a", "b" and two closing
        // newlines first loses the newlines, then everything up to the one before "b". Empty
        // output works too: npos + 1 is 0.
        std::string said = s.output.substr(0, s.output.find_last_not_of('\n') + 1);
        said = said.substr(said.rfind('\n') + 1);
        std::vector<std::size_t> lines{s.fork_line};
        if (s.last_write_line != NO_LINE) lines.push_back(s.last_write_line);
        if (s.killed_by_process_1_line != NO_LINE) lines.push_back(s.killed_by_process_1_line);
        lines.push_back(s.death_line);
        // The last write and process 1's kill can come in either order, and the lines are cited in
        // trace order.
        std::sort(lines.begin(), lines.end());
        out.push_back({"no death of tyxinit or tyxinitd the run did not cause",
                       "supervisor pid " + std::to_string(s.pid) + " ended (" + s.death + ")" +
                           (s.killed_by_process_1_line != NO_LINE ? ", replaced by process 1 though not frozen" : "") +
                           (said.empty() ? "" : "; its last words: \"" + said + "\""),
                       lines});
    }
    return out;
}

// ---- process 1's table against the state file ----

namespace {

// The pointer leads into the vector and is void once the table is assigned anew. Pid 0 marks a
// free slot, so a lookup of 0 finds one of those.
table_entry* entry_of(std::vector<table_entry>& table, int pid) {
    auto found = std::find_if(table.begin(), table.end(), [&](const table_entry& t) { return t.pid == pid; });
    return found == table.end() ? nullptr : &*found;
}

// Works on a copy, so the caller can try the text without ended entries and keep its table if that
// does not match. Slots are emptied in place, as slot order is the order of the text.
std::vector<table_entry> without_ended(std::vector<table_entry> table) {
    for (auto& t : table) {
        if (t.ended) t = {};
    }
    return table;
}

// While the state file is closed state_fd is -1, and the check for that keeps a write to
// descriptor -1 from passing as one.
bool is_state_write(const trace_line& e, int state_fd) {
    return e.call == "sys_write" && e.arguments.size() == 3 && state_fd >= 0 && number_in(e.arguments[0]) == state_fd;
}

// Whether a write of the state file carries the text expected: all of it,
// or the start of it when the trace or a fault cut the write.
bool writes_text(const trace_line& e, const std::string& expected) {
    // The count is what the call asked to write, and it tells the full length even when the trace
    // shows only part of the bytes. For an expected text of 60 bytes with 32 shown, the count must
    // be 60 and the 32 must be its start.
    auto count = number_in(e.arguments[2]);
    // A short write made by a fault may have a smaller count, so there any count up to the
    // expected length will do, as long as the bytes shown match.
    bool cut_by_fault = e.note.rfind("fault ", 0) == 0 && e.note.find("=short:") != std::string::npos;
    return count &&
           (cut_by_fault ? static_cast<std::size_t>(*count) <= expected.size()
                         : static_cast<std::size_t>(*count) == expected.size()) &&
           (e.cut || cut_by_fault ? expected.compare(0, e.bytes.size(), e.bytes) == 0 : e.bytes == expected);
}

}  // namespace

// A job's entry stays, ended, from its reap until process 1 has told a
// supervisor (a whole MSG_EXITED), or, with no supervisor left to tell,
// until the next write strikes it.
std::vector<violation> table_is_the_state_file(const run_record& run) {
    const history& h = run.trace;
    // table follows process 1's memory call by call; written is the table as of its last state
    // write, and is all that a new generation can start from.
    std::vector<table_entry> table(TABLE_SLOTS), written = table;
    int generation = 1, supervisor_pid = 0, state_fd = -1, shell_pid = 0;
    std::size_t last_write = NO_LINE, mismatches = 0;
    std::vector<violation> out;
    // Keyed by fork line, so the replay knows whether a fork made a job or a supervisor without
    // guessing from the call.
    std::map<std::size_t, const job_run*> job_forks;
    std::map<std::size_t, int> supervisor_forks;
    for (const auto& job : h.jobs()) job_forks[job.fork_line] = &job;
    for (const auto& s : h.supervisors()) supervisor_forks[s.fork_line] = s.pid;
    // Index of the next reincarnation. It moves on only when its exact line is reached, so the
    // list must be in trace order.
    std::size_t reincarnation = 0;

    // Runs over the whole trace, not just up to the run's end: the table must match while the
    // machine stops as well.
    for (std::size_t n = 0; n < h.size(); n++) {
        if (reincarnation < h.reincarnations().size() && h.reincarnations()[reincarnation].first == n) {
            // Reclaim: what was last written, in its order, from slot 0.
            generation = h.reincarnations()[reincarnation++].second;
            supervisor_pid = 0;
            state_fd = -1;
            shell_pid = 0;
            table.assign(TABLE_SLOTS, {});
            std::size_t slot = 0;
            // Entries close up as they are reclaimed: jobs in slots 0, 3 and 5 return in 0, 1 and
            // 2, which changes where the next job goes. The ended mark is not carried over; a wait
            // for the reclaimed pid sets it again.
            for (const auto& entry : written) {
                if (entry.pid > 0 && !entry.label.empty()) table[slot++] = {entry.pid, entry.request_number,
                                                                            entry.label, entry.start_time};
            }
            continue;
        }
        const trace_line* e = call_at(h, n);
        if (e == nullptr || e->pid != 1 || e->program != "tyxinit") continue;
        if (!e->result) continue;  // a crash at its entry: it never took effect
        // Known forks are looked up before calls are judged by name, so the plain sys_fork case
        // below is left with forks that are neither job nor supervisor.
        if (auto job = job_forks.find(n); job != job_forks.end()) {
            // The first free slot is taken, because the order of slots shows in the text written.
            auto free = std::find_if(table.begin(), table.end(), [](const table_entry& t) { return t.pid == 0; });
            if (free != table.end()) {
                *free = {job->second->pid, job->second->request_number, job->second->label,
                         job->second->start_time.value_or(0)};
            }
        } else if (auto s = supervisor_forks.find(n); s != supervisor_forks.end()) {
            supervisor_pid = s->second;
        } else if (e->call == "sys_fork" && generation >= SAFE_MODE_GENERATION && e->result && *e->result > 0) {
            shell_pid = static_cast<int>(*e->result);  // safe mode's shell, stamped by the next clock reading
        } else if (e->call == "sys_uptime" && shell_pid != 0) {
            // The shell's entry needs a start time, which is only known from this reading, so it
            // goes into the table here and not at its fork. Clearing shell_pid keeps later
            // readings from adding it again.
            auto free = std::find_if(table.begin(), table.end(), [](const table_entry& t) { return t.pid == 0; });
            if (free != table.end()) *free = {shell_pid, 0, SAFE_MODE_SHELL, e->result.value_or(0)};
            shell_pid = 0;
        } else if (e->call == "sys_wait" && e->result && *e->result != 0 && !e->arguments.empty()) {
            auto waited = number_in(e->arguments[0]);
            // A wait for any child that reaps one, or one for a reclaimed
            // pid that is not running (reaped now, or no child any more).
            int pid = waited && *waited > 0 ? static_cast<int>(*waited) : static_cast<int>(*e->result);
            // A wait for any child that failed gives a negative number, which names no process.
            if (pid <= 0) continue;
            // The supervisor has no slot in the table; its reap shows only as pid 0 in the
            // supervisor line. An ended job keeps its entry and is merely marked.
            if (pid == supervisor_pid && waited == -1) {
                supervisor_pid = 0;
            } else if (table_entry* entry = entry_of(table, pid)) {
                entry->ended = true;
            }
        } else if (e->call == "sys_write" && e->arguments.size() == 3 && e->result &&
                   *e->result == CONTROL_MESSAGE_SIZE && number_in(e->arguments[0]) != state_fd) {
            // Writes to the state file are kept out of this branch, or one that happened to have a
            // message's length would be skipped and never compared.
            auto message = message_in(e->bytes);
            if (!message || message->kind != MSG_EXITED) continue;
            // The entry goes only if its job was already reaped; a message about a pid still
            // marked as running changes nothing.
            if (table_entry* entry = entry_of(table, message->b); entry != nullptr && entry->ended) *entry = {};
        } else if (e->call == "sys_open" && e->arguments.size() == 2 && e->bytes == STATE_FILE &&
                   number_in(e->arguments[1]) == OPEN_WRITE_ONLY && e->result && *e->result >= 0) {
            state_fd = static_cast<int>(*e->result);
        } else if (e->call == "sys_close" && !e->arguments.empty() && number_in(e->arguments[0]) == state_fd) {
            // The number can be given to another file after the close, so it must be forgotten
            // here.
            state_fd = -1;
        } else if (is_state_write(*e, state_fd)) {
            // Compared before any ended entry is struck: with a supervisor present, those entries
            // must still be in the text.
            std::string expected = state_text(generation, supervisor_pid, table);
            bool same = writes_text(*e, expected);
            if (!same && supervisor_pid == 0) {
                // Nobody to tell: ended entries may be struck.
                std::vector<table_entry> struck = without_ended(table);
                if (writes_text(*e, state_text(generation, supervisor_pid, struck))) {
                    // Adopted only when the write proves that process 1 struck them; otherwise the
                    // table stays as it was.
                    table = struck;
                    same = true;
                }
            }
            // Only the first difference is reported in full, since one wrong entry tends to show
            // in every write after it. The rest are counted.
            if (!same && mismatches++ == 0) {
                std::vector<std::size_t> lines;
                if (last_write != NO_LINE) lines.push_back(last_write);
                lines.push_back(n);
                out.push_back({"process 1's table is what it writes to /proc/tyxinit",
                               "process 1 wrote " + e->arguments[1] + " (" + e->arguments[2] +
                                   " bytes); its table, rebuilt from the trace, reads \"" + one_line(expected) + "\" (" +
                                   std::to_string(expected.size()) + " bytes)",
                               lines});
            }
            // Takes the rebuilt table even when the write differed, so a later reclaim follows the
            // replay and not the text in the trace.
            written = table;
            last_write = n;
        }
    }
    // The first difference has its own report, so three in all read as 2 later writes. A count
    // above 1 also means that out is not empty.
    if (mismatches > 1) out.back().what += "; " + std::to_string(mismatches - 1) + " later write(s) differ too";
    return out;
}

// ---- spawn requests ----

std::vector<violation> jobs_only_from_whole_requests(const run_record& run) {
    std::vector<violation> out;
    for (const auto& job : run.trace.jobs()) {
        if (job.whole_request) continue;
        out.push_back({"process 1 starts a job only on a whole spawn request",
                       "process 1 forked pid " + std::to_string(job.pid) + " on a spawn request it read short",
                       {job.request_line, job.fork_line}});
    }
    return out;
}

// ---- the machine seen from outside ----

std::vector<violation> nothing_left_over(const run_record& run) {
    std::vector<violation> out;
    for (const auto& process : run.leftovers) {
        out.push_back({"no process left over", "still running after tyxemu ended: " + process, {}});
    }
    return out;
}

std::vector<violation> ends_as_asked(const run_record& run) {
    // An absent status does not equal 0, so a tyxemu that never ended is reported as well, with
    // its own text.
    if (run.exit_status == 0) return {};
    return {{"tyxemu ends as asked",
             run.exit_status ? "tyxemu ended with status " + std::to_string(*run.exit_status) + " after \"stop\", not 0"
                             : "tyxemu did not end after \"stop\"",
             {}}};
}

// ---- single-fault runs ----

std::vector<violation> process_1_stays_up(const run_record& run) {
    // Every reincarnation counts here, with no search for a cause: the rule is applied to fault
    // runs, where process 1 has to survive the failed call.
    std::vector<violation> out;
    for (const auto& [line, generation] : run.trace.reincarnations()) {
        out.push_back({"process 1 stays up", "process 1 died; generation " + std::to_string(generation) + " followed", {line}});
    }
    return out;
}

std::vector<violation> machine_does_not_spin(const run_record& run) {
    // A run without a measurement is not judged, and a share exactly at the limit passes. The
    // message drops the fraction: 0.437 reads as 43%.
    if (!run.idle_cpu_share || *run.idle_cpu_share <= SPIN_CPU_SHARE) return {};
    return {{"the machine does not spin",
             "the machine used " + std::to_string(static_cast<int>(*run.idle_cpu_share * 100)) +
                 "% of a CPU over an idle stretch",
             {}}};
}

std::vector<violation> failure_is_said(const run_record& run) {
    // With several rules, a message or its absence could not be put down to one failure.
    if (run.fault_rules.size() != 1) return {};
    auto struck = struck_line(run.trace, run.fault_rules.front());
    if (!struck) return {};
    auto expected = message_for_failure(run.trace, *struck);
    if (!expected) return {};
    // All later writes of that process are joined before the search, because a message may come
    // out in several pieces.
    std::string said;
    for (std::size_t n = *struck + 1; n < run.trace.size(); n++) {
        auto write = tyxemu_test::write_in_trace_line(run.trace.line(n));
        if (write && write->pid == expected->pid && write->program == expected->program) said += write->bytes;
    }
    if (said.find(expected->text) != std::string::npos) return {};
    // Every expected text ends in a newline, which is dropped here to keep the report on one line.
    return {{"the console says what failed",
             expected->program + " pid " + std::to_string(expected->pid) + " did not write \"" +
                 expected->text.substr(0, expected->text.size() - 1) + "\" after its failed call",
             {*struck}}};
}

}  // namespace

const char* name_of(disruption_kind kind) {
    switch (kind) {
    case disruption_kind::crash_process_1: return "crash process 1";
    case disruption_kind::kill_supervisor: return "kill the supervisor";
    case disruption_kind::freeze_supervisor: return "freeze the supervisor";
    case disruption_kind::thaw_supervisor: return "thaw the supervisor";
    case disruption_kind::kill_job: return "kill a job";
    }
    // Reached only by a value outside the enum. Without a default case, a compiler can warn when a
    // new kind has no name.
    return "?";
}

// One line for each used slot, in slot order: request 7 with pid 9, start time 300 and label keep
// gives "7 9 300 keep". Ended entries are written like running ones, so the caller strikes them
// first if they should be gone.
std::string state_text(int generation, int supervisor_pid, const std::vector<table_entry>& table) {
    std::string text = "generation " + std::to_string(generation) + "\nsupervisor " + std::to_string(supervisor_pid) + "\n";
    for (const auto& t : table) {
        if (t.pid == 0) continue;
        text += std::to_string(t.request_number) + " " + std::to_string(t.pid) + " " + std::to_string(t.start_time) + " " +
                t.label + "\n";
    }
    return text;
}

const std::vector<invariant>& invariants() {
    // The names repeat the ones the checks put into their violations, so a change to one must be
    // made in both places. The last column is a mask of the run kinds the rule applies to.
    static const std::vector<invariant> table = {
        {"no label with more live instances than job files", instances_per_label, ALL_RUNS},
        {"KeepAlive jobs running at the end", keep_alive_running_at_end, ALL_RUNS},
        {"no request number reused while its run lives", request_numbers_not_reused, ALL_RUNS},
        {"every end of a job is told to a supervisor", ends_are_told, ALL_RUNS},
        {"no death of tyxinit or tyxinitd the run did not cause", no_uncaused_deaths, SEEDED_RUNS | CRASH_RUNS},
        {"process 1's table is what it writes to /proc/tyxinit", table_is_the_state_file, ALL_RUNS},
        {"process 1 starts a job only on a whole spawn request", jobs_only_from_whole_requests, ALL_RUNS},
        {"no process left over", nothing_left_over, ALL_RUNS},
        {"tyxemu ends as asked", ends_as_asked, ALL_RUNS},
        {"process 1 stays up", process_1_stays_up, FAULT_RUNS},
        {"the machine does not spin", machine_does_not_spin, FAULT_RUNS | CRASH_RUNS},
        {"the console says what failed", failure_is_said, FAULT_RUNS},
    };
    return table;
}

verdict check_run(const run_record& run) {
    verdict out;
    // Turns the kind into its bit in the masks: a kind with value 2 becomes 4.
    unsigned kind = 1u << static_cast<unsigned>(run.kind);
    for (const auto& inv : invariants()) {
        if ((inv.runs & kind) == 0) continue;
        for (auto& v : inv.check(run)) (v.excuse.empty() ? out.violations : out.excused).push_back(v);
    }
    return out;
}

std::optional<std::size_t> struck_line(const history& trace, const std::string& rule) {
    // Rules that strike one call share its note: "fault A; fault B".
    const std::string item = "fault " + rule;
    for (std::size_t n = 0; n < trace.size(); n++) {
        const std::string& note = trace.entry(n).note;
        // The text must be a whole item of the note, so a hit inside a longer one is passed over
        // and the search goes on. A rule ending in @1 is thus not found in one ending in @10.
        for (std::size_t at = note.find(item); at != std::string::npos; at = note.find(item, at + 1)) {
            bool starts = at == 0 || note.compare(at - 2, 2, "; ") == 0;
            bool ends = at + item.size() == note.size() || note.compare(at + item.size(), 2, "; ") == 0;
            if (starts && ends) return n;
        }
    }
    return std::nullopt;
}

bool is_crash_rule(const std::string& rule) {
    std::size_t equals = rule.find('=');
    if (equals == std::string::npos) return false;
    // The action lies between the equals sign and the next @: in "sys_write=crash@3" these are at
    // 9 and 15, which leaves 5 characters, "crash". Without an @ the length is huge and substr
    // stops at the end of the rule.
    std::string action = rule.substr(equals + 1, rule.find('@', equals) - equals - 1);
    return action == "crash" || action == "crash-after";
}

// Where the program's own messages say what failed: process 1 about its
// socket pair, a supervisor it cannot start at boot and an exec; the
// supervisor about its handshake, its event loop's read and the job
// directory.
// Process 1's last call before line n, or null.
const trace_line* process_1_call_before(const history& h, std::size_t n) {
    for (std::size_t m = n; m-- > 0;) {
        const trace_line* c = call_at(h, m);
        if (c != nullptr && c->pid == 1) return c;
    }
    return nullptr;
}

// Nothing is returned when the failure calls for no message, and failure_is_said then has nothing
// to check. The same call can mean different things, so the calls before it decide which step of
// the program failed.
std::optional<expected_message> message_for_failure(const history& h, std::size_t n) {
    const trace_line* e = call_at(h, n);
    if (e == nullptr) return std::nullopt;
    const std::string& program = h.caller(n);
    auto said_by = [&](const std::string& text) { return expected_message{e->pid, program, text}; };
    // This process's calls before line n, latest first.
    auto earlier = [&](auto&& match) {
        for (std::size_t m = n; m-- > 0;) {
            const trace_line* before = call_at(h, m);
            if (before != nullptr && before->pid == e->pid && match(*before)) return true;
        }
        return false;
    };
    if (program == "tyxinit") {
        // The call just before tells the uses of a socket pair and of a fork apart.
        const trace_line* before = process_1_call_before(h, n);
        if (e->call == "sys_socketpair") {
            // A job's gate, made right after its request was read, fails
            // silently: the supervisor hears -1 and says so itself.
            bool gate = before != nullptr && before->call == "sys_read" && before->arguments.size() == 3 &&
                        before->arguments[2] == std::to_string(SPAWN_REQUEST_SIZE);
            if (gate) return std::nullopt;
            return said_by("tyxinit: socketpair failed\n");
        }
        if (e->call == "sys_exec" && !e->arguments.empty() && !e->bytes.empty()) {
            if (std::find(SHELLS.begin(), SHELLS.end(), e->bytes) != SHELLS.end()) return std::nullopt;
            return said_by("tyxinit: cannot exec " + e->bytes + "\n");
        }
        if (e->call == "sys_fork" && e->pid == 1) {
            // A fork right after a socket pair is the supervisor's. The message is due only at
            // first boot, before the ready line was written and with no reincarnation in the
            // trace.
            bool starts_supervisor = before != nullptr && before->call == "sys_socketpair";
            bool booted = earlier([](const trace_line& c) {
                return c.call == "sys_write" && c.arguments.size() == 3 && c.arguments[0] == "1" && c.bytes == BOOT_READY;
            });
            if (starts_supervisor && !booted && h.reincarnations().empty())
                return said_by("tyxinit: no supervisor; falling back to a shell\n");
        }
        return std::nullopt;
    }
    if (program != "tyxinitd") return std::nullopt;
    bool on_channel = !e->arguments.empty() && number_in(e->arguments[0]) == SUPERVISOR_CHANNEL_FD;
    if (e->call == "sys_write" && on_channel && e->arguments.size() == 3) {
        // Of the supervisor's writes on the channel, only a failed greeting has to be reported.
        auto message = message_in(e->bytes);
        if (message && message->kind == MSG_HELLO) return said_by("tyxinitd: no channel to pid 1\n");
        return std::nullopt;
    }
    if (e->call == "sys_read" && on_channel && e->arguments.size() == 3) {
        // The size asked for tells the reads apart: this one belongs to the event loop, while
        // another size is the handshake waiting for its welcome.
        if (number_in(e->arguments[2]) == SPAWN_REQUEST_SIZE) return said_by("tyxinitd: channel closed\n");
        // Once a whole welcome was read the handshake is over, and a later failure of such a read
        // calls for no message here.
        bool welcomed = earlier([](const trace_line& c) {
            if (c.call != "sys_read" || c.arguments.size() != 3 || c.result != CONTROL_MESSAGE_SIZE) return false;
            auto message = message_in(c.bytes);
            return message && message->kind == MSG_WELCOME;
        });
        if (!welcomed) return said_by("tyxinitd: pid 1 did not answer\n");
        return std::nullopt;
    }
    if (e->call == "sys_open" && !e->arguments.empty() && e->bytes == "/etc/tyxinit") {
        return said_by("tyxinit: no /etc/tyxinit\n");
    }
    return std::nullopt;
}

}  // namespace chaos
