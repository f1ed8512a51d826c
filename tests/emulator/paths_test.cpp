// Path text: how tyxemu reads a path to recognise it. Where a path leads
// is the kernel's business inside the machine (the system tests).
#include <gtest/gtest.h>

#include "core/paths.h"

namespace {

// One row for normal_path: the text given and the text it must return. A nullptr in reads expects
// no value at all, as for the empty path.
struct normal_case {
    const char* name;
    const char* path;
    const char* reads;  // nullptr: refused
};

TEST(NormalPath, TakesDotsAndSlashesAsThePathReads) {
    const normal_case cases[] = {
        {"absolute", "/sbin/tyxinit", "/sbin/tyxinit"},
        {"dot-dot above the top stays at the top", "/../../sbin/tyxinit", "/sbin/tyxinit"},
        {"relative, from the top", "sbin/tyxinit", "/sbin/tyxinit"},
        {"dot-dot to a sibling", "/bin/../sbin/tyxinit", "/sbin/tyxinit"},
        {"dot and doubled slashes", "/./etc//./tyxinit/", "/etc/tyxinit"},
        {"the root itself", "/", "/"},
        {"dot-dot alone", "..", "/"},
        {"a name that only starts with dots", "/..hidden/...", "/..hidden/..."},
        {"empty", "", nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto got = tyxemu::normal_path(c.path);
        if (c.reads == nullptr) {
            EXPECT_FALSE(got);
            continue;
        }
        // The next line dereferences got, so a missing value must end the test here.
        ASSERT_TRUE(got);
        EXPECT_EQ(*got, c.reads);
    }
}

// The limit is inclusive and counts the text as given: MAX_GUEST_PATH letters pass, although the
// leading slash a relative path gains makes the result one longer.
TEST(NormalPath, RefusesOverlongPaths) {
    EXPECT_FALSE(tyxemu::normal_path(std::string(tyxemu::MAX_GUEST_PATH + 1, 'a')));
    EXPECT_TRUE(tyxemu::normal_path(std::string(tyxemu::MAX_GUEST_PATH, 'a')));
}

// A trailing slash does not make the last part empty, and the root, which has no part, gives
// itself.
TEST(BaseName, IsTheLastPart) {
    EXPECT_EQ(tyxemu::base_name("/sbin/tyxinit"), "tyxinit");
    EXPECT_EQ(tyxemu::base_name("/bin/sh/"), "sh");
    EXPECT_EQ(tyxemu::base_name("raster"), "raster");
    EXPECT_EQ(tyxemu::base_name("/"), "/");
}

}  // namespace
