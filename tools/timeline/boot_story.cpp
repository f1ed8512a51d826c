/*
 * Builds the rows and marks of a boot in one forward pass over the trace. Each parsed line goes to
 * take, which finds or opens the row of its pid and hands the line to the event or the call
 * handler. Facts that link two processes wait in the builder: a spawn request labels process 1's
 * next child, a console message of process 1 marks the next supervisor, and a supervisor's restart
 * message marks the next child with that label. Lines must therefore arrive in trace order, and
 * finish, which moves the story out, comes once, at the end.
 */
#include "tools/timeline/boot_story.h"

#include <algorithm>
#include <cstring>
#include <deque>
#include <map>
#include <optional>
#include <set>

#include "abi/channel.h"
#include "trace_format/escapes.h"
#include "trace_format/trace_line.h"

namespace timeline {

namespace {

using trace_format::trace_line;
using trace_format::unquote;

constexpr int32_t PROCESS_ONE = 1;
constexpr int32_t CONSOLE_FD = 1;
// Offsets come from the structure itself, so the decoding in take_request follows its layout.
constexpr size_t SPAWN_KIND_OFFSET = __builtin_offsetof(tyxos::spawn_request, kind);
constexpr size_t SPAWN_LABEL_OFFSET = __builtin_offsetof(tyxos::spawn_request, label);
constexpr int32_t FIRST_GENERATION = 1;

// Console lines of process 1 and the supervisor that the picture marks.
constexpr std::string_view SUPERVISOR_DIED = "tyxinit: supervisor died; restarting";
constexpr std::string_view SUPERVISOR_SILENT = "tyxinit: supervisor stopped answering; replacing it";
constexpr std::string_view SAFE_MODE = "tyxinit: safe mode";
constexpr std::string_view JOB_RESTARTING = "tyxinitd: restarting ";
constexpr std::string_view SUPERVISOR_PROGRAM = "tyxinitd";

// Trace events, in the words tyxemu writes them.
using trace_format::EXITED;
using trace_format::FROZEN;
using trace_format::KILLED;
using trace_format::PROCESS_ONE_DIES;
using trace_format::REINCARNATED;
using trace_format::THAWED;

// substr stops at the end of the text, so a text shorter than the prefix simply compares unequal.
bool starts_with(std::string_view text, std::string_view prefix) { return text.substr(0, prefix.size()) == prefix; }

// stoll stops at the first character that is no digit, so "12 abc" gives 12. Text without a
// leading number, or a number out of range, gives the fallback.
int64_t number_or(const std::string& text, int64_t fallback) {
    try {
        return std::stoll(text);
    } catch (...) {
        return fallback;
    }
}

class story_builder {
public:
    void take(const trace_line& line) {
        // Taking the maximum keeps a line with an earlier tick from shortening the picture.
        story_.last_tick = std::max(story_.last_tick, line.tick);
        process_row& row = row_of(line.pid, line.tick);
        bool is_event = line.call.empty();
        // A call line names the program running now. Among events only an exec changes the name,
        // and the others leave it alone.
        if (!is_event || starts_with(line.event, "exec ")) row.program = line.program;
        if (is_event) take_event(row, line);
        else take_call(row, line);
    }

    boot_story finish() {
        // The rows are copied out of the deque before sorting, because sorting the deque itself
        // would leave the pointers in live_ at the wrong rows. The stable sort keeps first-seen
        // order for rows that start on the same tick.
        story_.rows.assign(rows_.begin(), rows_.end());
        std::stable_sort(story_.rows.begin(), story_.rows.end(), [](const process_row& a, const process_row& b) {
            // When exactly one of the two is process 1 it goes first, whatever its start.
            if ((a.pid == PROCESS_ONE) != (b.pid == PROCESS_ONE)) return a.pid == PROCESS_ONE;
            return a.start < b.start;
        });
        // A member is not moved implicitly on return; without std::move the whole story would be
        // copied.
        return std::move(story_);
    }

private:
    // The live row of a pid, or a new one that starts now.
    process_row& row_of(int32_t pid, int64_t tick) {
        // An ended process has left live_, so a pid that is used again gets a fresh row.
        if (auto found = live_.find(pid); found != live_.end()) return *found->second;
        process_row& row = rows_.emplace_back();
        row.pid = pid;
        row.start = tick;
        // The first generation has no reincarnation event, so it is entered here; write_row takes
        // its bars from this list.
        if (pid == PROCESS_ONE) row.generations.push_back({tick, FIRST_GENERATION});
        live_[pid] = &row;
        return row;
    }

