// /proc/tyxinit as process 1 writes it: each write a whole new file, a
// reader keeping the one it opened, and the state socket's messages put
// in place in their order, process 1's alone.
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>

#include "core/tyxinit_store.h"
#include "core/unique_fd.h"
#include "temp_folder.h"

namespace {

using tyxemu::tyxinit_store;
using tyxemu::unique_fd;

// Opens the path afresh, so it sees whichever file is in place now. A file that cannot be opened
// also reads as empty.
std::string contents(const std::string& path) {
    std::ifstream in(path);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Reads through a descriptor that is already open, so it sees that file even after the path names
// another. pread takes its own offset, so the descriptor's position stays put and the same reader
// can be checked again. An error ends the text just as the end of the file does.
std::string contents(const unique_fd& fd) {
    std::string all;
    char buffer[256];
    for (off_t at = 0;;) {
        ssize_t got = pread(fd.get(), buffer, sizeof buffer, at);
        if (got <= 0) return all;
        all.append(buffer, static_cast<std::size_t>(got));
        at += got;
    }
}

// A failed stat is reported but does not stop the test; the caller then gets a zeroed structure.
struct stat stat_of(const std::string& path) {
    struct stat info{};
    EXPECT_EQ(stat(path.c_str(), &info), 0) << path;
    return info;
}

TEST(TyxinitStore, EachWriteIsAWholeNewFileAndAReaderKeepsTheOneItOpened) {
    test_support::temp_folder folder;
    const std::string shown = folder.path() + "/tyxinit";
    tyxinit_store store;
    ASSERT_TRUE(store.open(folder.path(), folder.path()));
    EXPECT_EQ(contents(shown), "");
    // Taken before the first write, so that the store can be asked about the replaced file later.
    struct stat empty = stat_of(shown);
    EXPECT_TRUE(store.is(empty));

    // Opened before the write below: this descriptor is what shows whether a write replaces the
    // file or changes it in place.
    unique_fd reader(open(shown.c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_TRUE(reader);
    ASSERT_TRUE(store.write("state 1\n"));
    EXPECT_EQ(contents(shown), "state 1\n");
    EXPECT_EQ(contents(reader), "") << "a reader keeps the file it opened";
    EXPECT_FALSE(store.is(empty)) << "the file it replaced is no longer /proc/tyxinit";
    EXPECT_TRUE(store.is(stat_of(shown)));

    ASSERT_TRUE(store.write("v2\n"));
    EXPECT_EQ(contents(shown), "v2\n");
    ASSERT_TRUE(store.write(""));
    EXPECT_EQ(contents(shown), "");
}

// A socket pair as process 1's routine makes it: the first end is tyxemu's.
struct state_socket {
    unique_fd tyxemus, process_ones;
    state_socket() {
        int pair[2];
        // A packet socket keeps message boundaries, so one write is one message and two quick
        // writes do not run together.
        EXPECT_EQ(socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair), 0);
        tyxemus.reset(pair[0]);
        process_ones.reset(pair[1]);
    }
    void send(const std::string& text) const {
        EXPECT_EQ(write(process_ones.get(), text.data(), text.size()), static_cast<ssize_t>(text.size()));
    }
};

TEST(TyxinitStore, TheStateSocketsLastMessageFromProcessOneIsTheContent) {
    test_support::temp_folder folder;
    const std::string shown = folder.path() + "/tyxinit";
    tyxinit_store store;
    ASSERT_TRUE(store.open(folder.path(), folder.path()));
    state_socket first;
    // The test process plays process 1, so its own pid is the one whose messages count.
    ASSERT_TRUE(store.take_socket(std::move(first.tyxemus), getpid()));
    EXPECT_GE(store.socket_fd(), 0);

    first.send("state 1\n");
    first.send("state 2\n");
    EXPECT_EQ(contents(shown), "") << "nothing is in place before tyxemu looks";
    store.settle();
    EXPECT_EQ(contents(shown), "state 2\n");
    store.settle();
    EXPECT_EQ(contents(shown), "state 2\n") << "an empty socket changes nothing";
    // A message of no bytes is received as length 0, just as the end of a socket is. The later
    // sends on this socket show that the store has not taken it for the end.
    first.send("");
    store.settle();
    EXPECT_EQ(contents(shown), "") << "an empty write empties it";

    // Another process's message is not process 1's write.
    pid_t other = fork();
    // The child inherits the socket but sends under its own pid. It leaves with _exit so that it
    // does not unwind into the parent's test run or remove the shared folder.
    if (other == 0) {
        first.send("forged\n");
        _exit(0);
    }
    int status = 0;
    // Waiting for the child puts its message in the queue ahead of "state 3".
    ASSERT_EQ(waitpid(other, &status, 0), other);
    first.send("state 3\n");
    store.settle();
    EXPECT_EQ(contents(shown), "state 3\n");
    first.send("forged later\n");  // from no other pid, but after it the writes at tyxemu
    ASSERT_TRUE(store.write("at tyxemu\n"));
    EXPECT_EQ(contents(shown), "at tyxemu\n") << "a write at tyxemu comes after what the socket held";

    // A larger message than the file may take is lost.
    std::string too_large(tyxemu::MAX_TYXINIT_WRITE + 1, 'x');
    // The send buffer is enlarged because a packet has to fit in it whole. The system may grant
    // less, and then the write fails and the check below is passed over.
    int large = static_cast<int>(too_large.size() + 4096);
    setsockopt(first.process_ones.get(), SOL_SOCKET, SO_SNDBUF, &large, sizeof large);
    if (write(first.process_ones.get(), too_large.data(), too_large.size()) > 0) {
        store.settle();
        EXPECT_EQ(contents(shown), "at tyxemu\n");
    }

    // A new incarnation's socket: what the old one still held comes first.
    first.send("last of the old\n");
    // The first socket still holds an unread message here, and take_socket has to put it in place
    // without a call to settle.
    state_socket second;
    ASSERT_TRUE(store.take_socket(std::move(second.tyxemus), getpid()));
    EXPECT_EQ(contents(shown), "last of the old\n");
    second.send("new\n");
    // Closing the old far end after the handover must not disturb the store, which now listens to
    // the second socket.
    first.process_ones.reset();
    store.settle();
    EXPECT_EQ(contents(shown), "new\n");
    second.send("newer\n");
    // The message is still queued when its sender closes, so settle meets the text first and the
    // end of the socket after it.
    second.process_ones.reset();
    store.settle();
    EXPECT_EQ(contents(shown), "newer\n") << "what was sent before the socket's end counts";
    EXPECT_LT(store.socket_fd(), 0) << "a socket nobody can write to is let go";
}

TEST(TyxinitStore, TakesOnlyALocalPacketSocket) {
    test_support::temp_folder folder;
    tyxinit_store store;
    ASSERT_TRUE(store.open(folder.path(), folder.path()));
    int pair[2];
    // A stream socket is local too but has no message boundaries, so it must be refused.
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
    unique_fd kept(pair[1]);
    EXPECT_FALSE(store.take_socket(unique_fd(pair[0]), getpid()));
    EXPECT_FALSE(store.take_socket(unique_fd(open("/dev/null", O_RDONLY | O_CLOEXEC)), getpid()));
    // An empty owner stands for a descriptor that could not be had.
    EXPECT_FALSE(store.take_socket(unique_fd(), getpid()));
    EXPECT_LT(store.socket_fd(), 0);
}

TEST(TyxinitStore, FailsWhereItsFolderIsMissing) {
    test_support::temp_folder folder;
    tyxinit_store store;
    // Each folder is missing in turn while the other exists, so neither check can hide behind the
    // other.
    EXPECT_FALSE(store.open(folder.path() + "/missing", folder.path()));
    EXPECT_FALSE(store.open(folder.path(), folder.path() + "/missing"));
}

}  // namespace
