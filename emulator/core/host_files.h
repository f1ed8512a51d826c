// Small reads and writes of the host's files.
#pragma once

#include <cstddef>
#include <string>

namespace tyxemu {

// What the symbolic link at path points to, or "" when it is not a link
// or cannot be read.
std::string read_link(const std::string& path);

// Writes text to a file that is there already (a process's id maps, a
// cgroup's limits) in one write, as those files of the kernel want it.
bool write_text(const std::string& path, const std::string& text);

// Writes all of data, again after an interruption; false on an error.
bool write_all(int fd, const void* data, std::size_t size);

}  // namespace tyxemu
