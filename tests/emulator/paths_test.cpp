// Root confinement as a pure function: every case is a row.
#include <gtest/gtest.h>

#include "paths.h"

namespace {

using tyxemu::resolve;

struct resolve_case {
    const char* name;
    const char* cwd;
    const char* path;
    const char* guest;  // nullptr: refused
};

TEST(Resolve, KeepsEveryPathInsideTheRoot) {
    const resolve_case cases[] = {
        {"absolute", "/", "/etc/passwd", "/etc/passwd"},
        {"dot-dot above the top stays at the top", "/", "/../../etc/passwd", "/etc/passwd"},
        {"relative dot-dot from the top", "/", "../etc/passwd", "/etc/passwd"},
        {"relative to the working directory", "/sbin", "console", "/sbin/console"},
        {"relative dot-dot to a sibling", "/sbin", "../bin/sh", "/bin/sh"},
        {"many dot-dots from deep down", "/a/b", "../../../../../x", "/x"},
        {"dot and doubled slashes", "/", "/./etc//./tyxinit/", "/etc/tyxinit"},
        {"the root itself", "/", "/", "/"},
        {"dot-dot alone", "/", "..", "/"},
        {"a name that only starts with dots", "/", "/..hidden/...", "/..hidden/..."},
        {"empty", "/", "", nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto got = resolve("/srv/root", c.cwd, c.path);
        if (c.guest == nullptr) {
            EXPECT_FALSE(got);
            continue;
        }
        ASSERT_TRUE(got);
        EXPECT_EQ(got->guest, c.guest);
        EXPECT_EQ(got->host, std::string("/srv/root") + (std::string(c.guest) == "/" ? "" : c.guest));
    }
}

TEST(Resolve, RefusesOverlongPathsAndCopesWithARootOfSlash) {
    EXPECT_FALSE(resolve("/r", "/", std::string(tyxemu::MAX_GUEST_PATH + 1, 'a')));
    EXPECT_TRUE(resolve("/r", "/", std::string(tyxemu::MAX_GUEST_PATH, 'a')));
    EXPECT_EQ(resolve("/", "/", "/../etc")->host, "/etc");
    EXPECT_EQ(resolve("/srv/root/", "/", "/x")->host, "/srv/root/x");
}

TEST(GuestPathOf, MapsHostPathsInsideTheRootOnly) {
    EXPECT_EQ(tyxemu::guest_path_of("/srv/root", "/srv/root"), "/");
    EXPECT_EQ(tyxemu::guest_path_of("/srv/root", "/srv/root/etc/x"), "/etc/x");
    EXPECT_FALSE(tyxemu::guest_path_of("/srv/root", "/srv/rootless/x"));
    EXPECT_FALSE(tyxemu::guest_path_of("/srv/root", "/tmp"));
}

}  // namespace
