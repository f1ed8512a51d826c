// The trace with every line in its place: tyxemu's own lines and those of
// the fast calls' records (fast_records.cpp), ordered by when each call
// took effect as other processes see it. A line waits while a write, close
// or dup2 that came in before it is still under way, whose record is not
// made yet; no longer than HOLD_LIMIT_NS, as a write may wait for room for
// as long as it likes. Once the machine has ended, lines go out at once.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "instruments/trace.h"

namespace tyxemu {

class merged_trace {
public:
    bool open(const std::string& path, std::string& error) { return file_.open(path, error); }
    bool enabled() const { return file_.enabled(); }

    // at_ns: when the line's call took effect as other processes see it.
    void add(int64_t at_ns, uint64_t tick, int32_t pid, const std::string& program, const std::string& body);
    // The earliest giving call under way in the routines at the last
    // taking of their records, or 0.
    void set_giving_since(int64_t ns) { giving_since_ns_ = ns; }
    int64_t giving_since() const { return giving_since_ns_; }
    bool holding() const { return !held_.empty(); }
    // Writes the lines before giving_since (0: none under way) and those
    // held too long; everything: all of them, and every line after at once.
    void release(int64_t giving_since, bool everything);

private:
    struct held_line {
        int64_t at_ns = 0;
        uint64_t order = 0;  // the order they were added in, for lines of one time
        uint64_t tick = 0;
        int32_t pid = 0;
        std::string program;
        std::string body;
    };
    trace_log file_;
    std::vector<held_line> held_;
    uint64_t added_ = 0;
    int64_t giving_since_ns_ = 0;
    bool closed_ = false;  // the machine has ended
};

}  // namespace tyxemu
