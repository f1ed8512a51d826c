/*
 * Prints a misuse to standard error and aborts the process.
 */
#include <cstdio>
#include <cstdlib>

#include "fake_kernel.h"

namespace fake {

void report_misuse(const std::string& what) {
    std::fprintf(stderr, "fake kernel: %s\n", what.c_str());
    std::abort();
}

}  // namespace fake
