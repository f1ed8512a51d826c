// Process 1's reincarnation before any exec: the generation it starts
// from, read from its first argument as process 1 reads it, and who comes back.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "machine/options.h"
#include "machine/reincarnation.h"

namespace {

using tyxemu::options;
using tyxemu::process;
using tyxemu::reincarnation;

// The first argument is the second element of program, after the program's own path. Reading stops
// at the first character that is no digit, so "12abc" gives 12; with no digits, or with a value of
// 0, the generation is 1.
TEST(Reincarnation, TheFirstGenerationIsTheLeadingDigitsOfTheFirstArgument) {
    struct generation_case {
        const char* name;
        std::vector<std::string> program;
        int32_t generation;
    };
    const generation_case cases[] = {
        {"booted, no argument", {}, 1},
        {"a program without an argument", {"/sbin/tyxinit"}, 1},
        {"a number", {"/sbin/tyxinit", "7"}, 7},
        {"digits and then text", {"/sbin/tyxinit", "12abc"}, 12},
        {"no leading digit", {"/sbin/tyxinit", "x3"}, 1},
        {"zero starts at one", {"/sbin/tyxinit", "0"}, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        options opts;
        opts.program = c.program;
        EXPECT_EQ(reincarnation(opts).generation(), c.generation);
    }
}

// Two conditions must both hold: the process is pid 1 in the machine and no thread, and either
// program is empty or the reincarnate option is set.
TEST(Reincarnation, OnlyProcessOneComesBackAndOnlyWhenItBootsOrIsAskedTo) {
    process one;
    one.tyx_pid = 1;
    // It shows pid 1 just as its process does, so the pid alone cannot decide; is_thread must be
    // looked at too.
    process thread_of_one;
    thread_of_one.tyx_pid = 1;
    thread_of_one.is_thread = true;
    process other;
    other.tyx_pid = 2;

    options booting;  // no PROGRAM: /sbin/tyxinit boots
    reincarnation boots(booting);
    EXPECT_TRUE(boots.reincarnates(one));
    EXPECT_FALSE(boots.reincarnates(thread_of_one));
    EXPECT_FALSE(boots.reincarnates(other));

    options tool;
    tool.program = {"/bin/sh"};
    // A new object is built for each question, so the changed option counts whenever the
    // constructor reads it.
    EXPECT_FALSE(reincarnation(tool).reincarnates(one));
    tool.reincarnate = true;
    EXPECT_TRUE(reincarnation(tool).reincarnates(one));
}

}  // namespace
