/*
 * Calls the output and process functions on a fake::kernel and checks the native calls it
 * recorded. The number of writes matters as much as their bytes: print_int makes one for the whole
 * number, print_u64 one for each digit.
 */
#include <gtest/gtest.h>

#include <climits>
#include <cstdint>

#include "fake_kernel.h"
#include "runtime.h"

namespace {

// Gives one string per write call, in order, so comparing the result with a vector checks both the
// bytes and how they were split.
std::vector<std::string> console_writes(const fake::kernel& k) {
    std::vector<std::string> out;
    for (const auto& c : k.calls_of(native_call::write)) {
        EXPECT_EQ(c.args[0], 1) << "output goes to descriptor 1";
        out.push_back(c.bytes);
    }
    return out;
}

struct int_case {
    int32_t value;
    const char* text;
};

TEST(PrintInt, WritesTheWholeNumberInOneWrite) {
    const int_case cases[] = {
        {0, "0"}, {-5, "-5"}, {7, "7"}, {10, "10"}, {INT32_MAX, "2147483647"}, {INT32_MIN, "-2147483648"},
    };
    for (const auto& c : cases) {
        // A new kernel for each row keeps the writes of earlier rows out of the comparison.
        fake::kernel k;
        print_int(c.value);
        EXPECT_EQ(console_writes(k), std::vector<std::string>{c.text}) << c.value;
    }
}

TEST(PrintU64, WritesOneByteWritePerDigit) {
    {
        fake::kernel k;
        print_u64(0);
        EXPECT_EQ(console_writes(k), std::vector<std::string>{"0"});
    }
    {
        fake::kernel k;
        print_u64(UINT64_MAX);
        std::vector<std::string> expected;
        // Splits the 20 digits into 20 one-character strings, one for each expected write.
        for (char d : std::string("18446744073709551615")) expected.emplace_back(1, d);
        EXPECT_EQ(console_writes(k), expected);
    }
    {
        fake::kernel k;
        print_u64(1000);
        EXPECT_EQ(console_writes(k), (std::vector<std::string>{"1", "0", "0", "0"}));
    }
}

TEST(PrintText, MakesOneWriteEvenForAnEmptyString) {
    fake::kernel k;
    print_text("");
    print_text("tyxinit: ready\n");
    auto writes = k.calls_of(native_call::write);
    ASSERT_EQ(writes.size(), 2u);
    EXPECT_EQ(writes[0].args[2], 0);
    EXPECT_EQ(writes[1].bytes, "tyxinit: ready\n");
}

TEST(ExitProcess, MakesExitWithNoStatus) {
    fake::kernel k;
    // The fake turns the exit call into an exception, which lets the test go on and count the
    // calls.
    EXPECT_THROW(exit_process(), fake::process_exit);
    ASSERT_EQ(k.calls.size(), 1u);
    EXPECT_EQ(k.calls[0].number, native_call::exit);
}

TEST(ExecProgram, PassesANullEnvironmentAndReturnsTheFailure) {
    fake::kernel k;
    // A return from exec means failure, so the scripted -2 has to reach the caller as it is.
    k.script(native_call::exec, {-2});
    char arg0[] = "sh";
    char* argv[] = {arg0, nullptr};
    EXPECT_EQ(exec_program("/bin/sh", argv), -2);
    auto execs = k.calls_of(native_call::exec);
    ASSERT_EQ(execs.size(), 1u);
    EXPECT_EQ(execs[0].texts[0], "/bin/sh");
    EXPECT_EQ(execs[0].argv, std::vector<std::string>{"sh"});
    EXPECT_FALSE(execs[0].envp.has_value());
}

}  // namespace
