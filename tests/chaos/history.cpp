/*
 * Folds a trace, one line at a time, into records of jobs, supervisors, deaths and freezes. add
 * stores the line, settles which program made the call, then hands an event to on_event and a call
 * to the handler for process 1 or for a supervisor. The purpose of a fork is inferred from the
 * calls just before it, so lines must come in trace order. What is learned of a pid before its
 * fork line waits in deaths_, execs_ and before_fork_ until that line claims it. The queries at
 * the end only search these records.
 */
#include "history.h"

#include <algorithm>
#include <cstring>

namespace chaos {

namespace {

using tyxemu_test::trace_line;

constexpr const char* EXITED = "exited with status ";
constexpr const char* KILLED = "killed by signal ";
constexpr const char* REINCARNATED = "reincarnated as generation ";
constexpr std::size_t LABEL_OFFSET = 8;
constexpr std::size_t LABEL_CHARACTERS = LABEL_SIZE - 1;

bool starts_with(const std::string& text, const char* prefix) { return text.rfind(prefix, 0) == 0; }

// A call that a --fault rule failed or cut carries the rule in its note.
bool failed_by_fault(const trace_line& e) { return starts_with(e.note, "fault "); }

// frozen and thawed return a reference, so a pid without entries needs an empty vector that
// outlives the call.
const std::vector<std::size_t> NONE;

}  // namespace

std::optional<long> number_in(const std::string& text) {
    if (text.empty()) return std::nullopt;
    try {
        std::size_t used = 0;
        long value = std::stol(text, &used);
        // stol stops at the first character it can't use, so "3x" would pass as 3 without this
        // check; text that is no number or doesn't fit a long throws and ends as nothing too.
        if (used == text.size()) return value;
    } catch (...) {
    }
    return std::nullopt;
}

std::optional<channel_message> message_in(const std::string& bytes) {
    if (bytes.size() < sizeof(uint32_t)) return std::nullopt;
    channel_message message{};
    std::memcpy(&message, bytes.data(), std::min(bytes.size(), sizeof message));
    return message;
}

void history::add(const trace_line& e) {
    std::size_t n = entries_.size();
    entries_.push_back(e);
    std::string caller = e.program;
    if (e.call == "sys_exec") {
        if (auto before = program_of_.find(e.pid); before != program_of_.end()) caller = before->second;
    }
    callers_.push_back(caller);
    program_of_[e.pid] = e.program;
    if (e.call == "sys_exec" && e.result == 0 && execs_.count(e.pid) == 0) {
        execs_[e.pid] = n;
        for (auto& job : jobs_) {
            // Here the job's fork line came first; when the exec came first, the fork picks the
            // line up from execs_ instead.
            if (job.pid == e.pid && job.exec_line == NO_LINE && job.death_line == NO_LINE) job.exec_line = n;
        }
    }
    if (!e.event.empty()) {
        on_event(e, n);
        return;
    }
    // A gate child runs the tyxinit image as well, and its calls must not disturb next_fork_,
    // hence the test on the pid.
    if (e.pid == 1 && e.program == "tyxinit") on_process_1_call(e, n);
    if (e.program == "tyxinitd") on_supervisor_call(e, n);
}

void history::add_text(const std::vector<std::string>& lines) {
    for (const auto& text : lines) {
        if (auto line = tyxemu_test::parse_trace_line(text)) add(*line);
    }
}

// The supervisor run of a live pid, or the facts gathered for it before
// process 1's fork line names it.
supervisor_run* history::supervisor_of(int pid) {
    for (auto& s : supervisors_) {
        if (s.pid == pid && s.death_line == NO_LINE) return &s;
    }
    // A pid whose end is already recorded gets no early record, so callers must expect null.
    if (deaths_.count(pid) != 0) return nullptr;
    supervisor_run& early = before_fork_[pid];
    early.pid = pid;
    return &early;
}

void history::on_supervisor_call(const trace_line& e, std::size_t n) {
    supervisor_run* s = supervisor_of(e.pid);
    if (s == nullptr) return;
    if (auto write = tyxemu_test::write_in_trace_line(e.text)) {
        s->output += write->bytes;
        s->last_write_line = n;
        // Searching all the output so far finds the marker even when it is split over two writes;
        // the line is then the second write's.
        if (s->ready_line == NO_LINE && s->output.find(SUPERVISOR_READY) != std::string::npos) s->ready_line = n;
    } else if (e.call == "sys_write" && !e.arguments.empty() && e.arguments[0] == "1" && e.bytes == SUPERVISOR_READY &&
               failed_by_fault(e)) {
        if (s->ready_line == NO_LINE) s->ready_line = n;
        if (s->loaded_line == NO_LINE && s->output.find(SUPERVISOR_LOADED) != std::string::npos) s->loaded_line = n;
    } else if (e.call == "sys_open" && e.arguments.size() == 2 && e.bytes == STATE_FILE && e.arguments[1] == "0") {
        s->state_fd = e.result ? *e.result : -1;
        if (s->state_fd < 0 && (failed_by_fault(e) || proc_spoilt_)) s->state_file_unreadable = true;
    } else if (e.call == "sys_read" && !e.arguments.empty() && s->state_fd >= 0 && number_in(e.arguments[0]) == s->state_fd) {
        if (e.result && *e.result <= 0 && failed_by_fault(e)) s->state_file_unreadable = true;
        // Only the first read after the open is judged; forgetting the number keeps a later
        // descriptor that reuses it from being taken for the state file.
        s->state_fd = -1;
    }
}

// Process 1's calls in its own order: a whole spawn request or a socket
// pair says what the fork that follows at once is for.
void history::on_process_1_call(const trace_line& e, std::size_t n) {
    fork_for intended = next_fork_;
    // Each call drops the intent and only a spawn read or a socketpair sets it again, so an
    // unrelated call in between leaves the fork unclaimed. Read, socketpair, fork makes a job;
    // socketpair, fork makes a supervisor.
    next_fork_ = fork_for::nothing;
    // Copied before the reset below, which the sys_uptime call itself triggers; a second reading
    // therefore finds no job waiting.
    std::optional<std::size_t> awaiting = job_awaiting_start_;
    // Between a job's fork and its clock reading, process 1 closes the
    // child's end of the gate and tells the child its pid.
    if (e.call != "sys_close" && e.call != "sys_write") job_awaiting_start_.reset();

    if (e.call == "sys_read" && e.arguments.size() == 3 && e.arguments[2] == std::to_string(SPAWN_REQUEST_SIZE) &&
        e.result && *e.result > 0) {
        auto message = message_in(e.bytes);
        if (!message || message->kind != MSG_SPAWN) return;
        pending_job_ = job_run{};
        pending_job_.request_number = message->a;
        std::size_t got = std::min(e.bytes.size(), static_cast<std::size_t>(*e.result));
        if (got > LABEL_OFFSET) {
            std::string label = e.bytes.substr(LABEL_OFFSET, got - LABEL_OFFSET);
            // Without a NUL, find gives npos, and the min then cuts the label at LABEL_SIZE - 1
            // characters.
            pending_job_.label = label.substr(0, std::min(label.find('\0'), LABEL_CHARACTERS));
        }
        pending_job_.whole_request = *e.result == SPAWN_REQUEST_SIZE;
        pending_job_.request_line = n;
        next_fork_ = fork_for::job;
        return;
    }
    if ((e.call == "sys_mkdir" && e.bytes == "/proc") ||
        (e.call == "sys_mount" && e.arguments.size() > 1 && e.arguments[1] == "\"/proc\"")) {
        // Lets on_supervisor_call count a failed open of the state file as unreadable even when
        // that open carries no fault of its own.
        if (failed_by_fault(e)) proc_spoilt_ = true;
        return;
    }
    if (e.call == "sys_socketpair") {
        // A job's gate comes between its request and its fork; any other
        // pair is a new supervisor's channel.
        if (intended == fork_for::job) {
            next_fork_ = e.result && *e.result >= 0 ? fork_for::job : fork_for::nothing;
        } else if (e.result && *e.result >= 0) {
            next_fork_ = fork_for::supervisor;
        }
        return;
    }
    if (e.call == "sys_fork") {
        if (!e.result || *e.result <= 0) return;
        int pid = static_cast<int>(*e.result);
        auto ended = deaths_.find(pid);  // the child ran first and is gone already
        if (intended == fork_for::job) {
            jobs_.push_back(pending_job_);
            jobs_.back().pid = pid;
            jobs_.back().fork_line = n;
            if (ended != deaths_.end()) jobs_.back().death_line = ended->second.first;
            if (auto exec = execs_.find(pid); exec != execs_.end()) jobs_.back().exec_line = exec->second;
            // An index, not a pointer, because a later push_back may move the jobs.
            job_awaiting_start_ = jobs_.size() - 1;
            jobs_not_written_.push_back(jobs_.size() - 1);
        } else if (intended == fork_for::supervisor) {
            supervisor_run s;
            if (auto early = before_fork_.find(pid); early != before_fork_.end()) {
                s = early->second;
                before_fork_.erase(early);
            }
            s.pid = pid;
            s.fork_line = n;
            if (ended != deaths_.end()) {
                s.death_line = ended->second.first;
                s.death = ended->second.second;
            }
            supervisors_.push_back(s);
        }
        return;
    }
    if (e.call == "sys_uptime" && awaiting) {
        jobs_[*awaiting].start_time = e.result;
        return;
    }
    if (e.call == "sys_open" && e.arguments.size() == 2 && e.bytes == STATE_FILE && e.arguments[1] == "1") {
        state_fd_ = e.result ? *e.result : -1;
        return;
    }
    if (e.call == "sys_close" && !e.arguments.empty() && state_fd_ >= 0 && number_in(e.arguments[0]) == state_fd_) {
        state_fd_ = -1;  // the number is a gate's or the channel's next
        return;
    }
    if (e.call == "sys_write" && !e.arguments.empty() && state_fd_ >= 0 && number_in(e.arguments[0]) == state_fd_) {
        // A write that a crash stopped at its entry never took effect.
        if (!e.result || *e.result <= 0) return;
        // One write vouches for each job forked since the last one: after forks of pids 7 and 8, a
        // single successful write marks both.
        for (std::size_t job : jobs_not_written_) jobs_[job].written_down = true;
        jobs_not_written_.clear();
        return;
    }
    if (e.call == "sys_kill" && !e.arguments.empty()) {
        auto target = number_in(e.arguments[0]);
        for (auto& s : supervisors_) {
            if (target && s.pid == *target && s.death_line == NO_LINE) s.killed_by_process_1_line = n;
        }
    }
}

void history::on_event(const trace_line& e, std::size_t n) {
    if (starts_with(e.event, EXITED) || starts_with(e.event, KILLED)) {
        // Kept for pids not yet named by a fork line, which looks here when it comes. This relies
        // on a pid not being used twice in one trace.
        deaths_[e.pid] = {n, e.event};
        for (auto& job : jobs_) {
            if (job.pid == e.pid && job.death_line == NO_LINE) job.death_line = n;
        }
        for (auto& s : supervisors_) {
            if (s.pid != e.pid || s.death_line != NO_LINE) continue;
            s.death_line = n;
            s.death = e.event;
        }
        return;
    }
    if (e.pid == 1 && starts_with(e.event, REINCARNATED)) {
        auto generation = number_in(e.event.substr(std::strlen(REINCARNATED)));
        // If the text after the prefix isn't a plain number, the count just goes up by one.
        generation_ = generation ? static_cast<int>(*generation) : generation_ + 1;
        reincarnations_.emplace_back(n, generation_);
        next_fork_ = fork_for::nothing;
        job_awaiting_start_.reset();
        // Jobs still in this list keep written_down false for good: the write that would have
        // covered them did not come before process 1 died.
        jobs_not_written_.clear();
        state_fd_ = -1;
        return;
    }
    if (e.event == "frozen") frozen_[e.pid].push_back(n);
    if (e.event == "thawed") thawed_[e.pid].push_back(n);
}

const std::vector<std::size_t>& history::frozen(int pid) const {
    auto found = frozen_.find(pid);
    return found == frozen_.end() ? NONE : found->second;
}

const std::vector<std::size_t>& history::thawed(int pid) const {
    auto found = thawed_.find(pid);
    return found == thawed_.end() ? NONE : found->second;
}

int history::live_job(const std::string& label) const {
    // Newest first, so a restarted job gives its latest pid; a child still at its gate has not run
    // and is passed over.
    for (auto job = jobs_.rbegin(); job != jobs_.rend(); ++job) {
        if (job->label == label && job->ran() && job->death_line == NO_LINE) return job->pid;
    }
    return 0;
}

int history::live_supervisor() const {
    for (auto s = supervisors_.rbegin(); s != supervisors_.rend(); ++s) {
        if (s->death_line == NO_LINE) return s->pid;
    }
    return 0;
}

const supervisor_run* history::supervisor_at(std::size_t n) const {
    for (auto s = supervisors_.rbegin(); s != supervisors_.rend(); ++s) {
        // Points into supervisors_, so it holds only until a further add, which may move the runs.
        if (s->alive_at(n)) return &*s;
    }
    return nullptr;
}

bool history::safe_mode_before(std::size_t n) const {
    for (const auto& [line, generation] : reincarnations_) {
        // The comparison is strict: a reincarnation on line n itself does not count, nor does one
        // to generation 3.
        if (line < n && generation >= SAFE_MODE_GENERATION) return true;
    }
    return false;
}

bool history::pid_dead(int pid) const { return deaths_.count(pid) != 0; }

}  // namespace chaos
