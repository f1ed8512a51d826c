// The files tyxemu writes for its user (--trace, --console-log, --fb-dump,
// --fb-png), opened so that a link planted at their path cannot turn a
// write of tyxemu's into a write of somewhere else.
#pragma once

#include <sys/types.h>

#include <string>

#include "core/unique_fd.h"

namespace tyxemu {

// Creates or empties path for writing; a symbolic link at its last
// component is refused, never followed. Invalid, with why in error, when
// it cannot be opened.
unique_fd open_output_file(const std::string& path, mode_t mode, std::string& error);

}  // namespace tyxemu
