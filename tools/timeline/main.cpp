// timeline: a picture of a boot from tyxemu's trace.
//
//     timeline [--tick-us N] TRACE [OUT.svg]
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

#include "tools/timeline/boot_story.h"
#include "tools/timeline/svg.h"

namespace {

constexpr int EXIT_DONE = 0;
constexpr int EXIT_FAILED = 1;
// Kept apart from EXIT_FAILED: this one is for a wrong command line, the other for files that
// cannot be read, used or written.
constexpr int EXIT_USAGE = 2;

// Returns the exit status, so that a caller can print and leave in one statement. An empty problem
// prints the usage alone.
int usage(const std::string& problem) {
    if (!problem.empty()) std::cerr << "timeline: " << problem << "\n";
    std::cerr << "usage: timeline [--tick-us N] TRACE [OUT.svg]\n"
                 "  TRACE is what tyxemu --trace wrote; the picture goes to OUT.svg or standard output.\n"
                 "  --tick-us is the tick tyxemu ran with (default 10000), for the axis in seconds.\n";
    return EXIT_USAGE;
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    int64_t tick_us = timeline::DEFAULT_TICK_US;
    std::vector<std::string> files;
    for (size_t i = 0; i < args.size(); i++) {
        if (args[i] == "--tick-us") {
            // The bound is tested before ++i below takes the value, which also keeps the number
            // from being read as a file name.
            if (i + 1 >= args.size()) return usage("--tick-us needs a number");
            try {
                tick_us = std::stoll(args[++i]);
            } catch (...) {
                // An unreadable number becomes 0, so the test below turns it away together with
                // zero and negative ones.
                tick_us = 0;
            }
            if (tick_us <= 0) return usage("--tick-us needs a positive number");
        } else if (args[i].rfind("--", 0) == 0) {
            return usage("unknown option " + args[i]);
        } else {
            files.push_back(args[i]);
        }
    }
    if (files.empty() || files.size() > 2) return usage("");
    std::ifstream trace(files[0]);
    if (!trace) {
        std::cerr << "timeline: cannot read " << files[0] << "\n";
        return EXIT_FAILED;
    }
    const timeline::boot_story story = timeline::read_boot_story(trace);
    // Tested before the output is opened, so an input that is no trace leaves an existing OUT.svg
    // as it was.
    if (story.rows.empty()) {
        std::cerr << "timeline: no trace line found in " << files[0] << " (a trace is what tyxemu --trace writes)\n";
        return EXIT_FAILED;
    }
    if (files.size() == 1) {
        timeline::write_svg(story, tick_us, std::cout);
        return EXIT_DONE;
    }
    std::ofstream out(files[1]);
    timeline::write_svg(story, tick_us, out);
    // Closing flushes the last buffered bytes, so the stream is tested afterwards. A failed open
    // also leaves the stream in a failed state, so this one test covers opening, writing and
    // closing.
    out.close();
    if (!out) {
        std::cerr << "timeline: cannot write " << files[1] << "\n";
        return EXIT_FAILED;
    }
    return EXIT_DONE;
}
