// tyxattr on the fake kernel: each command line, the call it makes, and
// exactly what it writes. Every run must end through sys_exit.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "fake_kernel.h"
#include "tools/attr/tyxattr.h"

namespace {

namespace nc = native_call;

// Calls tyxattr_main directly in the test's own process, with fake::kernel answering its calls and
// recording them. A test first sets the kernel's answers, then runs the command through
// run_tyxattr, and last compares the recorded calls and the console text. The fake ends a process
// by throwing process_exit, which run_tyxattr catches. Because tool and test share one address
// space, an answer can write straight into the buffer whose address the call passed.
const std::string USAGE =
    "usage: tyxattr set|get|rm <file> <name> [value]\n"
    "       tyxattr index <name>\n"
    "       tyxattr find <name> <value>\n";

// Runs tyxattr with these arguments (program name added) and checks that it
// ended through sys_exit, which must be its last call.
void run_tyxattr(fake::kernel& k, std::vector<std::string> args) {
    // args is the helper's own copy. The name must go in before any pointer is taken, since
    // inserting can move the strings and leave argv pointing at the old ones.
    args.insert(args.begin(), "tyxattr");
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    // A C program may rely on argv[argc] being null; args.size() does not count this entry.
    argv.push_back(nullptr);
    bool ended = false;
    try {
        tyxattr_main(static_cast<int>(args.size()), argv.data());
    } catch (const fake::process_exit&) {
        ended = true;
    }
    EXPECT_TRUE(ended) << "tyxattr returned instead of ending the process";
    // Guards calls.back() below. A failed ASSERT leaves only this helper, so the calling test
    // still goes on to its own checks.
    ASSERT_FALSE(k.calls.empty());
    EXPECT_EQ(k.calls.back().number, nc::exit);
}

// The attribute and index calls made, in order.
std::vector<fake::call_record> attribute_calls(const fake::kernel& k) {
    // Selects by range, so the call numbers from attr_set to index_find must stay together, with
    // no unrelated call between them.
    std::vector<fake::call_record> out;
    for (const auto& c : k.calls) {
        if (c.number >= nc::attr_set && c.number <= nc::index_find) out.push_back(c);
    }
    return out;
}

// Error messages are included: tyxattr writes them to the same descriptor as its results.
void expect_only_console_writes(const fake::kernel& k) {
    for (const auto& c : k.calls_of(nc::write)) EXPECT_EQ(c.args[0], 1) << "all output goes to descriptor 1";
}

// args leaves out the program's name, which run_tyxattr adds.
struct usage_case {
    const char* story;
    std::vector<std::string> args;
    std::string output;
};

// Wrong usage has to be noticed before any attribute or index call, so that a mistyped set changes
// nothing. The writes of the message and the exit are still expected.
TEST(TyxattrUsage, NoCommandOrAMismatchedOneMakesNoKernelCall) {
    const usage_case cases[] = {
        {"no arguments: the three usage lines", {}, USAGE},
        {"set without a value", {"set", "f", "colour"}, "tyxattr: bad usage\n"},
        {"set with one argument too many", {"set", "f", "colour", "red", "x"}, "tyxattr: bad usage\n"},
        {"get alone", {"get"}, "tyxattr: bad usage\n"},
        {"rm with a value", {"rm", "f", "colour", "red"}, "tyxattr: bad usage\n"},
        {"index with two names", {"index", "colour", "size"}, "tyxattr: bad usage\n"},
        {"find without a value", {"find", "colour"}, "tyxattr: bad usage\n"},
        {"the word set in capitals", {"SET", "f", "colour", "red"}, "tyxattr: bad usage\n"},
        {"a word that is no command", {"frob", "f", "colour"}, "tyxattr: bad usage\n"},
        {"an empty command word", {""}, "tyxattr: bad usage\n"},
        {"a command word with a trailing space", {"get ", "f", "colour"}, "tyxattr: bad usage\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.story);
        // A new kernel for each case, so no call or console text carries over from the one before.
        fake::kernel k;
        run_tyxattr(k, c.args);
        EXPECT_EQ(k.console(), c.output);
        EXPECT_TRUE(attribute_calls(k).empty()) << k.log();
        expect_only_console_writes(k);
    }
}

// Called without run_tyxattr, which would add a program name. Here even argv[0] is null, so the
// tool must look at the count before it touches an argument.
TEST(TyxattrUsage, ArgumentCountZeroPrintsTheUsage) {
    fake::kernel k;
    char* argv[] = {nullptr};
    EXPECT_THROW(tyxattr_main(0, argv), fake::process_exit);
    EXPECT_EQ(k.console(), USAGE);
}

// result is what the kernel answers to call; output is what tyxattr must then make of it.
struct simple_case {
    const char* story;
    std::vector<std::string> args;
    int32_t call;
    std::vector<std::string> texts;  // string arguments the kernel sees
    int64_t result;
    std::string output;
};

// The same command line appears with success and with failure, so the result alone decides the
// message. For rm the failure is -2, which shows that -1 is not the only failing value.
TEST(TyxattrCommands, EachCallGetsItsArgumentsAndItsResultIsReported) {
    const simple_case cases[] = {
        {"set succeeds silently", {"set", "/a", "colour", "red"}, nc::attr_set, {"/a", "colour"}, 0, ""},
        {"set fails", {"set", "/a", "colour", "red"}, nc::attr_set, {"/a", "colour"}, -1, "tyxattr: set failed\n"},
        {"rm succeeds silently", {"rm", "/a", "colour"}, nc::attr_remove, {"/a", "colour"}, 0, ""},
        {"rm fails", {"rm", "/a", "colour"}, nc::attr_remove, {"/a", "colour"}, -2, "tyxattr: remove failed\n"},
        {"index succeeds", {"index", "colour"}, nc::index_create, {"colour"}, 0,
         "tyxattr: indexing colour from now on\n"},
        {"index fails", {"index", "colour"}, nc::index_create, {"colour"}, -1,
         "tyxattr: could not create the index\n"},
        {"find on a name without an index", {"find", "size", "9"}, nc::index_find, {"size", "9"}, -1,
         "tyxattr: no index on size -- declare one with `tyxattr index` first\n"},
        {"get of an attribute the file lacks", {"get", "/a", "colour"}, nc::attr_get, {"/a", "colour"}, -1,
         "tyxattr: no such attribute\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.story);
        fake::kernel k;
        k.script(c.call, {c.result});
        run_tyxattr(k, c.args);
        auto calls = attribute_calls(k);
        // Exactly one call, with no retry and no lookup beforehand; it also guards calls[0] below.
        ASSERT_EQ(calls.size(), 1u) << k.log();
        EXPECT_EQ(calls[0].number, c.call);
        // For set this covers only the path and the name. The value travels as counted bytes and
        // is checked in TyxattrSet.
        EXPECT_EQ(calls[0].texts, c.texts);
        EXPECT_EQ(k.console(), c.output);
        expect_only_console_writes(k);
    }
}

struct set_case {
    const char* story;
    std::string value;
};

// args[3] is the count and args[4] the flags. The third value has 7 bytes although it shows fewer
// characters, so the count must be 7; the empty value must still be sent, with a count of 0.
TEST(TyxattrSet, PassesTheValueBytesWithTheirCountAndNoFlags) {
    const set_case cases[] = {
        {"a plain value", "red"},
        {"an empty value", ""},
        {"bytes above 0x7F count as bytes", "caf\xc3\xa9 \xff"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.story);
        fake::kernel k;
        k.script(nc::attr_set, {0});
        run_tyxattr(k, {"set", "/docs/a", "colour", c.value});
        auto calls = k.calls_of(nc::attr_set);
        ASSERT_EQ(calls.size(), 1u);
        EXPECT_EQ(calls[0].args[3], static_cast<int64_t>(c.value.size()));
        EXPECT_EQ(calls[0].bytes, c.value);
        EXPECT_EQ(calls[0].args[4], 0) << "flags";
        EXPECT_EQ(k.console(), "");
    }
}

// A kernel answer for get: fills the buffer with `stored` and returns `count`.
fake::handler get_answer(std::string stored, int64_t count) {
    // Captured by value, because the handler runs after this function's parameters are gone.
    return [stored, count](fake::call_record& r) {
        // args[2] is the address of tyxattr's buffer. All of stored is copied whatever count says,
        // so a case can leave bytes behind the counted ones.
        if (!stored.empty()) std::memcpy(reinterpret_cast<void*>(r.args[2]), stored.data(), stored.size());
        return count;
    };
}

// stored and count are separate so that a case can make them disagree: "redundant" with a count of
// 3 must print "red".
struct get_case {
    const char* story;
    std::string stored;
    int64_t count;
    std::string output;
};

TEST(TyxattrGet, WritesTheValueUpToItsFirstNulThenANewline) {
    // The value with a NUL is built with its length, 5, since a string made from the bare literal
    // would already end after "ab".
    const get_case cases[] = {
        {"a plain value", "red", 3, "red\n"},
        {"an empty value", "", 0, "\n"},
        {"a value with a NUL stops there", std::string("ab\0cd", 5), 5, "ab\n"},
        {"only the count stored is shown", "redundant", 3, "red\n"},
        {"bytes above 0x7F pass through", "\xc3\xa9\xff", 3, "\xc3\xa9\xff\n"},
        {"a full value of 255 bytes", std::string(255, 'v'), 255, std::string(255, 'v') + "\n"},
        // A kernel that claims more than it was asked for is held to the
        // capacity: nothing past byte 255 is read or written.
        {"a count above the capacity is taken as 255", std::string(400, 'w'), 1000, std::string(255, 'w') + "\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.story);
        fake::kernel k;
        // A scripted result would not be enough here, as the answer must also fill the buffer.
        k.on(nc::attr_get, get_answer(c.stored, c.count));
        run_tyxattr(k, {"get", "/a", "colour"});
        auto calls = k.calls_of(nc::attr_get);
        ASSERT_EQ(calls.size(), 1u);
        EXPECT_EQ(calls[0].texts, (std::vector<std::string>{"/a", "colour"}));
        // The capacity is passed whole; a value of exactly 255 bytes therefore fits and is shown
        // in full.
        EXPECT_EQ(calls[0].args[3], ATTR_VALUE_CAPACITY);
        EXPECT_EQ(k.console(), c.output);
    }
}

// A kernel answer for find: stores `ids` and returns `count`.
fake::handler find_answer(std::vector<uint64_t> ids, int64_t count) {
    // Works like get_answer, but the buffer receives the ids as raw 64-bit numbers, so the byte
    // count is eight times the number of ids.
    return [ids, count](fake::call_record& r) {
        if (!ids.empty()) std::memcpy(reinterpret_cast<void*>(r.args[2]), ids.data(), ids.size() * sizeof(uint64_t));
        return count;
    };
}

// Keeps the order it is given, because tyxattr must not sort what the kernel returns.
std::string id_lines(const std::vector<uint64_t>& ids) {
    std::string out;
    for (uint64_t id : ids) out += "  #" + std::to_string(id) + "\n";
    return out;
}

// count is the kernel's answer and may differ from ids.size(), to show which of the two tyxattr
// follows.
struct find_case {
    const char* story;
    std::vector<uint64_t> ids;
    int64_t count;
    std::string output;
};

TEST(TyxattrFind, WritesTheCountAHeadingAndOneLinePerObjectInKernelOrder) {
    // As many different ids as the buffer holds, 1000 to 1063, so a line lost, repeated or out of
    // place at the end would show.
    std::vector<uint64_t> full(FIND_CAPACITY);
    for (size_t i = 0; i < full.size(); i++) full[i] = 1000 + i;
    // Only a count of 1 takes the singular "object"; 0 takes the plural. An id of 0 is a match
    // like the others and does not end the list, and the largest id must print as unsigned, not as
    // -1. With a count of 100, heading and lines both stop at 64.
    const find_case cases[] = {
        {"no match", {}, 0, "0 objects:\n"},
        {"one match", {42}, 1, "1 object:\n  #42\n"},
        {"an identifier of 0", {0}, 1, "1 object:\n  #0\n"},
        {"several, in the kernel's order", {9, 3, UINT64_MAX}, 3,
         "3 objects:\n  #9\n  #3\n  #18446744073709551615\n"},
        {"only the count stored is shown", {5, 6, 7}, 2, "2 objects:\n  #5\n  #6\n"},
        {"a full buffer of 64", full, FIND_CAPACITY, "64 objects:\n" + id_lines(full)},
        {"a count above the capacity is taken as 64", full, 100, "64 objects:\n" + id_lines(full)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.story);
        fake::kernel k;
        k.on(nc::index_find, find_answer(c.ids, c.count));
        run_tyxattr(k, {"find", "colour", "red"});
        auto calls = k.calls_of(nc::index_find);
        ASSERT_EQ(calls.size(), 1u);
        EXPECT_EQ(calls[0].texts, (std::vector<std::string>{"colour", "red"}));
        // The capacity is counted in ids, not in bytes.
        EXPECT_EQ(calls[0].args[3], FIND_CAPACITY);
        EXPECT_EQ(k.console(), c.output);
    }
}

}  // namespace
