// /proc/tyxinit, the file that tyxemu keeps for process 1 in its /proc.
// Each write replaces the content whole, and readers only ever see whole
// writes: each write makes a new file that is put in place of the old at
// once, and a reader keeps the file it opened.
//
// Process 1's writes come one of two ways: at tyxemu, on a descriptor it
// opened there (write), or, from the fast path, as the messages of its
// state socket (take_socket), which tyxemu puts in place whenever it
// looks (settle): at once when the socket has something, before every
// open at tyxemu, which a read of the file always is, and before every
// write at tyxemu, so that no write overtakes one made before it.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/deferred_close.h"
#include "core/unique_fd.h"

namespace tyxemu {

// Its name in tyxemu's /proc.
constexpr std::string_view TYXINIT_FILE_NAME = "tyxinit";
// More than its longest text by far; a larger write fails.
constexpr std::size_t MAX_TYXINIT_WRITE = 1 << 20;

class tyxinit_store {
public:
    // Makes the file, empty, in proc_dir; each new content is written in
    // work_dir first. False when it cannot.
    bool open(const std::string& proc_dir, const std::string& work_dir);
    // Whether the file is /proc/tyxinit as it is now.
    bool is(const struct stat& info) const;
    // Replaces the content whole, after what the socket holds.
    bool write(const std::string& bytes);

    // tyxemu's end of process 1's state socket: only messages whose sender
    // is the process writer (a host pid) count. What the socket before it
    // still held is put in place first. False, and nothing taken, for
    // anything but a local packet socket.
    bool take_socket(unique_fd peer, pid_t writer);
    int socket_fd() const { return socket_.get(); }
    // Puts the last of the socket's messages in place, if it has any.
    void settle();

private:
    bool put_in_place(const std::string& content);

    std::string shown_path_;
    std::string fresh_path_;
    dev_t device_ = 0;  // the file /proc/tyxinit is now: each write makes a new one
    ino_t inode_ = 0;
    unique_fd file_;  // held, so that a replaced file is freed by closer_
    std::optional<deferred_closer> closer_;
    unique_fd socket_;
    pid_t writer_ = 0;
    std::unique_ptr<char[]> message_;  // left untouched until a message fills it
};

}  // namespace tyxemu