    void take_event(process_row& row, const trace_line& line) {
        const std::string& e = line.event;
        // The phrase may stand anywhere in the event. This test comes before the exit test, so
        // such an event never ends the row, and process 1 keeps one row across its generations.
        if (e.find(PROCESS_ONE_DIES) != std::string::npos) {
            row.marks.push_back({line.tick, mark_kind::death, "dies"});
        } else if (starts_with(e, REINCARNATED)) {
            // The number follows the prefix directly; an unreadable one becomes generation 0.
            auto generation = static_cast<int32_t>(number_or(e.substr(REINCARNATED.size()), 0));
            row.generations.push_back({line.tick, generation});
            row.marks.push_back({line.tick, mark_kind::reincarnation, "gen " + std::to_string(generation)});
        } else if (starts_with(e, EXITED) || starts_with(e, KILLED)) {
            row.end = line.tick;
            row.end_text = e;
            // This drops just the pointer. The row stays in the deque, so the reference held here
            // and the finished story keep it.
            live_.erase(line.pid);
        } else if (e == FROZEN) {
            row.marks.push_back({line.tick, mark_kind::frozen, "frozen"});
        } else if (e == THAWED) {
            row.marks.push_back({line.tick, mark_kind::thawed, "thawed"});
        }
    }

    void take_call(process_row& row, const trace_line& line) {
        // A death can also be told in the note of a call line, not just as an event.
        if (line.note.find(PROCESS_ONE_DIES) != std::string::npos) row.marks.push_back({line.tick, mark_kind::death, "dies"});
        // take has already copied this line's program into the row, so the test sees the name
        // given on the exec line itself. Once the flag is set, later execs in the same row are
        // passed over.
        if (line.call == "sys_exec" && row.program == SUPERVISOR_PROGRAM && !row.supervisor) {
            row.supervisor = true;
            // The first supervisor of a boot finds nothing pending and gets no mark. A replacement
            // is marked at its row's start, not at the tick of the exec, and the reset keeps the
            // mark from going to the one after it.
            if (pending_supervisor_mark_) {
                row.marks.push_back({row.start, *pending_supervisor_mark_,
                                     *pending_supervisor_mark_ == mark_kind::supervisor_restart ? "restarted" : "replacement"});
                pending_supervisor_mark_.reset();
            }
        }
        if (line.pid == PROCESS_ONE && line.call == "sys_read") take_request(line);
        if (line.call == "sys_fork") take_fork(row, line);
        if (line.call == "sys_write" && !line.arguments.empty() && line.arguments[0] == std::to_string(CONSOLE_FD)) take_console(row, line);
    }

    // A spawn request that process 1 read: the next child it forks runs it.
    void take_request(const trace_line& line) {
        // A read without a result counts as 0 and is dropped, as is any read that did not return
        // one whole request.
        if (line.arguments.size() < 2 || line.result.value_or(0) != tyxos::SPAWN_REQUEST_SIZE) return;
        auto bytes = unquote(line.arguments[1]);
        // The quoted data can be shorter than the read itself, so everything before the label must
        // be present before the kind is copied out.
        if (!bytes || bytes->bytes.size() < SPAWN_LABEL_OFFSET) return;
        uint32_t kind = 0;
        // memcpy avoids reading an integer through a character pointer that may not be aligned for
        // it.
        std::memcpy(&kind, bytes->bytes.data() + SPAWN_KIND_OFFSET, sizeof kind);
        if (kind != tyxos::MSG_SPAWN) return;
        std::string label = bytes->bytes.substr(SPAWN_LABEL_OFFSET);
        if (size_t nul = label.find('\0'); nul != std::string::npos) label.resize(nul);
        else label += "...";  // the trace cut the label
        // A second request read before the fork replaces the first.
        pending_label_ = label;
    }

