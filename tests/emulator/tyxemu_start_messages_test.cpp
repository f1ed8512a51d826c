// What tyxemu says when the program it is given cannot start: each fault
// named with its fix, as a new user meets them. No machine starts: tyxemu
// refuses before it forks anything.
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "shell_output.h"
#include "temp_folder.h"

namespace {

namespace fs = std::filesystem;

// Two statuses keep a command line that cannot be understood apart from a well-formed one whose
// program cannot start.
constexpr int EXIT_USAGE = 2;
constexpr int EXIT_START_FAILED = 4;

// What tyxemu says on its standard error.
test_support::shell_output run_tyxemu(const std::string& args) {
    // The order of the redirections matters: standard error first takes over the captured output,
    // then standard output goes to /dev/null. Swapped, both would be discarded. The arguments
    // reach the shell as they stand, so each case quotes its own paths.
    return test_support::run_shell(std::string("'") + TYXEMU_PATH + "' " + args + " 2>&1 >/dev/null");
}

TEST(TyxemuStart, NamesTheFaultOfAProgramThatCannotStartAndItsFix) {
    const test_support::temp_folder folder("tyxemu-start");
    // The path is made absolute and free of symbolic links because it goes both into the arguments
    // and into messages that are compared whole.
    const std::string root = fs::canonical(folder.path());
    fs::create_directories(root + "/etc");
    fs::create_directories(root + "/bin");
    std::ofstream(root + "/bin/plain") << "not a program\n";
    // The mode is set outright, so the umask has no say in it and no execute bit is left.
    chmod((root + "/bin/plain").c_str(), 0644);

    const struct {
        const char* behaviour;
        std::string args;
        int status;
        std::string message;
    } cases[] = {
        {"a directory", "--root '" + root + "' -- /etc", EXIT_START_FAILED,
         "tyxemu: /etc is a directory in " + root + ", not a program: name the program file after --\n"},
        {"a file that is not executable", "--root '" + root + "' -- /bin/plain", EXIT_START_FAILED,
         "tyxemu: /bin/plain in " + root + " is not executable: make it so with chmod +x " + root + "/bin/plain\n"},
        {"a program that is not there", "--root '" + root + "' -- /bin/raster", EXIT_START_FAILED,
         "tyxemu: no program /bin/raster in " + root + ": PROGRAM is a TyxOS path inside the root, here " + root +
             "/bin/raster\n"},
        {"a program named without --", "--root '" + root + "' /bin/raster", EXIT_USAGE,
         "tyxemu: unknown option /bin/raster: a PROGRAM goes after --, as in tyxemu --root DIR -- /bin/raster\n"},
    };
    // Expectations rather than assertions let the remaining cases run after one fails, and the
    // trace names the failing one.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.behaviour);
        auto r = run_tyxemu(c.args);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.text, c.message);
    }
}

}  // namespace
