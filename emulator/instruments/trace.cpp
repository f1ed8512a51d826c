/*
 * Wraps a stdio stream that is put in line-buffered mode, and gives each line to it in one fwrite
 * with its newline already attached. Before a successful open the stream is null and line() does
 * nothing.
 */
#include "instruments/trace.h"

#include "core/output_file.h"
#include "trace_format/trace_line.h"

namespace tyxemu {

namespace {
constexpr mode_t TRACE_MODE = 0644;
}  // namespace

trace_log::~trace_log() {
    if (file_ != nullptr) fclose(file_);
}

bool trace_log::open(const std::string& path, std::string& error) {
    unique_fd out = open_output_file(path, TRACE_MODE, error);
    if (!out) return false;
    file_ = fdopen(out.get(), "w");
    if (file_ == nullptr) {
        error = "cannot write " + path;
        return false;
    }
    // The stream closes the descriptor from here on; keeping it in the unique_fd as well would
    // close it twice.
    out.release();
    setvbuf(file_, nullptr, _IOLBF, 0);  // tests read it while the machine runs
    return true;
}

void trace_log::line(uint64_t tick, int32_t pid, const std::string& program, const std::string& body) {
    if (file_ == nullptr) return;
    std::string text = trace_format::line_text(tick, pid, program, body);
    text += '\n';
    fwrite(text.data(), 1, text.size(), file_);
}

}  // namespace tyxemu
