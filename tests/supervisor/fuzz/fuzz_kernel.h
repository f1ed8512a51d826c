// A tiny fake kernel for tyxinitd's fuzz targets: one file whose content is
// the fuzzer's input, a console that swallows output, and a channel whose
// reads come from a second input. Anything malformed aborts.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>

namespace fuzz_kernel {

struct process_exit {};

inline void check(bool ok) {
    if (!ok) std::abort();
}

// The one file that sys_open finds, and its content.
void set_file(const char* path, const uint8_t* data, size_t size);
// A second file (the job directory's listing is not modelled: getdents ends).
void set_second_file(const char* path, const uint8_t* data, size_t size);
// Channel reads take consecutive chunks of this input.
void set_channel(const uint8_t* data, size_t size);
void reset_clock();

}  // namespace fuzz_kernel
