#include "trace.h"

#include "output_file.h"

namespace tyxemu {

namespace {
constexpr mode_t TRACE_MODE = 0644;
}  // namespace

std::string quote_bytes(std::string_view bytes, std::size_t limit) {
    static const char digits[] = "0123456789abcdef";
    std::string out = "\"";
    std::size_t shown = bytes.size() < limit ? bytes.size() : limit;
    for (std::size_t i = 0; i < shown; i++) {
        unsigned char byte = static_cast<unsigned char>(bytes[i]);
        switch (byte) {
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        default:
            if (byte >= 0x20 && byte < 0x7f) {
                out += static_cast<char>(byte);
            } else {
                out += "\\x";
                out += digits[byte >> 4];
                out += digits[byte & 0xf];
            }
        }
    }
    out += "\"";
    if (shown < bytes.size()) out += "...";
    return out;
}

std::string hex(uint64_t value) {
    static const char digits[] = "0123456789abcdef";
    if (value == 0) return "0x0";
    std::string reversed;
    while (value != 0) {
        reversed += digits[value & 0xf];
        value >>= 4;
    }
    return "0x" + std::string(reversed.rbegin(), reversed.rend());
}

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
    out.release();
    setvbuf(file_, nullptr, _IOLBF, 0);  // tests read it while the machine runs
    return true;
}

void trace_log::line(uint64_t tick, int32_t pid, const std::string& program, const std::string& text) {
    if (file_ == nullptr) return;
    fprintf(file_, "%llu %d %s %s\n", static_cast<unsigned long long>(tick), pid,
            program.empty() ? "?" : program.c_str(), text.c_str());
}

}  // namespace tyxemu
