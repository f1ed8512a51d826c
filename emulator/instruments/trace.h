// The trace: one line per native call, and one per event of note.
//
//   TICK PID PROGRAM sys_NAME(ARG, ...) = RESULT[ (NOTE)]
//   TICK PID PROGRAM -- EVENT
//
// TICK is sys_uptime at the call's entry, PID the TyxOS pid, PROGRAM the
// file name of the program. Strings and buffers are quoted with C escapes
// and cut after BUFFER_SHOWN bytes ("..." follows a cut); pointers are hex.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>

namespace tyxemu {

constexpr std::size_t BUFFER_SHOWN = 64;

std::string quote_bytes(std::string_view bytes, std::size_t limit = BUFFER_SHOWN);
std::string hex(uint64_t value);

class trace_log {
public:
    trace_log() = default;
    ~trace_log();
    trace_log(const trace_log&) = delete;
    trace_log& operator=(const trace_log&) = delete;

    bool open(const std::string& path, std::string& error);
    bool enabled() const { return file_ != nullptr; }
    void line(uint64_t tick, int32_t pid, const std::string& program, const std::string& text);

private:
    FILE* file_ = nullptr;
};

}  // namespace tyxemu
