// The one owner of a descriptor: it closes once, when its last owner goes,
// and a move hands it on without closing it.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <utility>

#include "host/unique_fd.h"

namespace {

bool is_open(int fd) { return fcntl(fd, F_GETFD) != -1; }

TEST(UniqueFd, ClosesOnceWhenItsLastOwnerGoes) {
    int raw = -1;
    {
        tyxos::unique_fd first(open("/dev/null", O_RDONLY | O_CLOEXEC));
        ASSERT_TRUE(first);
        raw = first.get();
        tyxos::unique_fd second(std::move(first));
        EXPECT_FALSE(first);
        EXPECT_TRUE(is_open(raw));
        tyxos::unique_fd third;
        third = std::move(second);
        EXPECT_EQ(third.get(), raw);
        EXPECT_TRUE(is_open(raw));
    }
    EXPECT_FALSE(is_open(raw));
}

TEST(UniqueFd, ResetReleaseAndACheckedClose) {
    tyxos::unique_fd owner(open("/dev/null", O_RDONLY | O_CLOEXEC));
    int first = owner.get();
    owner.reset(open("/dev/null", O_RDONLY | O_CLOEXEC));
    EXPECT_FALSE(is_open(first));  // a reset closes what it held
    int kept = owner.release();
    EXPECT_FALSE(owner);
    EXPECT_TRUE(is_open(kept));  // released: the caller owns it now
    owner.reset(kept);
    EXPECT_TRUE(owner.close_checked());
    EXPECT_FALSE(owner);
    EXPECT_FALSE(is_open(kept));
    EXPECT_TRUE(owner.close_checked());  // nothing held: nothing to fail
}

}  // namespace
