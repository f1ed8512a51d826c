// The boot picture from a trace that the real tyxemu writes now: a job
// kept alive and restarted, then process 1 crashed once. Guards the
// reading of the trace against a change of its format.
#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>

#include "tools/timeline/boot_story.h"
#include "tyxemu_runner.h"

namespace {

using timeline::mark_kind;

bool has_mark(const timeline::process_row& row, mark_kind kind, const std::string& text) {
    return std::any_of(row.marks.begin(), row.marks.end(),
                       [&](const timeline::mark& m) { return m.kind == kind && m.text == text; });
}

TEST(TimelineSystem, ABootUnderTyxemuBecomesRowsAndMarks) {
    tyxemu_test::test_root root;
    root.add_program("/sbin/tyxinit", "tyxinit");
    root.add_program("/bin/tyxinitd", "tyxinitd");
    root.add_symlink("/bin/sleep", "/usr/bin/sleep");  // the machine sees the host's /usr only
    root.add_file("/etc/tyxinit/beat.job",
                  "Label=beat\nProgram=/bin/sleep\nArgs=sleep 0\nRunAtLoad=yes\nKeepAlive=yes\n");
    tyxemu_test::machine m(root);
    ASSERT_TRUE(m.wait_for_output({"tyxinitd"}, "tyxinitd: restarting beat\n"));
    // The crash comes once the restart has reached process 1 and become a fork.
    auto restarted = [&] {
        std::istringstream so_far(m.trace());
        for (const auto& row : timeline::read_boot_story(so_far).rows)
            if (row.label == "beat" && has_mark(row, mark_kind::job_restart, "restart")) return true;
        return false;
    };
    ASSERT_TRUE(tyxemu_test::wait_for(restarted)) << m.trace();
    ASSERT_TRUE(m.control("crash 1"));
    ASSERT_TRUE(m.wait_for_output({"tyxinit", 1}, "tyxinit: TyxOS process 1, generation 2 (reincarnated)\n"));
    m.stop();

    std::istringstream trace(m.trace());
    const timeline::boot_story story = timeline::read_boot_story(trace);
    ASSERT_FALSE(story.rows.empty());
    const timeline::process_row& one = story.rows.front();
    EXPECT_EQ(one.title(), "tyxinit (pid 1)");
    EXPECT_TRUE(has_mark(one, mark_kind::death, "dies"));
    EXPECT_TRUE(has_mark(one, mark_kind::reincarnation, "gen 2"));
    // The last start of beat may be cut off by the stop before its exec.
    int beats = 0, beats_running_sleep = 0, restarts = 0, supervisors = 0;
    for (const auto& row : story.rows) {
        if (row.label == "beat") {
            beats++;
            beats_running_sleep += row.program == "sleep";
            restarts += has_mark(row, mark_kind::job_restart, "restart");
        }
        supervisors += row.supervisor && row.title().rfind("tyxinitd (pid ", 0) == 0;
    }
    EXPECT_GE(beats, 2);
    EXPECT_GE(beats_running_sleep, 1);
    EXPECT_GE(restarts, 1);
    EXPECT_GE(supervisors, 1);
}

}  // namespace
