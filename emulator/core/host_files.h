// Small reads of the host's file system.
#pragma once

#include <string>

namespace tyxemu {

// What the symbolic link at path points to, or "" when it is not a link
// or cannot be read.
std::string read_link(const std::string& path);

}  // namespace tyxemu
