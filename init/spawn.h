// Starting one job on the supervisor's request: fork, then in the child a
// new session, the standard descriptors, the terminal, and the program.
#pragma once

#include <stdint.h>

#include "native.h"

// Forks the job described by a received request. Returns the child's pid in
// process 1, or -1 when the fork failed; never returns in the child. Writes
// the request's three forced NULs; otherwise only reads it.
int32_t spawn_job(spawn_request& request);

// In the child: when path names a file, closes fd and opens the path, which
// then takes the lowest free descriptor (normally fd itself).
void redirect_stdio(const char* path, int32_t fd, int32_t flags);
