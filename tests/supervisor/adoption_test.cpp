/*
 * Checks how a new supervisor takes over running jobs from the state file. Labels are first loaded
 * into job_table through parse_job_file; adopt_running_jobs then reads the file, fills in the
 * records whose labels match and returns the highest request number it saw. That number matters
 * because the caller numbers its own requests after it. The table is global, so each case resets
 * it before loading.
 */
#include <gtest/gtest.h>

#include <cstdint>

#include <string>
#include <vector>

#include "fake_kernel.h"
#include "supervisor/adoption.h"
#include "supervisor/job_file.h"
#include "supervisor/spawn.h"
#include "supervisor_fixture.h"

namespace {

using supervisor_test::reset_supervisor;

// Loads one record per label, in order, so index i of job_table belongs to labels[i]. The kernel
// is local, which keeps these file calls out of the calls and console text that the test examines
// later. A failed ASSERT_EQ leaves this helper but not the test that called it.
void load_labels(const std::vector<std::string>& labels, const std::string& extra = "") {
    fake::kernel k;
    for (const auto& label : labels) {
        k.add_file("/t.job", "Program=/bin/x\nLabel=" + label + "\n" + extra);
        ASSERT_EQ(parse_job_file("/t.job"), 0);
    }
}

struct run_state {
    int32_t pid, request_number, start_time;
    bool operator==(const run_state&) const = default;
};
std::ostream& operator<<(std::ostream& out, const run_state& s) {
    return out << "{pid " << s.pid << ", request " << s.request_number << ", start " << s.start_time << "}";
}
run_state state_of(int index) {
    const job_spec& j = job_table[index];
    return {j.pid, j.request_number, j.start_time};
}
// What a loaded record shows as long as no line of the state file has been matched to it.
constexpr run_state stopped = {0, 0, 0};

const char* const HEADERS = "generation 1\nsupervisor 7\n";

// A job line holds the request number, pid, start time and label, whereas run_state puts the pid
// first: "4 21 350 getty" becomes {21, 4, 350}.
struct adoption_case {
    const char* behaviour;
    std::vector<std::string> labels;
    std::string state;
    // Request numbers are stored signed but compared unsigned, so 4294967295 shows as -1 in the
    // record and still beats 7 here.
    uint32_t highest;
    std::vector<run_state> states;  // of each loaded record, in order
    std::string console;
};

TEST(Adoption, MatchesListedJobsAndFindsTheHighestRequestNumber) {
    const adoption_case cases[] = {
        {"only the header lines", {"getty"}, HEADERS, 0, {stopped}, ""},
        {"a listed getty is adopted", {"getty"}, std::string(HEADERS) + "4 21 350 getty\n", 4, {{21, 4, 350}},
         "tyxinitd: adopting getty\n"},
        {"an unmatched line still counts for the highest number", {"getty"},
         std::string(HEADERS) + "9 30 10 gone\n4 21 350 getty\n", 9, {{21, 4, 350}}, "tyxinitd: adopting getty\n"},
        {"pid 0 is skipped and does not count", {"getty"}, std::string(HEADERS) + "12 0 5 getty\n", 0, {stopped}, ""},
        {"a line without a label is skipped", {"getty"}, std::string(HEADERS) + "12 5 5 \n13 5 5", 0, {stopped}, ""},
        {"a label differing in case or by a trailing space", {"getty", "web"},
         std::string(HEADERS) + "3 21 1 Getty\n5 22 1 web \n", 5, {stopped, stopped}, ""},
        {"two lines with one label and one record: the first line adopts it, the second still counts", {"getty"},
         std::string(HEADERS) + "3 21 1 getty\n6 22 2 getty\n", 6, {{21, 3, 1}}, "tyxinitd: adopting getty\n"},
        {"two lines and two records with one label: one line each, in order", {"getty", "web", "getty", "getty"},
         std::string(HEADERS) + "3 21 1 getty\n4 23 1 web\n6 22 2 getty\n", 6, {{21, 3, 1}, {23, 4, 1}, {22, 6, 2}, stopped},
         "tyxinitd: adopting getty\ntyxinitd: adopting web\ntyxinitd: adopting getty\n"},
        {"two records with one label: only the first is adopted", {"getty", "getty"},
         std::string(HEADERS) + "3 21 1 getty\n", 3, {{21, 3, 1}, stopped}, "tyxinitd: adopting getty\n"},
        {"inner spaces belong to the label; leading ones do not", {"my  job"},
         std::string(HEADERS) + "8   40   9     my  job\n", 8, {{40, 8, 9}}, "tyxinitd: adopting my  job\n"},
        {"a tab does not separate, so the line has no pid", {"x"}, std::string(HEADERS) + "8\t40 9 x\n", 0, {stopped},
         ""},
        {"the highest number is compared unsigned", {"a", "b"},
         std::string(HEADERS) + "4294967295 40 9 a\n7 41 9 b\n", 4294967295u, {{40, -1, 9}, {41, 7, 9}},
         "tyxinitd: adopting a\ntyxinitd: adopting b\n"},
        {"a negative start time keeps its sign", {"logged"}, std::string(HEADERS) + "2 4 -1 logged\n", 2,
         {{4, 2, -1}}, "tyxinitd: adopting logged\n"},
        {"a negative request number begins a job line and counts unsigned", {"n"},
         std::string(HEADERS) + "-2 4 -2147483648 n\n", 4294967294u, {{4, -2, INT32_MIN}}, "tyxinitd: adopting n\n"},
        {"a minus without a digit is no number", {"x"}, std::string(HEADERS) + "-x 4 5 x\n6 - 5 x\n", 0, {stopped},
         ""},
        {"the last line needs no newline", {"a"}, std::string(HEADERS) + "2 40 9 a", 2, {{40, 2, 9}},
         "tyxinitd: adopting a\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.behaviour);
        reset_supervisor();
        load_labels(c.labels);
        fake::kernel k;
        k.add_file(STATE_FILE_PATH, c.state);
        EXPECT_EQ(adopt_running_jobs(), c.highest);
        // Collecting job_count records and comparing whole vectors also catches a record too many
        // or too few.
        std::vector<run_state> states;
        for (int i = 0; i < job_count; i++) states.push_back(state_of(i));
        EXPECT_EQ(states, c.states);
        EXPECT_EQ(k.console(), c.console);
    }
}

TEST(Adoption, NoStateFileOrAnEmptyOneAdoptsNothing) {
    for (bool present : {false, true}) {
        reset_supervisor();
        load_labels({"getty"});
        fake::kernel k;
        if (present) k.add_file(STATE_FILE_PATH, "");
        EXPECT_EQ(adopt_running_jobs(), 0u);
        EXPECT_EQ(state_of(0), stopped);
        EXPECT_EQ(k.console(), "");
    }
}

TEST(Adoption, ADisabledJobIsAdoptedAndRestartedOnItsExit) {
    reset_supervisor();
    // Neither Disabled nor RunAtLoad keeps a running job from being adopted, and KeepAlive is
    // enough to bring it back after its exit.
    load_labels({"off"}, "Disabled=yes\nRunAtLoad=no\nKeepAlive=yes\n");
    fake::kernel k;
    supervisor_test::fake_pid1 pid1(k);
    k.add_file(STATE_FILE_PATH, std::string(HEADERS) + "2 50 60 off\n");
    EXPECT_EQ(adopt_running_jobs(), 2u);
    EXPECT_EQ(state_of(0), (run_state{50, 2, 60}));
    // Continues after the adopted request 2. The restart is therefore spawn 3, and the fake
    // answers it with pid 103, which is 100 plus the request number.
    next_request_number = 3;
    k.now = 1000;  // long after its start: due at once
    // The exit is matched to the adopted run by request 2 and pid 50. It only makes the job due;
    // the spawn comes from start_due_restarts.
    handle_job_exit(2, 50, 0);
    start_due_restarts();
    EXPECT_EQ(pid1.events, (std::vector<std::string>{"console: tyxinitd: adopting off", "console: tyxinitd: restarting off",
                                                     "spawn 3 off", "read spawned"}));
    EXPECT_EQ(state_of(0), (run_state{103, 3, 1000}));
}

// Near the largest text process 1 writes: 32 job lines with 10-digit numbers
// and 63-character labels, the last of them well past byte 2047. Every line
// must be seen.
TEST(Adoption, ReadsTheWholeStateFileOfTheLargestSize) {
    reset_supervisor();
    std::vector<std::string> labels;
    std::string state = "generation 2147483647\nsupervisor 2147483647\n";
    for (int i = 0; i < 32; i++) {
        // 61 letters and a number from 10 to 41 make 63 characters. The number keeps labels apart
        // when the letters repeat after 26.
        std::string label = std::string(61, 'a' + i % 26) + std::to_string(10 + i);
        labels.push_back(label);
        state += std::to_string(2147483600 + i) + " " + std::to_string(2147483000 + i) + " 2147483647 " + label + "\n";
    }
    // Two header lines of 22 bytes give 44. A job line is three 10-digit numbers, three spaces,
    // the label and a newline: 30 + 3 + 63 + 1 = 97, for 3148 bytes in all.
    ASSERT_EQ(state.size(), 44u + 32 * 97);
    load_labels(labels);
    fake::kernel k;
    k.add_file(STATE_FILE_PATH, state);
    EXPECT_EQ(adopt_running_jobs(), 2147483631u);
    for (int i = 0; i < 32; i++) EXPECT_EQ(state_of(i), (run_state{2147483000 + i, 2147483600 + i, 2147483647})) << i;
    auto reads = k.calls_of(native_call::read);
    // The text must arrive in a single read, so the count asked for has to cover the longest state
    // text without exceeding STATE_TEXT_SIZE.
    ASSERT_EQ(reads.size(), 1u);
    EXPECT_GE(reads[0].args[2], STATE_TEXT_LONGEST);
    EXPECT_LT(reads[0].args[2], STATE_TEXT_SIZE + 1);
}

}  // namespace
