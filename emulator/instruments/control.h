// The control interface: a FIFO that a test or a script writes lines to
// while the machine runs (see --help for the commands).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/unique_fd.h"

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

// The longest control line taken; a "type" line of a whole script fits.
constexpr std::size_t MAX_CONTROL_LINE = 65536;

class control_fifo {
public:
    control_fifo() = default;
    control_fifo(const control_fifo&) = delete;
    control_fifo& operator=(const control_fifo&) = delete;

    // Makes the FIFO when it is missing. One that is there is taken only
    // when it is a FIFO of tyxemu's own user that no group or other may
    // write: anyone else's would let them command the machine. Returns
    // why it is refused.
    std::optional<std::string> open(const std::string& path);
    int fd() const { return fd_.get(); }
    // Whole lines that have arrived, without their newlines. A line longer
    // than MAX_CONTROL_LINE is dropped as it comes, and counted.
    std::vector<std::string> read_lines();
    // Lines dropped since the last look.
    int take_discarded() { return std::exchange(discarded_, 0); }

private:
    unique_fd fd_;
    std::string pending_;
    bool discarding_ = false;  // within a line that is too long, until its newline
    int discarded_ = 0;
};

}  // namespace tyxemu
