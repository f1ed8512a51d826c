// Faults on demand: a chosen native call of a chosen program fails with a
// chosen negative result, every time or only at its Nth use, or a write
// comes back shorter than asked.
//
//   PROGRAM:CALL=RESULT[@N]        e.g. tyxinit:socketpair=-1, tyxinitd:write=-1@3
//   PROGRAM:write=short:BYTES[@N]  e.g. raster:write=short:100@2
//
// PROGRAM is the program's file name as the trace shows it, or "*" for any.
// CALL is a name of the call table, with or without "sys_". N counts the
// calls that match the rule across the whole machine, from 1.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace tyxemu {

struct fault_rule {
    std::string program;
    int32_t number = 0;       // the native call
    bool short_write = false;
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

}  // namespace tyxemu
