// The thread that closes replaced /proc/tyxinit files: every descriptor
// handed over is closed, after its grace period or when the closer goes.
#include <poll.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>

#include "core/deferred_close.h"

namespace {

using tyxemu::deferred_closer;
using tyxemu::unique_fd;
using namespace std::chrono_literals;

struct pipe_pair {
    unique_fd read_end;
    unique_fd write_end;
    pipe_pair() {
        int fds[2];
        if (pipe(fds) == 0) {
            read_end.reset(fds[0]);
            write_end.reset(fds[1]);
        }
    }
};

// The read end reports a hang-up once the write end is closed everywhere.
bool closed_within(const unique_fd& read_end, std::chrono::milliseconds deadline) {
    pollfd entry{read_end.get(), POLLIN, 0};
    return poll(&entry, 1, static_cast<int>(deadline.count())) == 1 && (entry.revents & POLLHUP) != 0;
}

TEST(DeferredClose, ClosesWhatItIsHandedAfterItsGrace) {
    deferred_closer closer;
    pipe_pair first;
    pipe_pair second;
    ASSERT_TRUE(first.write_end && second.write_end);
    closer.hand_over(std::move(first.write_end));
    closer.hand_over(std::move(second.write_end));
    EXPECT_TRUE(closed_within(first.read_end, deferred_closer::GRACE * 50));
    EXPECT_TRUE(closed_within(second.read_end, deferred_closer::GRACE * 50));
}

TEST(DeferredClose, ClosesWhatIsPendingWhenItGoes) {
    pipe_pair pair;
    ASSERT_TRUE(pair.write_end);
    {
        deferred_closer closer;
        closer.hand_over(std::move(pair.write_end));
    }
    EXPECT_TRUE(closed_within(pair.read_end, 0ms)) << "closed by the time the closer is gone";
}

}  // namespace
