/*
 * Turns the trace of one run into crash rules for further runs. Each swept call is numbered among
 * the uses of that call by its program, and those numbers become the @N of a rule. A signature,
 * built from who called, in what situation, with what sort of result and between which
 * neighbouring calls, tells when two uses amount to the same moment, and only the first use of
 * each signature yields points. One selection covers a reference boot up to a given line; the
 * other follows a first death into the next incarnation and spreads a few points over its
 * start-up. Nothing is kept between calls, so equal traces give equal rules.
 */
#include "crash_points.h"

#include "invariants.h"

#include <algorithm>
#include <map>
#include <optional>
#include <set>

namespace chaos {

namespace {

using tyxemu_test::trace_line;

constexpr std::size_t CALL_SHOWN = 100;  // characters of a call's text in its description
// A spawn request's label starts at this byte of the message and runs to the first NUL.
constexpr std::size_t LABEL_OFFSET = 8;
const std::vector<std::string> SWEPT = {"tyxinit", "tyxinitd"};
// The trace line of one of these can stand long after the call was made, so uses_in orders them by
// the caller's previous line instead.
const std::set<std::string> MAY_BLOCK = {"sys_read", "sys_poll", "sys_sleep"};
// Compared byte for byte with what process 1 writes; if the text differs, second_points_after
// never sees the start-up end and takes process 1's calls to the end of the trace.
constexpr const char* PROCESS_1_READY = "tyxinit: ready (pid 1)\n";

bool is_call(const trace_line& e) { return e.event.empty() && !e.call.empty(); }

// Each pid's lines, in trace order.
std::map<int, std::vector<std::size_t>> lines_by_pid(const history& h) {
    std::map<int, std::vector<std::size_t>> out;
    for (std::size_t n = 0; n < h.size(); n++) out[h.entry(n).pid].push_back(n);
    return out;
}

// The call lines of the same pid just before and after line n.
std::pair<const trace_line*, const trace_line*> neighbours(const history& h,
                                                           const std::map<int, std::vector<std::size_t>>& by_pid,
                                                           std::size_t n) {
    // The index must come from the same history: at() throws for an unknown pid, and the search
    // below relies on n being in the ascending list, so that it lands on n itself and at + 1 is
    // valid.
    const auto& own = by_pid.at(h.entry(n).pid);
    auto at = std::lower_bound(own.begin(), own.end(), n);
    const trace_line *before = nullptr, *after = nullptr;
    for (auto it = at; it != own.begin();) {
        --it;
        if (is_call(h.entry(*it))) {
            before = &h.entry(*it);
            break;
        }
    }
    for (auto it = at + 1; it < own.end(); ++it) {
        if (is_call(h.entry(*it))) {
            after = &h.entry(*it);
            break;
        }
    }
    return {before, after};
}

int generation_at(const history& h, std::size_t n) {
    int generation = 1;
    for (const auto& [line, g] : h.reincarnations()) {
        if (line < n) generation = g;
    }
    return generation;
}

const job_run* job_of(const history& h, int pid) {
    for (const auto& job : h.jobs()) {
        if (job.pid == pid) return &job;
    }
    return nullptr;
}

// The position in the list, not the pid, goes into signatures, so they don't vary with pid
// numbers; -1 means the pid was no supervisor.
int supervisor_index(const history& h, int pid) {
    for (std::size_t i = 0; i < h.supervisors().size(); i++) {
        if (h.supervisors()[i].pid == pid) return static_cast<int>(i);
    }
    return -1;
}

const char* message_name(uint32_t kind) {
    switch (kind) {
    case MSG_HELLO: return "MSG_HELLO";
    case MSG_SPAWN: return "MSG_SPAWN";
    case tyxos::MSG_PONG: return "MSG_PONG";
    case MSG_WELCOME: return "MSG_WELCOME";
    case MSG_SPAWNED: return "MSG_SPAWNED";
    case MSG_EXITED: return "MSG_EXITED";
    case MSG_PING: return "MSG_PING";
    }
    return nullptr;
}

// The channel message a read or write carries, with a spawn request's
// label: "MSG_SPAWN quick"; empty when it is no message.
std::string message_of(const trace_line& e) {
    if ((e.call != "sys_read" && e.call != "sys_write") || e.arguments.size() != 3) return "";
    auto count = number_in(e.arguments[2]);
    // A count that could not be read as a number also differs from both sizes and ends here.
    if (count != CONTROL_MESSAGE_SIZE && count != SPAWN_REQUEST_SIZE) return "";
    // Descriptor 1 carries console text, which could happen to have the length of a message.
    if (e.arguments[0] == "1") return "";
    auto message = message_in(e.bytes);
    const char* name = message ? message_name(message->kind) : nullptr;
    if (name == nullptr) return "";
    std::string out = name;
    if (message->kind == MSG_SPAWN && e.bytes.size() > LABEL_OFFSET) {
        std::string label = e.bytes.substr(LABEL_OFFSET);
        out += " " + label.substr(0, label.find('\0'));
    }
    return out;
}

// The spawn request process 1 was answering at line n: its job, or null.
const job_run* request_in_hand(const history& h, std::size_t n) {
    for (const auto& job : h.jobs()) {
        if (job.request_line == NO_LINE || job.request_line > n) continue;
        // Answered once MSG_SPAWNED for it went out.
        bool answered = false;
        // The scan stops short of n, so the write that sends the answer still counts as part of
        // answering.
        for (std::size_t m = job.request_line; m < n && !answered; m++) {
            const auto& e = h.entry(m);
            if (e.pid != 1 || e.call != "sys_write" || e.arguments.size() != 3) continue;
            auto message = message_in(e.bytes);
            answered = message && message->kind == MSG_SPAWNED && message->a == job.request_number &&
                       number_in(e.arguments[2]) == CONTROL_MESSAGE_SIZE;
        }
        // The job must have been forked at some point in the trace, though perhaps only at or
        // after n; one that died by line n without an answer is no longer in hand.
        if (!answered && job.fork_line != NO_LINE && (job.fork_line >= n || job.death_line == NO_LINE || job.death_line > n))
            return &job;
    }
    return nullptr;
}

// Whether an earlier job carried the label: a start again, not the first.
bool started_before(const history& h, const job_run& job) {
    return std::any_of(h.jobs().begin(), h.jobs().end(),
                       [&](const job_run& j) { return j.label == job.label && j.fork_line < job.fork_line; });
}

// Keeps only the sign of the result, so forks returning 7 and 12 both give "+". A note that starts
// with "fault " is left out, so that an injected fault doesn't by itself make a use look new.
std::string result_class(const trace_line& e) {
    if (!e.result) return "?";
    std::string out = *e.result < 0 ? "-" : *e.result == 0 ? "0" : "+";
    if (!e.note.empty() && e.note.rfind("fault ", 0) != 0) out += " (" + e.note + ")";
    return out;
}

// Joins the parts with "|": a fork by process 1 may give "process 1|generation 1 supervisor 0
// answering quick again|sys_fork|+|sys_read|sys_write|", with an empty object at the end. Any part
// added here splits uses that counted as one and so lengthens the sweep. The index is passed in so
// that loops over many uses build it once.
std::string signature_with(const history& h, const std::map<int, std::vector<std::size_t>>& by_pid, std::size_t n) {
    const trace_line& e = h.entry(n);
    const std::string& program = h.caller(n);
    std::string role = "other";
    std::string context;
    if (e.pid == 1 && program == "tyxinit") {
        role = "process 1";
        context = "generation " + std::to_string(generation_at(h, n));
        if (const supervisor_run* s = h.supervisor_at(n)) context += " supervisor " + std::to_string(supervisor_index(h, s->pid));
        if (const job_run* job = request_in_hand(h, n)) context += " answering " + job->label + (started_before(h, *job) ? " again" : "");
    } else if (program == "tyxinit") {
        if (const job_run* job = job_of(h, e.pid)) {
            role = "job child";
            context = job->label + (started_before(h, *job) ? " again" : "");
        } else if (supervisor_index(h, e.pid) >= 0) {
            // Still running tyxinit's code, as it has not yet reached its exec; it gets no
            // context, so the same step in the children of different supervisors can share a
            // signature.
            role = "supervisor child";
        }
    } else if (program == "tyxinitd") {
        role = "supervisor";
        context = std::to_string(supervisor_index(h, e.pid));
    }
    auto [before, after] = neighbours(h, by_pid, n);
    std::string object = message_of(e);
    // For an open the bytes are the path and for a console write the text, so opens of different
    // files stay apart.
    if (e.call == "sys_open" || (e.call == "sys_write" && !e.arguments.empty() && e.arguments[0] == "1")) object = e.bytes;
    return role + "|" + context + "|" + e.call + "|" + result_class(e) + "|" + (before ? before->call : "") + "|" +
           (after ? after->call : "") + "|" + object;
}

}  // namespace

// 64-bit FNV-1a, relying on unsigned wrap-around. Sampling and the choice of second points hang on
// its values, so it must give the same result on each run and platform, which std::hash doesn't
// promise; the unsigned char keeps bytes above 127 independent of char's sign.
uint64_t text_hash(const std::string& text) {
    constexpr uint64_t OFFSET_BASIS = 0xcbf29ce484222325ULL;
    constexpr uint64_t PRIME = 0x100000001b3ULL;
    uint64_t h = OFFSET_BASIS;
    for (unsigned char c : text) h = (h ^ c) * PRIME;
    return h;
}

// Numbers uses from 1 for each pair of program and call, across all pids running that program and
// all incarnations, in the order the calls were made rather than the order of their lines.
std::vector<call_use> uses_in(const history& h, const std::vector<std::string>& programs) {
    struct made {
        double at;
        std::size_t line;
    };
    std::map<std::pair<std::string, std::string>, std::vector<made>> calls;
    std::map<int, std::size_t> last_line_of;  // pid -> its line before
    for (std::size_t n = 0; n < h.size(); n++) {
        const trace_line& e = h.entry(n);
        auto found = last_line_of.find(e.pid);
        std::optional<std::size_t> before;
        if (found != last_line_of.end()) before = found->second;
        // Must come before the skips below: events and calls of other programs also count as the
        // pid's previous line.
        last_line_of[e.pid] = n;
        if (!is_call(e)) continue;
        const std::string& program = h.caller(n);
        if (std::find(programs.begin(), programs.end(), program) == programs.end()) continue;
        double at = static_cast<double>(n);
        if (MAY_BLOCK.count(e.call) != 0 && before) at = static_cast<double>(*before) + 0.5;
        // The key drops the "sys_" prefix, since rules name calls without it: sys_fork becomes
        // fork.
        calls[{program, e.call.substr(std::string("sys_").size())}].push_back({at, n});
    }
    std::vector<call_use> out;
    for (auto& [key, list] : calls) {
        std::stable_sort(list.begin(), list.end(), [](const made& a, const made& b) { return a.at < b.at; });
        for (std::size_t i = 0; i < list.size(); i++) out.push_back({key.first, key.second, static_cast<int>(i + 1), list[i].line});
    }
    // Back to trace order, so that callers dropping repeated signatures keep the earliest line; a
    // use number can therefore be higher than that of a later entry.
    std::sort(out.begin(), out.end(), [](const call_use& a, const call_use& b) { return a.line < b.line; });
    return out;
}

// Indexes the whole trace on each call; loops should build the index once and use signature_with.
std::string use_signature(const history& h, std::size_t n) { return signature_with(h, lines_by_pid(h), n); }

std::string describe_use(const history& h, std::size_t n) {
    const trace_line& e = h.entry(n);
    const std::string& program = h.caller(n);
    std::string who;
    if (e.pid == 1 && program == "tyxinit") {
        who = "process 1 (generation " + std::to_string(generation_at(h, n)) + ")";
    } else if (program == "tyxinit") {
        if (const job_run* job = job_of(h, e.pid)) who = "the child of " + job->label + " (pid " + std::to_string(e.pid) + ") before its exec";
        else if (supervisor_index(h, e.pid) >= 0) who = "the supervisor's child (pid " + std::to_string(e.pid) + ") before its exec";
        else who = "tyxinit pid " + std::to_string(e.pid);
    } else {
        who = program + " pid " + std::to_string(e.pid);
    }
    std::string call = e.body;
    if (call.size() > CALL_SHOWN) call = call.substr(0, CALL_SHOWN) + "...";
    std::string out = who + ": " + call;
    if (std::string message = message_of(e); !message.empty()) out += " [" + message + "]";
    if (e.pid == 1 && program == "tyxinit") {
        if (const job_run* job = request_in_hand(h, n)) {
            out += ", answering request " + std::to_string(job->request_number) + " (" + job->label + ")";
        }
    }
    return out;
}

// Uses on line end or later yield no points. A kept use gives two rules, such as
// tyxinit:write=crash@9 and tyxinit:write=crash-after@9, with one description between them.
std::vector<crash_point> crash_points_of(const history& reference, std::size_t end) {
    auto by_pid = lines_by_pid(reference);
    std::set<std::string> seen;
    std::vector<crash_point> out;
    for (const auto& use : uses_in(reference, SWEPT)) {
        if (use.line >= end) continue;
        if (!seen.insert(signature_with(reference, by_pid, use.line)).second) continue;
        std::string stem = use.program + ":" + use.call + "=";
        std::string at = "@" + std::to_string(use.use);
        std::string aimed_at = describe_use(reference, use.line);
        out.push_back({stem + "crash" + at, aimed_at});
        // An exit doesn't return, so there is no moment after it to crash in.
        if (use.call != "exit") out.push_back({stem + "crash-after" + at, aimed_at});
    }
    return out;
}

std::vector<crash_point> second_points_after(const history& single, const std::string& first_rule, std::size_t most) {
    auto struck = struck_line(single, first_rule);
    // Only a first point that struck process 1 itself is followed up. Refusing most == 0 here also
    // keeps the stride's division below from dividing by zero.
    if (!struck || single.entry(*struck).pid != 1 || single.caller(*struck) != "tyxinit" || most == 0) return {};
    std::size_t death = NO_LINE;
    for (const auto& [line, generation] : single.reincarnations()) {
        if (line > *struck) {
            death = line;
            break;
        }
    }
    if (death == NO_LINE) return {};
    // The new process 1 up to its "ready"; the first supervisor it starts
    // up to its adoption's read of the state file.
    std::size_t process_1_ready = NO_LINE;
    // Stays 0 when no supervisor was forked after the death; then only process 1's calls are
    // candidates.
    int supervisor = 0;
    for (const auto& s : single.supervisors()) {
        if (s.fork_line > death && supervisor == 0) supervisor = s.pid;
    }
    std::set<std::size_t> candidates;
    bool adopted = false;
    long state_fd = -1;
    for (std::size_t n = death + 1; n < single.size(); n++) {
        const trace_line& e = single.entry(n);
        if (!is_call(e)) continue;
        if (e.pid == 1 && single.caller(n) == "tyxinit" && process_1_ready == NO_LINE) {
            // Inserted before the check for the ready text, so the write of that text is itself a
            // candidate, as is the supervisor's first read of the state file below.
            candidates.insert(n);
            if (e.call == "sys_write" && e.bytes == PROCESS_1_READY) process_1_ready = n;
        }
        if (e.pid == supervisor && supervisor != 0 && single.caller(n) == "tyxinitd" && !adopted) {
            candidates.insert(n);
            // A failed open leaves the descriptor negative, so no read is taken for the adoption
            // until an open succeeds.
            if (e.call == "sys_open" && e.bytes == STATE_FILE) state_fd = e.result.value_or(-1);
            if (e.call == "sys_read" && state_fd >= 0 && number_in(e.arguments[0]) == state_fd) adopted = true;
        }
        if (process_1_ready != NO_LINE && (adopted || supervisor == 0)) break;
    }
    auto by_pid = lines_by_pid(single);
    std::set<std::string> seen;
    std::vector<call_use> steps;
    // Numbering runs over the whole trace, not just the candidates, because a rule's @N also
    // counts the uses before the first death.
    for (const auto& use : uses_in(single, SWEPT)) {
        if (candidates.count(use.line) == 0) continue;
        if (seen.insert(signature_with(single, by_pid, use.line)).second) steps.push_back(use);
    }
    std::vector<crash_point> out;
    if (steps.empty()) return out;
    uint64_t hash = text_hash(first_rule);
    // Spreads the picks evenly, from a start set by the first rule's hash. With 10 steps and most
    // = 3 the stride is 3, and a start of 1 picks steps 1, 4 and 7. With fewer steps than most the
    // stride is 1 and each step is taken.
    std::size_t stride = std::max<std::size_t>(1, steps.size() / most);
    for (std::size_t i = hash % stride, k = 0; i < steps.size() && out.size() < most; i += stride, k++) {
        const call_use& use = steps[i];
        // Alternates the two kinds along the picks, the hash's parity choosing the first: an odd
        // hash gives crash-after, crash, crash-after. An exit gets a plain crash whatever its
        // turn.
        bool after = (hash + k) % 2 == 1 && use.call != "exit";
        out.push_back({use.program + ":" + use.call + "=" + (after ? "crash-after" : "crash") + "@" + std::to_string(use.use),
                       describe_use(single, use.line)});
    }
    return out;
}

}  // namespace chaos
