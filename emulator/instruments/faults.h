// Faults on demand: a chosen native call of a chosen program fails with a
// chosen negative result, every time or only at its Nth use, a write
// comes back shorter than asked, or the process crashes at the call.
//
//   PROGRAM:CALL=RESULT[@N]        e.g. tyxinit:socketpair=-1, tyxinitd:write=-1@3
//   PROGRAM:write=short:BYTES[@N]  e.g. raster:write=short:100@2
//   PROGRAM:CALL=crash[@N]         e.g. tyxinit:fork=crash@2
//   PROGRAM:CALL=crash-after[@N]   e.g. tyxinit:fork=crash-after@3
//
// PROGRAM is the program's file name as the trace shows it, or "*" for any.
// CALL is a name of the call table, with or without "sys_". N counts the
// calls that match the rule across the whole machine, from 1.
//
// A crash is a SIGSEGV: "crash" as the process enters the call, which then
// never takes effect; "crash-after" once the call has taken effect, tyxemu's
// part of it included, before the process sees its result (a fork's child
// exists, a wait has reaped, a write to /proc/tyxinit has replaced it, an
// exec's new image is in place and dies before its first instruction). A
// crash of process 1 is its death, followed by its reincarnation. An exit
// never returns, so it takes "crash" only.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace tyxemu {

enum class fault_kind : uint8_t {
    fail,         // the call gives the rule's negative result
    short_write,  // a write of at most the rule's byte count
    crash,        // SIGSEGV at the call's entry
    crash_after,  // SIGSEGV between the call's effect and its return
};

struct fault_rule {
    std::string program;
    int32_t number = 0;       // the native call
    fault_kind kind = fault_kind::fail;
    int64_t value = -1;       // the result, or the byte count of a short write
    int64_t nth = 0;          // 0: every time
    int64_t seen = 0;         // matching calls so far
    std::string text;         // the rule as given, for the trace
};

struct fault_parse {
    std::optional<fault_rule> rule;
    std::string error;
};
fault_parse parse_fault(const std::string& text);

// Counts the call against the rule and says whether the fault strikes now.
bool fault_strikes(fault_rule& rule, const std::string& program, int32_t number);

// What every rule that strikes one call at its entry does to it. Every
// rule counts every call it matches, so that "@N" means the Nth use
// whatever other rules did to the earlier ones. A crash at the entry wins
// over everything; otherwise the first failure wins, and a crash after the
// call follows whatever the call came to.
enum class fault_effect : uint8_t { none, fail, crash };
struct call_faults {
    fault_effect effect = fault_effect::none;
    int64_t result = 0;       // fail: the call's result
    std::string crash_after;  // the crash-after rule that struck, unless the call crashes at once
    std::string note;         // for the trace: "fault RULE; fault RULE"
};
// byte_count is the call's third argument, which a short write cuts.
call_faults apply_faults(std::vector<fault_rule>& rules, const std::string& program, int32_t number,
                         int64_t& byte_count);

}  // namespace tyxemu
