/*
 * Checks the text form of the running_jobs table in both directions, and the functions that change
 * the table. write_state_file turns process1 and the used entries into text and stores it in a
 * single write; reclaim_running_jobs reads such text once, parses its job lines and fills the
 * table from index 0. The helpers put and table move plain values in and out of that shared table,
 * so that expected contents can be compared as vectors. Building a new init_harness empties the
 * table, which is why each row makes one and why a second harness can play the next process 1.
 */
#include <gtest/gtest.h>

#include <climits>

#include "init/state_file.h"
#include "init_fixture.h"

namespace {

using strings = std::vector<std::string>;

// Holds the four values that a job line carries, in the line's order. An entry's ended and status
// are not part of the text, so tests that care about them read the entry itself.
struct job {
    int32_t request_number;
    int32_t pid;
    int32_t start_time;
    std::string label;
};

// Writes straight into the given index, without the clock reading or the search for a free entry
// that record_running_job makes. Tests can thus leave gaps and use values such as negative pids.
// ended and status keep what they had.
void put(int index, const job& j) {
    running_job& e = running_jobs.entries[index];
    e.pid = j.pid;
    e.request_number = j.request_number;
    e.start_time = j.start_time;
    std::snprintf(e.label, sizeof e.label, "%s", j.label.c_str());
}

std::vector<job> table() {
    std::vector<job> out;
    for (const auto& e : running_jobs.entries) {
        // Pid 0 marks a free entry. The test is for nonzero and not for positive, so a negative
        // pid would show up in a comparison.
        if (e.pid != 0) out.push_back({e.request_number, e.pid, e.start_time, e.label});
    }
    return out;
}

// Lets EXPECT_EQ compare whole vectors of jobs.
bool operator==(const job& a, const job& b) {
    return a.request_number == b.request_number && a.pid == b.pid && a.start_time == b.start_time &&
           a.label == b.label;
}

// gtest prints values with this when a comparison fails; the quotes make leading and trailing
// spaces of a label visible.
std::ostream& operator<<(std::ostream& out, const job& j) {
    return out << "{" << j.request_number << " " << j.pid << " " << j.start_time << " '" << j.label << "'}";
}

class StateFile : public init_test {};

// Numbers go in with the runtime's append_decimal, whose table is in
// tests/runtime; the state text's own piece is append_text.
TEST_F(StateFile, AppendTextWritesWithoutTerminator) {
    char buffer[8];
    // The '#' filling shows where writing stopped: after "abc" the fourth byte is still '#'.
    // Callers must go by the returned length, as no NUL marks the end.
    std::memset(buffer, '#', sizeof buffer);
    EXPECT_EQ(append_text(buffer, "abc"), 3);
    EXPECT_EQ(std::string(buffer, 4), "abc#");
    EXPECT_EQ(append_text(buffer, ""), 0);
}

TEST_F(StateFile, TextListsHeaderThenUsedEntriesInIndexOrder) {
    struct row {
        const char* name;
        int32_t generation;
        int32_t supervisor;
        // Pairs of table index and job. One row names index 3 before index 1, yet its text has
        // entry 1 first, since the writer follows the table.
        std::vector<std::pair<int, job>> entries;
        std::string text;
    } rows[] = {
        {"no job", 1, 0, {}, "generation 1\nsupervisor 0\n"},
        {"one job", 1, 7, {{0, {1, 9, 130, "demo"}}}, "generation 1\nsupervisor 7\n1 9 130 demo\n"},
        {"free entries leave no line", 2, 7, {{3, {2, 11, 5, "b"}}, {1, {1, 10, 4, "a b "}}},
         "generation 2\nsupervisor 7\n1 10 4 a b \n2 11 5 b\n"},
        {"negative numbers", INT32_MIN, 0, {{0, {-5, 9, -1, "x"}}},
         "generation -2147483648\nsupervisor 0\n-5 9 -1 x\n"},
    };
    for (auto& r : rows) {
        // A new harness clears the table; otherwise the job put at index 0 by the second row would
        // appear again in the third row's text.
        init_harness h;
        process1.generation = r.generation;
        process1.supervisor_pid = r.supervisor;
        for (auto& [index, j] : r.entries) put(index, j);
        write_state_file();
        EXPECT_EQ(h.state_texts(), strings{r.text}) << r.name;
    }
}

TEST_F(StateFile, ThirtyTwoLongestJobLinesFitTheBuffer) {
    process1.generation = INT32_MIN;
    process1.supervisor_pid = INT32_MIN;
    const std::string label(63, 'L');
    // INT32_MIN is the longest number, at 11 characters, and as a pid it still counts as used
    // because it is not 0.
    for (int i = 0; i < MAX_RUNNING_JOBS; i++) put(i, {INT32_MIN, INT32_MIN, INT32_MIN, label});
    write_state_file();
    auto texts = state_texts();
    ASSERT_EQ(texts.size(), 1u);
    EXPECT_EQ(texts[0].size(), static_cast<size_t>(STATE_TEXT_LONGEST));
    // Each header line takes 11 + 11 + 1 = 23 bytes, 46 for both. A job line takes three numbers
    // of 11, three spaces, 63 label bytes and a newline, which is 100. So 46 + 32 * 100 = 3246.
    EXPECT_EQ(texts[0].size(), 3246u);
    EXPECT_EQ(texts[0].substr(texts[0].size() - 100),
              "-2147483648 -2147483648 -2147483648 " + label + "\n");
}

TEST_F(StateFile, WriteIsOpenOneWriteCloseAndSkippedWhenTheFileWillNotOpen) {
    write_state_file();
    EXPECT_EQ(trace(), (strings{"open /proc/tyxinit 1", "write 3 \"generation 1\nsupervisor 0\n\"", "close 3"}));

    // From here on calls go to the new harness, so its trace starts empty.
    init_harness h;
    h.k.script(nc::open, {-1});
    write_state_file();
    EXPECT_EQ(h.trace(), strings{"open /proc/tyxinit 1"}) << "no write and no message";
}

TEST_F(StateFile, ReclaimAppliesTheJobLineGrammar) {
    const std::string header = "generation 2\nsupervisor 7\n";
    struct row {
        const char* name;
        // Spaces alone separate the numbers. In "4\t21 350 tab" the tab ends the request number
        // and no pid follows, so the pid is 0 and the line is dropped. In "4 21\t350 tab" the pid
        // is already read, the start time becomes 0, and the label begins at the tab.
        std::string text;
        // Numbers are reduced modulo 2^32 before the sign is applied: 4294967297 gives 1, so
        // -4294967297 gives -1, and -4294967295 gives 1. A pid of 2147483648 wraps to INT32_MIN,
        // and as a pid must be positive that line is skipped.
        std::vector<job> jobs;
    } rows[] = {
        {"headers only", header, {}},
        {"one job", header + "4 21 350 my job\n", {{4, 21, 350, "my job"}}},
        {"last line without newline", header + "4 21 350 my job", {{4, 21, 350, "my job"}}},
        {"pid 0 skipped", header + "4 0 350 zero\n5 22 1 kept\n", {{5, 22, 1, "kept"}}},
        {"no label skipped", header + "4 21 350\n4 21 350 \n", {}},
        {"leading spaces of the label lost, inner and trailing kept", header + "4 21 350   my  job  \n",
         {{4, 21, 350, "my  job  "}}},
        {"any run of spaces separates", "4    21     350 x\n", {{4, 21, 350, "x"}}},
        {"a tab does not separate", "4\t21 350 tab\n", {}},
        {"a tab ends the numbers early", "4 21\t350 tab\n", {{4, 21, 0, "\t350 tab"}}},
        {"line must begin with a digit or a minus and a digit", " 4 21 350 x\n-x 21 350 y\n- 4 21 350 z\n", {}},
        {"a negative start time keeps its sign", header + "2 4 -1 logged\n", {{2, 4, -1, "logged"}}},
        {"a negative request number begins a job line", "-5 9 -2147483648 x\n", {{-5, 9, INT32_MIN, "x"}}},
        {"a minus wraps like the digits", "-4294967297 21 -4294967295 w\n", {{-1, 21, 1, "w"}}},
        {"a minus without a digit is no number", "4 21 - x\n4 21 -\n", {{4, 21, 0, "- x"}, {4, 21, 0, "-"}}},
        {"a negative pid is skipped", "4 -21 3 x\n", {}},
        {"bytes from 128 up are not digits", "\xb4 21 350 x\n4 21 350 caf\xc3\xa9\n",
         {{4, 21, 350, "caf\xc3\xa9"}}},
        {"a missing number is 0", "4 21 x\n", {{4, 21, 0, "x"}}},
        {"numbers wrap in 32 bits", "4294967297 21 4294967295 w\n", {{1, 21, -1, "w"}}},
        {"pid wrapping negative skipped", "1 2147483648 0 n\n", {}},
        {"label cut to 63", "1 2 3 " + std::string(70, 'q') + "\n", {{1, 2, 3, std::string(63, 'q')}}},
        {"empty lines skipped", "\n\n1 2 3 a\n\n", {{1, 2, 3, "a"}}},
    };
    for (auto& r : rows) {
        init_harness h;
        h.k.add_file("/proc/tyxinit", r.text);
        reclaim_running_jobs();
        EXPECT_EQ(table(), r.jobs) << r.name;
        // The message is expected only where something was reclaimed, and its count is of entries
        // taken, not of lines read.
        std::string message = r.jobs.empty() ? ""
                                             : "tyxinit: reclaimed " + std::to_string(r.jobs.size()) +
                                                   " running job(s) from /proc/tyxinit\n";
        EXPECT_EQ(h.fd1_text(), message) << r.name;
    }
}

TEST_F(StateFile, ReclaimReadsBackWhatWasWrittenNegativeNumbersIncluded) {
    // Negative request numbers and start times must survive the round trip. A reader that took no
    // minus sign would lose the first two of these jobs.
    const std::vector<job> jobs = {
        {INT32_MIN, 9, -1, "clock failed"}, {-7, INT32_MAX, INT32_MIN, "late"}, {0, 1, 0, "zero"}, {INT32_MAX, 2, 5, "x"}};
    for (size_t i = 0; i < jobs.size(); i++) put(static_cast<int>(i), jobs[i]);
    write_state_file();
    ASSERT_EQ(state_texts().size(), 1u);

    // Stands for the next process 1, with an empty table. The fixture still holds the calls of the
    // first one, so the text written there can be copied into the new kernel's file.
    init_harness next_incarnation;
    next_incarnation.k.add_file("/proc/tyxinit", state_texts()[0]);
    reclaim_running_jobs();
    EXPECT_EQ(table(), jobs);
}

TEST_F(StateFile, ReclaimTakesTheFirstThirtyTwoJobsAndFillsFromIndexZero) {
    std::string text = "generation 1\nsupervisor 3\n0 0 0 not a job\n";
    // Forty jobs with pids 101 to 140 for 32 entries. The line with pid 0 before them uses up no
    // entry, so entry 0 gets pid 101, entry 31 gets pid 132, and the last eight are dropped.
    for (int i = 1; i <= 40; i++) text += std::to_string(i) + " " + std::to_string(100 + i) + " 7 job\n";
    k.add_file("/proc/tyxinit", text);
    reclaim_running_jobs();
    for (int i = 0; i < MAX_RUNNING_JOBS; i++) {
        EXPECT_EQ(running_jobs.entries[i].pid, 101 + i);
        EXPECT_EQ(running_jobs.entries[i].request_number, 1 + i);
    }
    auto writes = k.calls_of(nc::write);
    // Three writes make up the message, and there is no fourth: reclaiming does not rewrite the
    // state file.
    ASSERT_EQ(writes.size(), 3u);
    EXPECT_EQ(writes[0].bytes, "tyxinit: reclaimed ");
    EXPECT_EQ(writes[1].bytes, "32");
    EXPECT_EQ(writes[2].bytes, " running job(s) from /proc/tyxinit\n");
}

TEST_F(StateFile, ReclaimReadsOnceWithinItsLimitAndClosesBeforeParsing) {
    k.add_file("/proc/tyxinit", "1 2 3 a\n");
    reclaim_running_jobs();
    auto t = trace();
    ASSERT_GE(t.size(), 3u);
    // The limit of 3391 is above the longest text of 3246 bytes, so a single read takes in
    // whatever write_state_file can produce. Only the first three calls are compared, as others
    // may follow them.
    EXPECT_EQ(strings(t.begin(), t.begin() + 3), (strings{"open /proc/tyxinit 0", "read 3 3391", "close 3"}));
}

TEST_F(StateFile, ReclaimSeesNoMoreThanItsReadLimit) {
    // The second line straddles byte 3391: only "4 5 6 lo" of it is read.
    std::string first = "1 2 3 " + std::string(3376, 'a') + "\n";
    // The first line is 6 + 3376 + 1 = 3383 bytes, which leaves 8 bytes of the limit for "4 5 6
    // lo".
    ASSERT_EQ(first.size() + std::string("4 5 6 lo").size(), static_cast<size_t>(RECLAIM_READ_LIMIT));
    k.add_file("/proc/tyxinit", first + "4 5 6 lost\n");
    reclaim_running_jobs();
    EXPECT_EQ(table(), (std::vector<job>{{1, 2, 3, std::string(63, 'a')}, {4, 5, 6, "lo"}}));
}

TEST_F(StateFile, NothingToReclaimIsSilent) {
    struct row {
        const char* name;
        std::function<void(init_harness&)> setup;
    } rows[] = {
        {"no state file", [](init_harness& h) { h.k.script(nc::open, {-1}); }},
        {"empty state file", [](init_harness& h) { h.k.add_file("/proc/tyxinit", ""); }},
        {"read fails", [](init_harness& h) {
             // The file holds a valid job line, so an empty table shows that nothing is parsed
             // after a failed read.
             h.k.add_file("/proc/tyxinit", "1 2 3 a\n");
             h.k.script(nc::read, {-1});
         }},
    };
    for (auto& r : rows) {
        init_harness h;
        r.setup(h);
        reclaim_running_jobs();
        EXPECT_TRUE(table().empty()) << r.name;
        EXPECT_EQ(h.fd1_text(), "") << r.name;
    }
}

TEST_F(StateFile, ReclaimTakesBackAJobThatIsNoLongerAChildAsEnded) {
    k.add_file("/proc/tyxinit", "generation 2\nsupervisor 7\n1 21 5 runs\n2 22 6 reaped\n3 23 7 ended\n");
    // Its exit status went to the previous incarnation and cannot be had again, so the entry is
    // marked ended with status 0. It is kept and not dropped, so that its end can still be
    // reported.
    not_children[22] = true;      // the previous incarnation reaped it, then died
    ended_pids[23] = {23, 0x200};  // ended meanwhile, not yet reaped
    reclaim_running_jobs();
    ASSERT_EQ(table().size(), 3u);
    struct row {
        int32_t pid;
        int32_t ended;
        int32_t status;
    } rows[] = {{21, 0, 0}, {22, 1, 0}, {23, 1, 0x200}};
    for (int i = 0; i < 3; i++) {
        EXPECT_EQ(running_jobs.entries[i].pid, rows[i].pid);
        EXPECT_EQ(running_jobs.entries[i].ended, rows[i].ended) << rows[i].pid;
        EXPECT_EQ(running_jobs.entries[i].status, rows[i].status) << rows[i].pid;
    }
    EXPECT_EQ(fd1_text(), "tyxinit: reclaimed 3 running job(s) from /proc/tyxinit\n");
}

TEST_F(StateFile, TheStateFileListsAPidOnlyOnAJobLine) {
    // 21 stands here as generation, as supervisor, as start time and inside a label, but never in
    // the second field of a job line. A spawned child relies on this answer when its gate closes
    // unopened, so a false match would run a job that was not written down.
    k.add_file("/proc/tyxinit", "generation 21\nsupervisor 21\n4 22 21 x21\n");
    EXPECT_FALSE(state_file_lists(21)) << "header numbers and labels are no pids";
    EXPECT_TRUE(state_file_lists(22));
}

TEST_F(StateFile, RecordingTakesTheLowestFreeEntryAndStampsTheClock) {
    put(0, {1, 10, 0, "a"});
    put(2, {3, 12, 0, "c"});
    k.now = 130;
    // The pid comes first here and the request number second, the reverse of their order in a job
    // line. Entries 0 and 2 are taken, so the job goes to index 1.
    record_running_job(11, 2, "b");
    EXPECT_EQ(running_jobs.entries[1].pid, 11);
    EXPECT_EQ(running_jobs.entries[1].request_number, 2);
    EXPECT_EQ(running_jobs.entries[1].start_time, 130);
    EXPECT_STREQ(running_jobs.entries[1].label, "b");

    ASSERT_TRUE(mark_running_job_ended(12, 0x100));
    EXPECT_EQ(running_jobs.entries[2].ended, 1);
    EXPECT_EQ(running_jobs.entries[2].status, 0x100);
    // Removal sets the pid to 0, which frees the entry, and also clears the label and the ended
    // mark. A mark left behind would make the entry's next job look finished.
    ASSERT_TRUE(remove_running_job(12));
    EXPECT_EQ(running_jobs.entries[2].pid, 0);
    EXPECT_EQ(running_jobs.entries[2].label[0], '\0');
    EXPECT_EQ(running_jobs.entries[2].ended, 0) << "a freed entry owes nothing";
    EXPECT_EQ(running_jobs.entries[2].request_number, 3) << "the other fields stay";
    EXPECT_FALSE(remove_running_job(12)) << "gone already";
    // Free entries have pid 0, so a plain search for 0 would match one; both functions must turn
    // it away.
    EXPECT_FALSE(remove_running_job(0)) << "a free entry is no job";
    EXPECT_FALSE(mark_running_job_ended(0, 0)) << "a free entry is no job";
}

TEST_F(StateFile, AFullTableRecordsNothing) {
    for (int i = 0; i < MAX_RUNNING_JOBS; i++) put(i, {i, 100 + i, 0, "j"});
    size_t before = k.calls.size();
    record_running_job(999, 77, "extra");
    // The search for a free entry comes before the clock is read, so a full table leads to no
    // kernel call.
    EXPECT_EQ(k.calls.size(), before) << "no clock reading for a job that is not recorded";
    for (const auto& e : running_jobs.entries) EXPECT_NE(e.pid, 999);
}

TEST_F(StateFile, ALabelStopsAtANewlineSoItCannotForgeAJobLine) {
    // Left whole, this label would put "5 77 0 forged" on a line of its own, and a later reclaim
    // would take pid 77 for a job. The label is cut as it is recorded, so the table and the text
    // agree.
    record_running_job(9, 1, "demo\n5 77 0 forged");
    EXPECT_STREQ(running_jobs.entries[0].label, "demo");
    write_state_file();
    EXPECT_EQ(state_texts(), strings{"generation 1\nsupervisor 0\n1 9 0 demo\n"});
}

}  // namespace
