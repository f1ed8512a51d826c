/*
 * Runs load_job_directory against a fake kernel and checks which directory entries become job
 * records, in what order, and what the console says about entries passed by. Each scan starts from
 * a new fake kernel and a reset supervisor, because job_table and job_count are global and would
 * carry records over. The results are read from two sides: the calls the fake kernel recorded, and
 * the table up to job_count.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "fake_kernel.h"
#include "supervisor/job_directory.h"
#include "supervisor/job_file.h"
#include "supervisor_fixture.h"

namespace {

using supervisor_test::directory_batch;
using supervisor_test::job_text;
using supervisor_test::reset_supervisor;
using supervisor_test::serve_directory;

// The directory's own open is in the list too, so expected lists begin with /etc/tyxinit.
std::vector<std::string> opened_paths(const fake::kernel& k) {
    std::vector<std::string> out;
    for (const auto& c : k.calls_of(native_call::open)) out.push_back(c.texts[0]);
    return out;
}

std::vector<std::string> loaded_programs() {
    std::vector<std::string> out;
    for (int i = 0; i < job_count; i++) out.emplace_back(job_table[i].program);
    return out;
}

void add_job(fake::kernel& k, const std::string& name) {
    k.add_file("/etc/tyxinit/" + name, job_text("/bin/" + name));
}

TEST(JobDirectory, ParsesOnlyUndottedJobNamesInDirectoryOrderAcrossBatches) {
    fake::kernel k;
    reset_supervisor();
    const std::vector<std::string> all = {".", "..", ".job", ".hidden.job", "a.JOB", "a.job~", "zeta.job", "alpha.job"};
    // Names that must be passed by get a job file as well, so choosing one wrongly would show up
    // as an extra open and an extra record. In the listing zeta.job stands before alpha.job, so a
    // scan that sorted its names would fail here.
    for (const auto& name : all) add_job(k, name);
    serve_directory(k, {{".", "..", ".job", ".hidden.job", "a.JOB", "a.job~", "zeta.job"}, {"alpha.job"}});
    load_job_directory();
    EXPECT_EQ(opened_paths(k),
              (std::vector<std::string>{"/etc/tyxinit", "/etc/tyxinit/zeta.job", "/etc/tyxinit/alpha.job"}));
    EXPECT_EQ(loaded_programs(), (std::vector<std::string>{"/bin/zeta.job", "/bin/alpha.job"}));
    auto getdents = k.calls_of(native_call::getdents);
    ASSERT_EQ(getdents.size(), 3u);  // two batches, then the end
    EXPECT_EQ(getdents[0].args[2], DIRECTORY_BUFFER_SIZE);
    EXPECT_EQ(k.calls_of(native_call::close).size(), 3u);  // two files and the directory
    EXPECT_EQ(k.console(), "");
}

// Opening a FIFO blocks for good, and a device or socket is never a job
// file: their entries are skipped by type without an open. Every other type,
// unknown included, is opened as before; a directory's read fails.
TEST(JobDirectory, SkipsFifosSocketsAndDevicesByTypeWithoutOpeningThem) {
    // The two flags differ only for the directory, which is opened like a file but gives no
    // record.
    const struct {
        const char* name;
        uint8_t type;
        bool opened;
        bool loaded;
    } cases[] = {
        {"unknown.job", 0, true, true},   {"fifo.job", 1, false, false},      {"chr.job", 2, false, false},
        {"dir.job", 4, true, false},      {"blk.job", 6, false, false},       {"regular.job", 8, true, true},
        {"link.job", 10, true, true},     {"socket.job", 12, false, false},   {"whiteout.job", 14, true, true},
    };
    fake::kernel k;
    reset_supervisor();
    directory_batch batch;
    std::vector<std::string> opened = {"/etc/tyxinit"}, loaded;
    for (const auto& c : cases) {
        batch.push_back({c.name, c.type});
        // The fake has a readable job file under every name but the directory's.
        if (c.loaded || !c.opened) add_job(k, c.name);
        if (c.opened) opened.push_back(std::string("/etc/tyxinit/") + c.name);
        if (c.loaded) loaded.push_back(std::string("/bin/") + c.name);
    }
    serve_directory(k, {batch});
    load_job_directory();
    EXPECT_EQ(opened_paths(k), opened);
    EXPECT_EQ(loaded_programs(), loaded);
    EXPECT_EQ(k.console(), "");
}

TEST(JobDirectory, ARecordLengthOfZeroEndsOnlyItsBatch) {
    fake::kernel k;
    reset_supervisor();
    for (const char* name : {"a.job", "after_zero.job", "b.job"}) add_job(k, name);
    // The empty name stands for the record of length zero. A walk that steps by record length
    // would stand still there, so the rest of the batch is given up: after_zero.job has a file but
    // must not load, while b.job in the next batch must.
    serve_directory(k, {{"a.job", "", "after_zero.job"}, {"b.job"}});
    load_job_directory();
    EXPECT_EQ(loaded_programs(), (std::vector<std::string>{"/bin/a.job", "/bin/b.job"}));
}

TEST(JobDirectory, ANameWhosePathWouldNotFitIsSkippedNotCut) {
    fake::kernel k;
    reset_supervisor();
    // The prefix /etc/tyxinit/ has 13 characters: 13 + 110 + 4 makes 127, or 128 bytes with the
    // terminator. The other name is one character longer.
    const std::string fits = std::string(110, 'f') + ".job";       // path of exactly 127
    const std::string too_long = std::string(111, 'g') + ".job";   // path of 128
    add_job(k, fits);
    add_job(k, too_long);
    // The path cut to 127 characters names a file of its own: it must not be read.
    const std::string cut = ("/etc/tyxinit/" + too_long).substr(0, 127);
    k.add_file(cut, job_text("/bin/wrong"));
    // The name that does not fit comes first, so the test also shows that skipping it does not end
    // the scan.
    serve_directory(k, {{too_long, fits}});
    load_job_directory();
    EXPECT_EQ(loaded_programs(), std::vector<std::string>{"/bin/" + fits});
    EXPECT_EQ(opened_paths(k), (std::vector<std::string>{"/etc/tyxinit", "/etc/tyxinit/" + fits}));
}

// No directory is set up, so its open fails, and the scan must stop there without asking for a
// listing.
TEST(JobDirectory, NoDirectoryIsReportedAndLoadsNothing) {
    fake::kernel k;
    reset_supervisor();
    load_job_directory();
    EXPECT_EQ(k.console(), "tyxinit: no /etc/tyxinit\n");
    EXPECT_EQ(job_count, 0);
    EXPECT_TRUE(k.calls_of(native_call::getdents).empty());
}

TEST(JobDirectory, AFailingListingEndsTheScanAndKeepsWhatWasLoaded) {
    fake::kernel k;
    reset_supervisor();
    add_job(k, "a.job");
    // An empty file under the directory's path lets the open succeed; the handler below supplies
    // the listing.
    k.add_file(JOB_DIRECTORY, "");
    bool first = true;
    // The first call copies one batch to the caller's buffer, whose address is the second
    // argument, and returns its length in bytes. Later calls fail.
    k.on(native_call::getdents, [&](fake::call_record& r) -> int64_t {
        if (!first) return -1;
        first = false;
        std::string bytes = supervisor_test::dirent_bytes({"a.job"});
        std::memcpy(reinterpret_cast<void*>(r.args[1]), bytes.data(), bytes.size());
        return static_cast<int64_t>(bytes.size());
    });
    load_job_directory();
    EXPECT_EQ(loaded_programs(), std::vector<std::string>{"/bin/a.job"});
    EXPECT_FALSE(k.is_open(3)) << "the directory is closed";
    EXPECT_EQ(k.console(), "");
}

// The table takes job0 to job31 and fills up in the middle of the second batch. The scan goes on
// after that, so job32 to job39 each get a line of their own, in listing order.
TEST(JobDirectory, FortyJobFilesLoadThirtyTwoAndReportEight) {
    fake::kernel k;
    reset_supervisor();
    directory_batch first, second;
    for (int i = 0; i < 40; i++) {
        std::string name = "job" + std::to_string(i) + ".job";
        add_job(k, name);
        (i < 20 ? first : second).push_back(name);
    }
    serve_directory(k, {first, second});
    load_job_directory();
    EXPECT_EQ(job_count, 32);
    std::string expected;
    for (int i = 32; i < 40; i++) expected += "tyxinit: too many jobs, ignoring /etc/tyxinit/job" + std::to_string(i) + ".job\n";
    EXPECT_EQ(k.console(), expected);
}

// The state file keeps 63 bytes of a label, so two labels alike that far
// would swap their processes at adoption: the first file keeps the label,
// and each later one is passed by, named with the first.
TEST(JobDirectory, KeepsTheFirstOfLabelsAlikeInTheirFirst63Bytes) {
    const std::string long_label = std::string(63, 'L');
    const struct {
        const char* behaviour;
        std::string first, second;  // Label lines; "" for none
        // True when b.job is kept beside a.job. As c.job repeats b.job, it is refused either way.
        bool both;
    } cases[] = {
        {"one label", "Label=web\n", "Label=web\n", false},
        {"alike in 63 bytes, apart after", "Label=" + long_label + "x\n", "Label=" + long_label + "y\n", false},
        {"a label and a program path alike", "Label=/bin/x\n", "", false},
        {"apart in the 63rd byte", "Label=" + long_label + "\n", "Label=" + long_label.substr(1) + "M\n", true},
        {"one label a prefix of the other", "Label=web\n", "Label=webd\n", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.behaviour);
        fake::kernel k;
        reset_supervisor();
        k.add_file("/etc/tyxinit/a.job", "Program=/bin/a\n" + c.first);
        k.add_file("/etc/tyxinit/b.job", "Program=/bin/x\n" + c.second);
        // The message for c.job names the record that holds the label: b.job if that was kept,
        // otherwise a.job, since a refused b.job leaves no record.
        k.add_file("/etc/tyxinit/c.job", "Program=/bin/x\n" + c.second);
        // This file follows the refused ones and has no Label line, so its label must come from
        // its own program path and not from what a refused file left in the record.
        k.add_file("/etc/tyxinit/d.job", "Program=/bin/d\n");
        serve_directory(k, {{"a.job", "b.job", "c.job", "d.job"}});
        load_job_directory();
        if (c.both) {
            EXPECT_EQ(loaded_programs(), (std::vector<std::string>{"/bin/a", "/bin/x", "/bin/d"}));
            EXPECT_EQ(k.console(), "tyxinit: /etc/tyxinit/c.job has the label of /etc/tyxinit/b.job; ignoring it\n");
        } else {
            EXPECT_EQ(loaded_programs(), (std::vector<std::string>{"/bin/a", "/bin/d"}));
            EXPECT_EQ(k.console(), "tyxinit: /etc/tyxinit/b.job has the label of /etc/tyxinit/a.job; ignoring it\n"
                                   "tyxinit: /etc/tyxinit/c.job has the label of /etc/tyxinit/a.job; ignoring it\n");
        }
        EXPECT_EQ(std::string(job_table[job_count - 1].label), "/bin/d") << "the last record is d's own";
    }
}

// A file whose text is not there at once (the console behind a link, say)
// would hold the read until someone types: it is closed unread.
TEST(JobDirectory, PassesByAFileWithNothingToReadAtOnce) {
    fake::kernel k;
    reset_supervisor();
    add_job(k, "console.job");
    add_job(k, "b.job");
    serve_directory(k, {{"console.job", "b.job"}});
    // The one scripted answer, nothing ready, goes to the first poll, which is for console.job;
    // the poll for b.job gets the fake's usual answer.
    k.script(native_call::poll, {0});
    load_job_directory();
    EXPECT_EQ(loaded_programs(), std::vector<std::string>{"/bin/b.job"});
    auto reads = k.calls_of(native_call::read);
    ASSERT_EQ(reads.size(), 1u) << "only b.job is read";
    // These are console.job, b.job and the directory: a file passed by unread must still give back
    // its descriptor.
    EXPECT_EQ(k.calls_of(native_call::close).size(), 3u);
    auto polls = k.calls_of(native_call::poll);
    ASSERT_EQ(polls.size(), 2u);
    EXPECT_EQ(polls[0].args[2], 0) << "the poll never waits";
    EXPECT_EQ(k.console(), "");
}

}  // namespace
