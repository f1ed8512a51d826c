// The crash points of the sweep, read from a boot's trace: each native
// call of tyxinit and tyxinitd at each of its uses, numbered as tyxemu
// counts a --fault rule's N (the calls that match PROGRAM:CALL across the
// machine, as each is made), and said in words, so that a run can tell
// which call and use it struck.
//
// A child of process 1 runs the tyxinit image until its exec: its gate
// reads and closes are tyxinit's calls too, and count in the same N.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "history.h"

namespace chaos {

struct call_use {
    std::string program;  // as a fault rule names it
    std::string call;     // without "sys_"
    int use = 0;          // the rule's N
    std::size_t line = NO_LINE;
};

// Every call of the programs in the trace, each with its N. The trace
// writes a call's line when it returns, while tyxemu counts it as it is
// made: a call that may block (a read, a poll, a sleep) was made just
// after its process's line before, any other one just before its own.
std::vector<call_use> uses_in(const history& h, const std::vector<std::string>& programs);

// The call of line n in words: who made it (process 1 and its
// generation, a job's child at its gate, a supervisor's child, a
// supervisor), the call as the trace shows it, and for process 1 the
// spawn request it was answering.
std::string describe_use(const history& h, std::size_t n);

// What a use is for, less what varies from one repetition to the next:
// uses with one signature strike the same step (an idle pass of a main
// loop, a KeepAlive job's third restart like its second), and the sweep
// keeps the first of each.
std::string use_signature(const history& h, std::size_t n);

struct crash_point {
    std::string rule;      // PROGRAM:CALL=crash@N or =crash-after@N
    std::string aimed_at;  // describe_use of the use in the reference boot
};

// From a reference boot, its lines before end: both crash points of
// every use of tyxinit and tyxinitd whose signature is new (an exit takes
// "crash" only).
std::vector<crash_point> crash_points_of(const history& reference, std::size_t end = NO_LINE);

// Pairs from the trace of a run whose one crash point killed process 1:
// a second point in the incarnation that followed, counted through that
// trace (the pair's first rule strikes where the single one did, so the
// second rule's N lands after the first death), among the new process 1's
// uses up to its "ready" and the new supervisor's up to its adoption's
// read of the state file. At most `most` of them, spread over those steps.
std::vector<crash_point> second_points_after(const history& single, const std::string& first_rule, std::size_t most);

// FNV-1a: a rule's place in a sample depends on its text alone, so that
// the sample stays the same when the boot's number of calls varies.
uint64_t text_hash(const std::string& text);

}  // namespace chaos
