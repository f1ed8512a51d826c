// What a trace tells of a boot: one row per process, from its start to its
// end, and the moments worth marking.
#pragma once

#include <cstdint>
#include <istream>
#include <string>
#include <vector>

namespace timeline {

enum class mark_kind {
    job_restart,          // a KeepAlive job started again by the supervisor
    supervisor_restart,   // process 1 started a supervisor after the last one died
    supervisor_replaced,  // process 1 killed a silent supervisor and started another
    death,                // process 1 died
    reincarnation,        // process 1 came back with a higher generation
    safe_mode,
    frozen,
    thawed,
};

// The class name in the picture: "job-restart", "death", ...
const char* mark_class(mark_kind kind);

struct mark {
    int64_t tick;
    mark_kind kind;
    std::string text;  // "restart", "gen 2", ...
};

struct generation_span {
    int64_t start;
    int32_t generation;
};

struct process_row {
    int32_t pid = 0;
    std::string label;    // the job's label when process 1 started it for the supervisor
    std::string program;  // the file name it runs last
    int64_t start = 0;
    int64_t end = -1;     // -1: still running when the trace ends
    std::string end_text; // "exited with status 0", "killed by signal 9"
    bool supervisor = false;
    std::vector<generation_span> generations;  // process 1 only
    std::vector<mark> marks;

    // "hello (pid 3)", "tyxinitd (pid 2)"
    std::string title() const;
};

struct boot_story {
    std::vector<process_row> rows;  // in order of start, process 1 first
    int64_t last_tick = 0;
};

boot_story read_boot_story(std::istream& trace);

}  // namespace timeline
