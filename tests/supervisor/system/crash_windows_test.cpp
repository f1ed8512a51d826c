// The real tyxinit and tyxinitd under tyxemu, with process 1 crashed at the
// exact native call that opens a window between two of its steps: each job
// still runs once, and a KeepAlive job is running at the end.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <optional>
#include <string>

#include "count_of.h"
#include "abi/channel.h"
#include "tyxemu_runner.h"

namespace {

using tyxemu_test::machine;
using tyxemu_test::machine_options;
using tyxemu_test::test_root;
using tyxemu_test::trace_line;
using tyxemu_test::writer;
using tyxos::channel_message;

const writer SUPERVISOR{"tyxinitd"};
const std::string READY = "tyxinitd: ready\n";

using test_support::count_of;

void lay_out(test_root& root, const std::string& job_file) {
    root.add_program("/sbin/tyxinit", "tyxinit");
    root.add_program("/bin/tyxinitd", "tyxinitd");
    root.add_program("/bin/sup_job", "sup_job");
    root.add_dir("/etc/tyxinit");
    root.add_file("/etc/tyxinit/job.job", job_file);
}

const char* const KEEPER = "Label=keeper\nProgram=/bin/sup_job\nArgs=sup_job keeper\nRunAtLoad=yes\nKeepAlive=yes\n";
// Ends after 30 ticks, long before process 1's first ping.
const char* const QUICK =
    "Label=quick\nProgram=/bin/sup_job\nArgs=sup_job quick 30\nRunAtLoad=yes\nKeepAlive=yes\n";

// Which of process 1's writes (counted as a --fault rule counts them) is
// its first MSG_EXITED, in an undisturbed boot of the root.
std::optional<int> first_exit_report_write(const test_root& root) {
    machine m(root);
    if (!m.wait_for_console("sup-job: quick end")) return std::nullopt;
    if (!m.wait_for_output(SUPERVISOR, "tyxinitd: restarting quick\n")) return std::nullopt;
    int writes = 0;
    for (const auto& line : m.parsed_trace()) {
        if (line.program != "tyxinit" || line.call != "sys_write") continue;
        writes++;
        channel_message message{};
        if (line.bytes.size() != sizeof message) continue;
        std::memcpy(&message, line.bytes.data(), sizeof message);
        if (line.pid == 1 && message.kind == tyxos::MSG_EXITED) return writes;
    }
    return std::nullopt;
}

// Process 1 dies after the job's fork and before it learns the pid: the
// child, never written down, ends at its gate, and the next supervisor
// starts the job once.
TEST(CrashWindows, AJobForkedJustBeforeProcess1DiedRunsOnce) {
    test_root root;
    lay_out(root, KEEPER);
    machine_options opts;
    opts.faults = {"tyxinit:fork=crash-after@2"};  // the first fork is the supervisor's
    machine m(root, opts);
    ASSERT_TRUE(m.wait_for_trace(" 1 tyxinit -- reincarnated as generation 2")) << m.trace();
    // The first supervisor loses its channel while it waits for its answer.
    ASSERT_TRUE(m.wait_for_output(SUPERVISOR, "tyxinitd: 1 job(s) loaded, generation 2\n")) << m.output_of(SUPERVISOR);
    ASSERT_TRUE(m.wait_for_output(SUPERVISOR, READY)) << m.output_of(SUPERVISOR);
    ASSERT_TRUE(m.wait_for_console("sup-job: keeper start")) << m.console();
    // The orphan: process 1's second fork's child.
    std::optional<int> orphan;
    for (const auto& line : m.parsed_trace()) {
        if (line.pid == 1 && line.call == "sys_fork" && line.note.find("crash-after") != std::string::npos)
            orphan = static_cast<int>(line.result.value_or(0));
    }
    ASSERT_TRUE(orphan && *orphan > 1) << m.trace();
    ASSERT_TRUE(m.wait_for_trace(" " + std::to_string(*orphan) + " tyxinit -- exited with status 0")) << m.trace();
    EXPECT_EQ(count_of(m.trace(), " " + std::to_string(*orphan) + " tyxinit sys_exec("), 0u) << "it never ran the job";
    EXPECT_EQ(count_of(m.console(), "sup-job: keeper start"), 1u) << m.console();
    EXPECT_EQ(m.stop(), 0);
}

// Process 1 reaps a KeepAlive job and dies before it has told anyone: the
// next incarnation finds the listed pid no child of its own, and the next
// supervisor, which adopts the job, hears of its end and restarts it.
TEST(CrashWindows, AnEndProcess1ReapedJustBeforeItDiedIsToldToTheNextSupervisor) {
    test_root clean;
    lay_out(clean, QUICK);
    auto write = first_exit_report_write(clean);
    ASSERT_TRUE(write) << "no exit report in an undisturbed boot";

    test_root root;
    lay_out(root, QUICK);
    machine_options opts;
    opts.faults = {"tyxinit:write=crash@" + std::to_string(*write)};
    machine m(root, opts);
    ASSERT_TRUE(m.wait_for_trace(" 1 tyxinit -- reincarnated as generation 2")) << m.trace();
    ASSERT_TRUE(m.wait_for_output(SUPERVISOR, "tyxinitd: adopting quick\n")) << m.output_of(SUPERVISOR);
    ASSERT_TRUE(m.wait_for_output(SUPERVISOR, "tyxinitd: restarting quick\n")) << m.output_of(SUPERVISOR);
    ASSERT_TRUE(m.wait_for_console_count("sup-job: quick start", 2)) << m.console();
    EXPECT_EQ(count_of(m.output_of(SUPERVISOR), "tyxinitd: starting quick\n"), 1u) << "started at load once";
    EXPECT_EQ(m.stop(), 0);
}

}  // namespace
