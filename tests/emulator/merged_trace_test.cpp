// The trace's order: lines go out by the time their call took effect,
// wait while an earlier giving call is under way, but not past the hold
// limit, and all go at the end, after which a line goes out at once.
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "core/host_clock.h"
#include "instruments/merged_trace.h"
#include "temp_folder.h"

namespace {

using tyxemu::merged_trace;

using tyxemu::NS_PER_MS;
// Far beyond the hold limit either way: a line that long ago is overdue,
// and one that far ahead is never, however slowly the test runs.
constexpr int64_t FAR_NS = 10 * 1000 * NS_PER_MS;

// The body of each line written so far ("-- a" for add(..., "-- a")).
std::vector<std::string> bodies(const std::string& path) {
    std::ifstream in(path);
    std::vector<std::string> out;
    for (std::string line; std::getline(in, line);) out.push_back(line.substr(line.find("--")));
    return out;
}

struct trace_fixture {
    test_support::temp_folder folder;
    std::string path = folder.path() + "/trace";
    merged_trace trace;
    trace_fixture() {
        std::string error;
        EXPECT_TRUE(trace.open(path, error)) << error;
    }
    void add(int64_t at_ns, const std::string& name) { trace.add(at_ns, 0, 1, "p", "-- " + name); }
};

TEST(MergedTrace, LinesGoOutInTheOrderOfTheirEffectOnceNoGivingCallIsBeforeThem) {
    trace_fixture t;
    const int64_t now = tyxemu::monotonic_ns() + FAR_NS;
    t.add(now + 3, "third");
    t.add(now + 1, "first");
    t.add(now + 2, "second");
    t.add(now + 2, "second, added later");
    t.trace.release(now + 2, false);
    EXPECT_EQ(bodies(t.path), (std::vector<std::string>{"-- first"})) << "a write under way since +2 holds the rest";
    EXPECT_TRUE(t.trace.holding());
    t.trace.release(0, false);
    EXPECT_EQ(bodies(t.path),
              (std::vector<std::string>{"-- first", "-- second", "-- second, added later", "-- third"}));
    EXPECT_FALSE(t.trace.holding());
}

TEST(MergedTrace, ALineHeldPastTheLimitGoesOutAndTheEndTakesAll) {
    trace_fixture t;
    const int64_t now = tyxemu::monotonic_ns();
    t.add(now - FAR_NS + 1, "overdue");
    t.add(now + FAR_NS, "recent");
    t.trace.release(now - FAR_NS, false);
    EXPECT_EQ(bodies(t.path), (std::vector<std::string>{"-- overdue"}));
    t.trace.release(now - FAR_NS, true);
    EXPECT_EQ(bodies(t.path), (std::vector<std::string>{"-- overdue", "-- recent"}));
    t.add(now + 5, "after the end");
    EXPECT_FALSE(t.trace.holding()) << "once the machine has ended a line goes out at once";
    EXPECT_EQ(bodies(t.path).back(), "-- after the end");
}

}  // namespace