    void take_fork(process_row& parent, const trace_line& line) {
        const int64_t child_pid = line.result.value_or(-1);
        // A fork without a result, a failed one and a result of 0 name no child.
        if (child_pid <= 0) return;
        const int32_t parent_pid = parent.pid;
        process_row& child = row_of(static_cast<int32_t>(child_pid), line.tick);
        // The child's own first line may come before the parent's fork line; then row_of returns
        // the existing row. If that row starts at tick 12 and the fork line says 10, the start
        // becomes 10.
        child.start = std::min(child.start, line.tick);
        // A fork by another process leaves the label waiting for process 1.
        if (parent_pid != PROCESS_ONE || !pending_label_) return;
        child.label = *pending_label_;
        pending_label_.reset();
        // erase returns how many entries it removed, so one call both tests for the label and uses
        // it up.
        if (restarting_.erase(child.label) != 0) child.marks.push_back({child.start, mark_kind::job_restart, "restart"});
    }

    void take_console(process_row& row, const trace_line& line) {
        auto bytes = unquote(line.arguments.size() > 1 ? line.arguments[1] : "");
        if (!bytes) return;
        // A message may be split over several writes. "tyxinit: safe" followed by " mode\n"
        // becomes one message, dated by the write that brought the newline; a tail without a
        // newline waits here.
        std::string& pending = console_[row.pid];
        pending += bytes->bytes;
        for (size_t end; (end = pending.find('\n')) != std::string::npos; pending.erase(0, end + 1))
            take_message(row, line.tick, pending.substr(0, end));
    }

    void take_message(process_row& row, int64_t tick, const std::string& message) {
        if (row.pid == PROCESS_ONE) {
            // These two must match the whole line, while safe mode and job restarts match by
            // prefix, since more text may follow. Only process 1 can announce a new supervisor,
            // and only a row flagged as supervisor can announce a job restart.
            if (message == SUPERVISOR_DIED) pending_supervisor_mark_ = mark_kind::supervisor_restart;
            if (message == SUPERVISOR_SILENT) pending_supervisor_mark_ = mark_kind::supervisor_replaced;
            if (starts_with(message, SAFE_MODE)) row.marks.push_back({tick, mark_kind::safe_mode, "safe mode"});
        } else if (row.supervisor && starts_with(message, JOB_RESTARTING)) {
            // A set, so two messages for one label before its next start give one mark.
            restarting_.insert(message.substr(JOB_RESTARTING.size()));
        }
    }

    boot_story story_;
    std::deque<process_row> rows_;            // a deque: a new row moves no other
    std::map<int32_t, process_row*> live_;    // pid -> its row while it runs
    std::map<int32_t, std::string> console_;  // a line being written, per pid
    std::optional<std::string> pending_label_;
    std::optional<mark_kind> pending_supervisor_mark_;
    std::set<std::string> restarting_;  // labels the supervisor said it restarts
};

}  // namespace

// These names are the style sheet's selectors in svg.cpp and are repeated in its legend, so a
// change here must be made there too.
const char* mark_class(mark_kind kind) {
    switch (kind) {
    case mark_kind::job_restart: return "job-restart";
    case mark_kind::supervisor_restart: return "supervisor-restart";
    case mark_kind::supervisor_replaced: return "supervisor-replaced";
    case mark_kind::death: return "death";
    case mark_kind::reincarnation: return "reincarnation";
    case mark_kind::safe_mode: return "safe-mode";
    case mark_kind::frozen: return "frozen";
    case mark_kind::thawed: return "thawed";
    }
    // Reached when the value is none of the enumerators.
    return "mark";
}

std::string process_row::title() const {
    return (label.empty() ? program : label) + " (pid " + std::to_string(pid) + ")";
}

// Lines that parse_line does not accept are skipped. If none is accepted the story has no rows and
// a last tick of 0, which the caller can test for.
boot_story read_boot_story(std::istream& trace) {
    story_builder builder;
    for (std::string text; std::getline(trace, text);)
        if (auto line = trace_format::parse_line(text)) builder.take(*line);
    return builder.finish();
}

}  // namespace timeline
