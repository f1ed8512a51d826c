// tyxemu's descriptors have the project's one owner.
#pragma once

#include "host/unique_fd.h"

namespace tyxemu {

using tyxos::unique_fd;

}  // namespace tyxemu
