// tyxattr: one attribute or index command per run, straight onto the
// kernel's five attribute and index calls. The tool keeps no state; every
// command ends the process through exit_process.
#pragma once

#include <stdint.h>

constexpr int32_t SCRATCH_BUFFER_SIZE = 512;
// The most value bytes asked of sys_attr_get; one byte stays for the NUL.
constexpr int32_t ATTR_VALUE_CAPACITY = 255;
// The most identifiers asked of sys_index_find.
constexpr int32_t FIND_CAPACITY = 64;

static_assert(ATTR_VALUE_CAPACITY + 1 <= SCRATCH_BUFFER_SIZE);
static_assert(FIND_CAPACITY * static_cast<int32_t>(sizeof(uint64_t)) == SCRATCH_BUFFER_SIZE,
              "64 identifiers fill the scratch buffer exactly");

// Runs the command that argv names and ends the process.
[[noreturn]] void tyxattr_main(int argc, char** argv);
