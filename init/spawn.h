// Starting one job on the supervisor's request: fork, then in the child a
// wait at the job's gate, a new session, the standard descriptors, the
// terminal, and the program.
//
// The gate is a socket pair between process 1 and the child. A job runs
// only once process 1 has written it down in the state file: should
// process 1 die between the fork and that write, no one would know of the
// job, and the next supervisor would start it a second time. So process 1
// first tells the child its pid, then, once the state file is written (or
// its write failed, which is no death), opens the gate. A child whose gate
// closes unopened (a reincarnated process 1 closes what its previous
// incarnation left open) runs the job only if the state file lists its
// pid, and otherwise ends without running anything.
#pragma once

#include <stdint.h>

#include "native.h"

// The two messages on a gate, told apart by their sizes (a socket pair
// hands each write to one read): the child's pid, then the opening.
constexpr int32_t GATE_PID_SIZE = sizeof(int32_t);
constexpr char GATE_OPEN = 'o';
constexpr int32_t GATE_OPEN_SIZE = 1;

// Forks the job described by a received request. Returns the child's pid in
// process 1, or -1 when the gate or the fork failed; never returns in the
// child. Writes the request's three forced NULs; otherwise only reads it.
// After a positive result the caller writes the job down, then calls
// open_spawn_gate.
int32_t spawn_job(spawn_request& request);

// Lets the child of the last spawn_job run its program, and closes the gate.
void open_spawn_gate();

// In the child: when path names a file, closes fd and opens the path, which
// then takes the lowest free descriptor (normally fd itself).
void redirect_stdio(const char* path, int32_t fd, int32_t flags);
