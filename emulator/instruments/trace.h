// The trace file: tyxemu's lines (trace_format/trace_line.h), each written
// whole as it is given, so that a test can read the file while the
// machine runs.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

namespace tyxemu {

class trace_log {
public:
    trace_log() = default;
    ~trace_log();
    trace_log(const trace_log&) = delete;
    trace_log& operator=(const trace_log&) = delete;

    bool open(const std::string& path, std::string& error);
    bool enabled() const { return file_ != nullptr; }
    // body: what follows the program (trace_format's event_text or call_text).
    void line(uint64_t tick, int32_t pid, const std::string& program, const std::string& body);

private:
    FILE* file_ = nullptr;
};

}  // namespace tyxemu
