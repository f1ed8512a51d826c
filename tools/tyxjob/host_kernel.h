// The few native calls that the supervisor's job-file parser and directory
// loader make, answered from the host's file system for tyxjob.
//
// Nothing but what the parser is shown can be read: "/etc/tyxinit" and the
// paths under it stand for one host directory, and single files are mapped
// by their TyxOS path. Everything the parser writes to the console is kept,
// not printed.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>

namespace tyxjob {

struct host_kernel {
    std::string directory;                        // host folder behind "/etc/tyxinit", or ""
    std::map<std::string, std::string> files;     // TyxOS path -> host path
    std::string console;                          // the parser's messages
    // Called when the parser opens a file (not the directory), with the
    // TyxOS path, the host path and the result of the open.
    std::function<void(const std::string&, const std::string&, int32_t)> on_open;

    // The host path behind a TyxOS path, or "" when it names nothing shown.
    std::string host_path(const std::string& guest) const;
    void clear();
};

// The one kernel that the sys_* functions answer from.
host_kernel& kernel();

}  // namespace tyxjob
