// /proc/tyxinit, the file that tyxemu keeps for process 1 in its /proc.
// Readers only ever see whole writes: each write makes a new file that is
// put in place of the old at once, and a reader keeps the file it opened.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "core/deferred_close.h"
#include "core/unique_fd.h"

namespace tyxemu {

// Its name in tyxemu's /proc.
constexpr std::string_view TYXINIT_FILE_NAME = "tyxinit";

class tyxinit_store {
public:
    // Makes the file, empty, in proc_dir; each new content is written in
    // work_dir first. False when it cannot.
    bool open(const std::string& proc_dir, const std::string& work_dir);
    // Whether the file is /proc/tyxinit as it is now.
    bool is(const struct stat& info) const;
    // A new open for writing. The opens not in in_use (no descriptor refers
    // to them any more) are forgotten: what they wrote can never grow again.
    int64_t new_writer(const std::set<int64_t>& in_use);
    // A write on an open for writing: the first replaces the content whole,
    // later ones on the same open add to what that open wrote.
    bool write(int64_t writer, const std::string& bytes);

private:
    std::string shown_path_;
    std::string fresh_path_;
    std::map<int64_t, std::string> writers_;
    int64_t next_writer_ = 1;
    dev_t device_ = 0;  // the file /proc/tyxinit is now: each write makes a new one
    ino_t inode_ = 0;
    unique_fd file_;  // held, so that a replaced file is freed by closer_
    std::optional<deferred_closer> closer_;
};

}  // namespace tyxemu
