// The control interface: a FIFO that a test or a script writes lines to
// while the machine runs (see --help for the commands).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace tyxemu {

enum class control_verb { crash, kill, freeze, thaw, type, stop };

struct control_command {
    control_verb verb = control_verb::stop;
    int32_t pid = 0;
    std::string text;  // type: the bytes to type, escapes decoded
};

std::optional<control_command> parse_control_line(const std::string& line);

// Decodes \n \r \t \\ \e and \xHH; any other byte stands for itself.
std::string unescape(const std::string& text);

class control_fifo {
public:
    control_fifo() = default;
    ~control_fifo();
    control_fifo(const control_fifo&) = delete;
    control_fifo& operator=(const control_fifo&) = delete;

    bool open(const std::string& path);  // makes the FIFO when it is missing
    int fd() const { return fd_; }
    // Whole lines that have arrived, without their newlines.
    std::vector<std::string> read_lines();

private:
    int fd_ = -1;
    std::string pending_;
};

}  // namespace tyxemu
