// tyxattr under tyxemu: every command and message against the real
// attribute store, one tyxemu run per command line, all on one root, so
// that each step also proves the store outlives the run before it.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>

#include "tools_system.h"

namespace {

using tools_system::run_tool;

// Each command line runs in a new tyxemu through run_tool, and its console text is compared
// exactly. The runs of a test share only the root and its attribute store, so the steps build on
// one another and their order matters. The fixture gives each test a new root with tyxattr, the
// helper attr_poke and four files. Between runs, tests also look at or change the host's files
// directly, to check which file an attribute belongs to and where the store is kept.
const std::string USAGE =
    "usage: tyxattr set|get|rm <file> <name> [value]\n"
    "       tyxattr index <name>\n"
    "       tyxattr find <name> <value>\n";
const std::string BAD_USAGE = "tyxattr: bad usage\n";

// The object numbers that find prints are expected to be the host's inode numbers. A failed stat
// is recorded with EXPECT because ASSERT cannot be used in a function that returns a value.
uint64_t inode_of(const tyxemu_test::test_root& root, const std::string& tyxos_path) {
    struct stat info {};
    EXPECT_EQ(stat(root.host_path(tyxos_path).c_str(), &info), 0) << tyxos_path;
    return info.st_ino;
}

// Inode numbers need not follow the order in which the files were made, so the ids are sorted
// here. The heading brings its own newline: "1 object:\n" with id 42 gives "1 object:\n  #42\n".
std::string objects(const std::string& heading, std::vector<uint64_t> ids) {
    std::sort(ids.begin(), ids.end());  // tyxemu lists them in increasing order
    std::string out = heading;
    for (uint64_t id : ids) out += "  #" + std::to_string(id) + "\n";
    return out;
}

// GoogleTest builds a new fixture for each test, so attributes set in one test are not seen in
// another.
class TyxattrSystem : public ::testing::Test {
protected:
    TyxattrSystem() {
        root_.add_program("/bin/tyxattr", "tyxattr");
        root_.add_program("/bin/attr_poke", "attr_poke");
        for (const char* f : {"/docs/a", "/docs/b", "/docs/c", "/docs/d"}) root_.add_file(f, "text\n");
    }

