// The kernel's ways with one process of the machine that need no loop:
// a path opened as the process itself would open it, and the only way
// tyxemu signals a process.
#pragma once

#include <sys/types.h>

#include <string>

#include "process.h"
#include "unique_fd.h"

namespace tyxemu {

// What a path of the process names, resolved by the kernel inside the
// machine from its root and working directory (an O_PATH descriptor).
unique_fd open_in_machine(pid_t pid, const std::string& path);

// Only to a live record of this machine, through its pidfd, so that a
// reused pid is never hit; never to a thread or to tyxemu's own parent.
void signal_process(process& p, int signal);

}  // namespace tyxemu
