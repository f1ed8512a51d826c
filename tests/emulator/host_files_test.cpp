// The words of the kernel's accounts as tyxemu reads them: lines, words
// between spaces and tabs, whole numbers only.
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/host_files.h"
#include "temp_folder.h"

namespace {

using tyxemu::lines_of;
using tyxemu::number_in;
using tyxemu::words_of;
using views = std::vector<std::string_view>;

// Literal texts go through lines_of and words_of, and single words through number_in, which gives
// an empty optional for anything but a complete number. The last test writes a real file into a
// temporary folder and reads it back with read_text.
TEST(HostFiles, LinesAndWordsAreCutWhereTheKernelsAccountsCutThem) {
    EXPECT_EQ(lines_of(""), views{});
    EXPECT_EQ(lines_of("one\ntwo\n"), (views{"one", "two"}));
    // A newline at the end adds no empty line, but an empty line in the middle is kept.
    EXPECT_EQ(lines_of("one\n\nlast"), (views{"one", "", "last"}));
    EXPECT_EQ(words_of("NSpid:\t2014\t7"), (views{"NSpid:", "2014", "7"}));
    // A run of separators counts as one, and those at either end give no empty words.
    EXPECT_EQ(words_of("  36 25 0:32 / /proc  rw - proc "), (views{"36", "25", "0:32", "/", "/proc", "rw", "-", "proc"}));
    EXPECT_EQ(words_of(" \t "), views{});
}

TEST(HostFiles, ANumberIsAWholeWordInItsBase) {
    struct {
        std::string_view word;
        int base;
        std::optional<uint64_t> value;
    } cases[] = {
        {"2014", 10, 2014},        {"0", 10, 0},
        {"7ff00000", 16, 0x7ff00000}, {"0000000000010000", 16, 0x10000},
        {"", 10, std::nullopt},    {"12ab", 10, std::nullopt},
        {"-1", 10, std::nullopt},  {"18446744073709551616", 10, std::nullopt},
    };
    // 18446744073709551616 is 2^64, one more than fits. The empty optional keeps a refused word
    // apart from a real 0.
    for (const auto& c : cases) EXPECT_EQ(number_in(c.word, c.base), c.value) << c.word;
}

TEST(HostFiles, ReadTextTakesTheWholeFileOrNothing) {
    test_support::temp_folder folder;
    const std::string path = folder.path() + "/account";
    std::string large(10000, 'x');
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(tyxemu::write_all(fd, large.data(), large.size()));
    close(fd);
    EXPECT_EQ(tyxemu::read_text(path), large) << "more than one read's buffer";
    // A file that cannot be opened gives an empty string, with no separate sign of the failure.
    EXPECT_EQ(tyxemu::read_text(folder.path() + "/missing"), "");
}

}  // namespace