    tyxemu_test::test_root root_;
};

struct step {
    std::vector<std::string> args;  // after /bin/tyxattr
    std::string console;
};

// The index answers only for values set after it was declared: red on a is found once a is set
// again. Adding b and c gives three objects, emptying b's value moves b to the search for "", and
// removing c's leaves a alone.
TEST_F(TyxattrSystem, EveryCommandAndMessageInOneStory) {
    const uint64_t a = inode_of(root_, "/docs/a"), b = inode_of(root_, "/docs/b"), c = inode_of(root_, "/docs/c");
    // The last two bytes are not valid UTF-8, so the value comes back intact only if it is treated
    // as bytes throughout.
    const std::string high = "caf\xc3\xa9 \xff\x80";
    const std::vector<step> story = {
        {{}, USAGE},
        {{"get", "/docs/a", "colour"}, "tyxattr: no such attribute\n"},
        {{"set", "/docs/a", "colour", "red"}, ""},
        {{"get", "/docs/a", "colour"}, "red\n"},
        {{"find", "colour", "red"}, "tyxattr: no index on colour -- declare one with `tyxattr index` first\n"},
        {{"index", "colour"}, "tyxattr: indexing colour from now on\n"},
        // Set before the index was declared: not found until set again.
        {{"find", "colour", "red"}, "0 objects:\n"},
        {{"set", "/docs/a", "colour", "red"}, ""},
        {{"find", "colour", "red"}, objects("1 object:\n", {a})},
        // Paths resolve inside the root: relative to /, and ".." stops at the top.
        {{"set", "docs/b", "colour", "red"}, ""},
        {{"set", "/../../docs/c", "colour", "red"}, ""},
        {{"set", "/docs/d", "colour", "blue"}, ""},
        {{"find", "colour", "red"}, objects("3 objects:\n", {a, b, c})},
        {{"find", "colour", "re"}, "0 objects:\n"},
        {{"set", "/docs/b", "colour", ""}, ""},
        {{"get", "/docs/b", "colour"}, "\n"},
        {{"find", "colour", ""}, objects("1 object:\n", {b})},
        {{"find", "colour", "red"}, objects("2 objects:\n", {a, c})},
        {{"set", "/docs/a", "note", high}, ""},
        {{"get", "/docs/a", "note"}, high + "\n"},
        {{"rm", "/docs/a", "note"}, ""},
        {{"get", "/docs/a", "note"}, "tyxattr: no such attribute\n"},
        {{"rm", "/docs/a", "note"}, "tyxattr: remove failed\n"},
        {{"rm", "/docs/c", "colour"}, ""},
        {{"find", "colour", "red"}, objects("1 object:\n", {a})},
        {{"get", "/docs", "colour"}, "tyxattr: no such attribute\n"},
        {{"set", "/docs", "colour", "green"}, ""},  // a directory is a file too
        {{"get", "/docs", "colour"}, "green\n"},
        // Paths that name nothing, and names the kernel refuses.
        {{"set", "/nope", "colour", "red"}, "tyxattr: set failed\n"},
        {{"get", "/nope", "colour"}, "tyxattr: no such attribute\n"},
        {{"rm", "/nope", "colour"}, "tyxattr: remove failed\n"},
        {{"set", "/docs/a", "", "red"}, "tyxattr: set failed\n"},
        {{"set", "/dev/console", "colour", "red"}, "tyxattr: set failed\n"},
        {{"index", ""}, "tyxattr: could not create the index\n"},
        {{"find", "size", "9"}, "tyxattr: no index on size -- declare one with `tyxattr index` first\n"},
        // Bad usages.
        {{"set", "/docs/a", "colour"}, BAD_USAGE},
        {{"index", "colour", "size"}, BAD_USAGE},
        {{"rm", "/docs/a", "colour", "red"}, BAD_USAGE},
        {{"SET", "/docs/a", "colour", "red"}, BAD_USAGE},
        {{"frob"}, BAD_USAGE},
        {{""}, BAD_USAGE},
    };
    for (const auto& s : story) {
        std::string shown;
        // The brackets make an empty argument visible in a failure message, as in "tyxattr []".
        for (const auto& arg : s.args) shown += " [" + arg + "]";
        SCOPED_TRACE("tyxattr" + shown);
        std::vector<std::string> program{"/bin/tyxattr"};
        program.insert(program.end(), s.args.begin(), s.args.end());
        auto run = run_tool(root_, program);
        // The status is empty if tyxemu ran out of time; reading it would then be undefined, and
        // the later steps build on this one.
        ASSERT_TRUE(run.status) << "tyxemu did not end";
        // This is 0 even for the steps that print an error, so the console text alone tells
        // success from failure.
        EXPECT_EQ(*run.status, 0) << run.output;
        EXPECT_EQ(run.console, s.console) << run.output;
    }
    // The store lies on the host beside the root, so a program inside the root has no path to it.
    EXPECT_TRUE(std::filesystem::exists(tools_system::attribute_database(root_)));
    EXPECT_FALSE(root_.exists("/root.attrs.sqlite")) << "the database is out of the natives' reach";
}

// A command line argument cannot hold a NUL, so attr_poke sets the values that tyxattr's own set
// could not.
TEST_F(TyxattrSystem, GetStopsAtANulAndHandsOutAtMost255Bytes) {
    ASSERT_EQ(run_tool(root_, {"/bin/attr_poke", "/docs/a", "blob", "nul"}).console, "attr_poke: set\n");
    ASSERT_EQ(run_tool(root_, {"/bin/attr_poke", "/docs/a", "long", "long"}).console, "attr_poke: set\n");
    EXPECT_EQ(run_tool(root_, {"/bin/tyxattr", "get", "/docs/a", "blob"}).console, "ab\n");
    auto run = run_tool(root_, {"/bin/tyxattr", "get", "/docs/a", "long"});
    EXPECT_EQ(run.console, std::string(255, 'x') + "\n");
    // The kernel itself stores no more than the capacity asked for.
    auto call = std::find_if(run.trace_lines.begin(), run.trace_lines.end(), [](const auto& line) {
        // The trace keeps the quotes around string arguments, hence the quotes in the comparison.
        // The size is checked first because the arguments are then indexed.
        return line.call == "sys_attr_get" && line.arguments.size() > 2 && line.arguments[0] == "\"/docs/a\"" &&
               line.arguments[1] == "\"long\"";
    });
    // Must hold before call is dereferenced below.
    ASSERT_NE(call, run.trace_lines.end()) << run.trace;
    // The last argument is the capacity that tyxattr asked for, and the result is the number of
    // bytes it got.
    EXPECT_EQ(call->arguments.back(), "255") << call->text;
    EXPECT_EQ(call->result, 255) << call->text;
    EXPECT_EQ(call->note, "") << call->text;
}

TEST_F(TyxattrSystem, AttributesFollowTheFileAndOutliveTheRun) {
    ASSERT_EQ(run_tool(root_, {"/bin/tyxattr", "set", "/docs/a", "colour", "red"}).console, "");
    // Between the runs, on the host: the file moves and gains a second name,
    // and a new file takes its old name.
    std::filesystem::rename(root_.host_path("/docs/a"), root_.host_path("/docs/moved"));
    // A rename and a hard link both keep the inode, so both names still lead to the attribute.
    // That inode is in use while the new /docs/a is made, so the new file must get another one and
    // starts without attributes.
    std::filesystem::create_hard_link(root_.host_path("/docs/moved"), root_.host_path("/docs/link"));
    root_.add_file("/docs/a", "a new file\n");
    EXPECT_EQ(run_tool(root_, {"/bin/tyxattr", "get", "/docs/moved", "colour"}).console, "red\n");
    EXPECT_EQ(run_tool(root_, {"/bin/tyxattr", "get", "/docs/link", "colour"}).console, "red\n");
    EXPECT_EQ(run_tool(root_, {"/bin/tyxattr", "get", "/docs/a", "colour"}).console, "tyxattr: no such attribute\n");
}

}  // namespace

namespace {

// Uses a root of its own instead of the fixture's, because the root has to be destroyed while the
// test is still running.
TEST(TyxattrSystemCleanUp, TheRootsDatabaseGoesWithTheTestRoot) {
    std::string database;
    {
        tyxemu_test::test_root root;
        root.add_program("/bin/tyxattr", "tyxattr");
        root.add_file("/a", "text\n");
        ASSERT_EQ(tools_system::run_tool(root, {"/bin/tyxattr", "set", "/a", "colour", "red"}).console, "");
        // The path is worked out while the root exists: attribute_database calls canonical, which
        // throws for a path that is gone.
        database = tools_system::attribute_database(root);
        // Without this, the check after the block would also pass if no database had ever been
        // made.
        ASSERT_TRUE(std::filesystem::exists(database));
    }
    EXPECT_FALSE(std::filesystem::exists(database));
}

}  // namespace
