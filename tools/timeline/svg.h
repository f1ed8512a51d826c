// The boot story as an SVG picture that any browser opens: a time axis in
// ticks and seconds, one row per process with its bar, and the marks.
//
// For readers other than people (the tests), every row is a
// <g class="row" data-pid=... data-label=...> with a <text class="row-label">,
// its bars are <rect class="bar ..."> with data-start and data-end, and every
// mark is a <g class="mark KIND" data-tick=...> with a <text class="mark-label">.
#pragma once

#include <cstdint>
#include <ostream>

#include "tools/timeline/boot_story.h"

namespace timeline {

constexpr int64_t DEFAULT_TICK_US = 10000;

void write_svg(const boot_story& story, int64_t tick_us, std::ostream& out);

}  // namespace timeline
