/*
 * Records a misuse as a test failure, then returns.
 */
#include <gtest/gtest.h>

#include "fake_kernel.h"

namespace fake {

void report_misuse(const std::string& what) { ADD_FAILURE() << what; }

}  // namespace fake
