// tyxemu seen through what native programs see: each test builds a small
// root, runs the emulator's fixtures in it, and reads the console log,
// the trace and the files they left.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <regex>
#include <set>
#include <string>
#include <thread>

#include "tyxemu_runner.h"

namespace {

using tyxemu_test::machine;
using tyxemu_test::machine_options;
using tyxemu_test::test_root;
using namespace std::chrono_literals;

machine_options tool_run(std::vector<std::string> program) {
    machine_options opts;
    opts.program = std::move(program);
    return opts;
}

// A root whose process 1 is the boot fixture playing one scenario.
void boot_scenario(test_root& root, const std::string& scenario) {
    root.add_program("/sbin/tyxinit", "emu_init");
    root.add_file("/etc/scenario", scenario + "\n");
    root.add_symlink("/bin/sh", "/bin/sh");
}

std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> out;
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        out.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return out;
}

TEST(ToolRun, EntersWithCountAndVectorAndEndsWithItsProgram) {
    test_root root;
    root.add_program("/bin/echo_args", "echo_args");
    machine m(root, tool_run({"/bin/echo_args", "one", "two words"}));
    auto status = m.wait_exit();
    ASSERT_TRUE(status) << m.output();
    EXPECT_EQ(*status, 0);
    EXPECT_EQ(m.console(), "echo_args: 3 argument(s)\n  /bin/echo_args\n  one\n  two words\n")
        << "byte for byte, no CR added";
}

}  // namespace
