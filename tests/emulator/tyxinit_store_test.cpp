// /proc/tyxinit as process 1 writes it: each write a whole new file, a
// reader keeping the one it opened, each open adding to what it wrote,
// and an open nobody holds any more forgotten.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>

#include "core/tyxinit_store.h"
#include "core/unique_fd.h"
#include "temp_folder.h"

namespace {

using tyxemu::tyxinit_store;
using tyxemu::unique_fd;

std::string contents(const std::string& path) {
    std::ifstream in(path);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::string contents(const unique_fd& fd) {
    std::string all;
    char buffer[256];
    for (off_t at = 0;;) {
        ssize_t got = pread(fd.get(), buffer, sizeof buffer, at);
        if (got <= 0) return all;
        all.append(buffer, static_cast<std::size_t>(got));
        at += got;
    }
}

struct stat stat_of(const std::string& path) {
    struct stat info{};
    EXPECT_EQ(stat(path.c_str(), &info), 0) << path;
    return info;
}

TEST(TyxinitStore, EachWriteIsAWholeNewFileAndEachOpenAddsToItsOwn) {
    test_support::temp_folder folder;
    const std::string shown = folder.path() + "/tyxinit";
    tyxinit_store store;
    ASSERT_TRUE(store.open(folder.path(), folder.path()));
    EXPECT_EQ(contents(shown), "");
    struct stat empty = stat_of(shown);
    EXPECT_TRUE(store.is(empty));

    unique_fd reader(open(shown.c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_TRUE(reader);
    int64_t first = store.new_writer({});
    ASSERT_TRUE(store.write(first, "state 1\n"));
    EXPECT_EQ(contents(shown), "state 1\n");
    EXPECT_EQ(contents(reader), "") << "a reader keeps the file it opened";
    EXPECT_FALSE(store.is(empty)) << "the file it replaced is no longer /proc/tyxinit";
    EXPECT_TRUE(store.is(stat_of(shown)));

    ASSERT_TRUE(store.write(first, "more\n"));
    EXPECT_EQ(contents(shown), "state 1\nmore\n");

    int64_t second = store.new_writer({first});
    EXPECT_NE(second, first);
    ASSERT_TRUE(store.write(second, "state 2\n"));
    EXPECT_EQ(contents(shown), "state 2\n") << "another open's first write replaces the content";
    ASSERT_TRUE(store.write(first, "last\n"));
    EXPECT_EQ(contents(shown), "state 1\nmore\nlast\n") << "an open still in use keeps what it wrote";

    // No descriptor refers to the first open any more: what it wrote is gone.
    store.new_writer({second});
    ASSERT_TRUE(store.write(first, "alone\n"));
    EXPECT_EQ(contents(shown), "alone\n");
}

TEST(TyxinitStore, FailsWhereItsFolderIsMissing) {
    test_support::temp_folder folder;
    tyxinit_store store;
    EXPECT_FALSE(store.open(folder.path() + "/missing", folder.path()));
    EXPECT_FALSE(store.open(folder.path(), folder.path() + "/missing"));
}

}  // namespace
