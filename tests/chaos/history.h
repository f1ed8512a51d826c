// What a machine's trace says happened, read line by line as the run goes
// (or all at once afterwards): the jobs process 1 started and when each
// ended, the supervisors and their ends, process 1's deaths, freezes.
// Lines are numbered from 0 in trace order, which is the order of events:
// tyxemu writes a call's line when it returns and an event's when it sees
// it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "abi/channel.h"
#include "tyxemu_runner.h"

namespace chaos {

// The channel's wire format, as process 1 and the supervisor share it.
using tyxos::channel_message;
using tyxos::CONTROL_MESSAGE_SIZE;
using tyxos::LABEL_SIZE;
using tyxos::MSG_EXITED;
using tyxos::MSG_HELLO;
using tyxos::MSG_PING;
using tyxos::MSG_SPAWN;
using tyxos::MSG_SPAWNED;
using tyxos::MSG_WELCOME;
using tyxos::SPAWN_REQUEST_SIZE;
using tyxos::SUPERVISOR_CHANNEL_FD;

constexpr std::size_t NO_LINE = static_cast<std::size_t>(-1);

// One job process that process 1 forked on a spawn request.
struct job_run {
    int pid = 0;
    int32_t request_number = 0;
    std::string label;
    bool whole_request = true;  // the request's read returned all its bytes
    std::size_t request_line = NO_LINE;
    std::size_t fork_line = NO_LINE;
    std::size_t death_line = NO_LINE;
    std::size_t exec_line = NO_LINE;   // its program ran: the exec that succeeded
    std::optional<long> start_time;  // process 1's sys_uptime after the fork
    // A state-file write came after the fork, before process 1 died: the
    // job is known beyond this incarnation.
    bool written_down = false;
    // An instance of its job is a child whose program ran. A child that
    // ends at its gate (never written down, so it never execs) is none.
    bool ran() const { return exec_line != NO_LINE; }
    // A live instance when line n comes: its program ran before it, and
    // it had not ended before it.
    bool alive_at(std::size_t n) const { return exec_line < n && (death_line == NO_LINE || death_line >= n); }
};

// One supervisor process, from process 1's fork of it to its end.
struct supervisor_run {
    int pid = 0;
    std::size_t fork_line = NO_LINE;
    std::size_t loaded_line = NO_LINE;  // it wrote its count line, "... job(s) loaded, ..."
    // It wrote "tyxinitd: ready\n", or a fault failed that write: it is in its loop.
    std::size_t ready_line = NO_LINE;
    std::size_t killed_by_process_1_line = NO_LINE;  // process 1's sys_kill of it
    std::size_t death_line = NO_LINE;
    std::string death;                  // the event, "exited with status 0"
    std::string output;                 // what it wrote to its console
    std::size_t last_write_line = NO_LINE;  // of output
    // Its adoption found no state file to read because a --fault rule
    // failed the open or the read, or process 1's making of /proc: it
    // cannot know what runs.
    bool state_file_unreadable = false;
    long state_fd = -1;  // while its adoption reads
    bool alive_at(std::size_t n) const { return fork_line < n && (death_line == NO_LINE || death_line >= n); }
};

class history {
public:
    void add(const tyxemu_test::trace_line& line);
    void add_all(const std::vector<tyxemu_test::trace_line>& lines) {
        for (const auto& line : lines) add(line);
    }
    // Lines as text: those of another shape are left out, as the runner
    // leaves them out of a parsed trace.
    void add_text(const std::vector<std::string>& lines);

    std::size_t size() const { return entries_.size(); }
    const std::string& line(std::size_t n) const { return entries_[n].text; }
    const tyxemu_test::trace_line& entry(std::size_t n) const { return entries_[n]; }
    // The program that made the call of line n as fault rules name it:
    // the one before the exec for an exec, which the trace shows under
    // the new program's name when it succeeded.
    const std::string& caller(std::size_t n) const { return callers_[n]; }

    const std::vector<job_run>& jobs() const { return jobs_; }
    const std::vector<supervisor_run>& supervisors() const { return supervisors_; }
    // Each "reincarnated as generation N" event: line and N.
    const std::vector<std::pair<std::size_t, int>>& reincarnations() const { return reincarnations_; }
    const std::vector<std::size_t>& frozen(int pid) const;
    const std::vector<std::size_t>& thawed(int pid) const;
    int generation() const { return generation_; }
    // Process 1 came back in safe mode before line n.
    bool safe_mode_before(std::size_t n) const;

    // The live job of a label (its program ran), the live supervisor: 0
    // when none.
    int live_job(const std::string& label) const;
    int live_supervisor() const;
    // The supervisor that had process 1's channel when line n came: the
    // newest one alive then.
    const supervisor_run* supervisor_at(std::size_t n) const;
    bool pid_dead(int pid) const;  // its end is in the trace

private:
    void on_process_1_call(const tyxemu_test::trace_line& e, std::size_t n);
    void on_supervisor_call(const tyxemu_test::trace_line& e, std::size_t n);
    void on_event(const tyxemu_test::trace_line& e, std::size_t n);
    supervisor_run* supervisor_of(int pid);

    std::vector<tyxemu_test::trace_line> entries_;
    std::vector<std::string> callers_;
    std::map<int, std::string> program_of_;  // by pid, as last seen
    std::vector<job_run> jobs_;
    std::vector<supervisor_run> supervisors_;
    std::vector<std::pair<std::size_t, int>> reincarnations_;
    std::map<int, std::vector<std::size_t>> frozen_, thawed_;
    std::map<int, std::pair<std::size_t, std::string>> deaths_;  // pid -> line and event of its end
    std::map<int, std::size_t> execs_;                           // pid -> line of its exec that succeeded
    // A fork child runs first, so a supervisor's first lines, and a
    // child's end, may come before process 1's fork line that names it.
    std::map<int, supervisor_run> before_fork_;
    int generation_ = 1;

    // Process 1's call just before: what its next fork is for.
    enum class fork_for { nothing, job, supervisor } next_fork_ = fork_for::nothing;
    job_run pending_job_;
    std::optional<std::size_t> job_awaiting_start_;  // index into jobs_
    std::vector<std::size_t> jobs_not_written_;      // forked since process 1's last state-file write
    long state_fd_ = -1;
    bool proc_spoilt_ = false;  // a fault failed process 1's mkdir or mount of /proc
};

// A whole decimal argument or event word ("3", "-1"); nothing otherwise.
std::optional<long> number_in(const std::string& text);

// A channel message, from the bytes the trace shows of it.
std::optional<channel_message> message_in(const std::string& bytes);

constexpr const char* STATE_FILE = "/proc/tyxinit";
constexpr int SAFE_MODE_GENERATION = 4;
// Safe mode lists its console shell under this label and request number 0.
constexpr const char* SAFE_MODE_SHELL = "safe-mode shell";
constexpr const char* SUPERVISOR_READY = "tyxinitd: ready\n";
constexpr const char* SUPERVISOR_LOADED = " job(s) loaded, generation ";

}  // namespace chaos
