// The console: a pseudo-terminal. Its output goes to tyxemu's standard
// output and, byte for byte as the programs wrote it (output processing
// is off, so no CR is added), to the console log. On a terminal, tyxemu's
// standard input is put in raw mode and its keys go to the console.
#pragma once

#include <termios.h>

#include <optional>
#include <string>

#include "core/unique_fd.h"

namespace tyxemu {

// Pressed twice in a row on tyxemu's terminal, this key leaves.
constexpr char LEAVE_KEY = 0x1d;  // Ctrl-]

class console {
public:
    console() = default;
    ~console();
    console(const console&) = delete;
    console& operator=(const console&) = delete;

    // Opens the pty (and the log when a path is given). Returns an error.
    std::optional<std::string> open(const std::string& log_path, bool copy_to_stdout);
    const std::string& device_path() const { return slave_path_; }
    // After a failed open: the host has no /dev/pts at all.
    bool no_pseudo_terminals() const { return no_ptys_; }
    int master_fd() const { return master_.get(); }

    // Moves what the programs wrote to stdout and the log. Returns false
    // when nothing could be read.
    bool pump();
    void type(const std::string& bytes);
    // Whether the console has shown this text since the start.
    void watch_for(const std::string& text) { until_ = text; }
    bool seen() const { return seen_; }

    // Keys from a terminal on standard input; false once the leave key came twice.
    bool take_keys();
    bool keys_wanted() const { return keys_open_; }
    void enter_raw_mode();   // only when standard input is a terminal
    void copy_window_size();

private:
    void note_output(const char* data, std::size_t size);
    void tell_leave_key_once();

    unique_fd master_;
    unique_fd keep_slave_;  // keeps the pty alive while no program holds it
    unique_fd log_;
    bool copy_to_stdout_ = true;
    std::string slave_path_;
    std::string until_;
    std::string tail_;
    bool seen_ = false;
    bool raw_terminal_ = false;
    bool keys_open_ = false;
    bool leave_pending_ = false;
    bool told_leave_key_ = false;
    bool no_ptys_ = false;
    termios saved_terminal_{};
};

}  // namespace tyxemu
