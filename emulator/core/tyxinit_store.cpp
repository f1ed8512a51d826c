/*
 * Publishes each new content by writing it under a second name and renaming that over the shown
 * one. open, write and settle all end in put_in_place, which also records the new file's identity
 * for is to compare against. take_socket installs the packet socket that settle later drains. open
 * has to come first, because it sets both paths.
 */
#include "core/tyxinit_store.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <utility>

#include "core/host_files.h"

namespace tyxemu {

namespace {

constexpr mode_t TYXINIT_MODE = 0644;

}  // namespace

bool tyxinit_store::open(const std::string& proc_dir, const std::string& work_dir) {
    shown_path_ = proc_dir + "/" + std::string(TYXINIT_FILE_NAME);
    fresh_path_ = work_dir + "/" + std::string(TYXINIT_FILE_NAME) + ".new";
    return put_in_place("");
}

bool tyxinit_store::is(const struct stat& info) const {
    return S_ISREG(info.st_mode) && info.st_dev == device_ && info.st_ino == inode_;
}

bool tyxinit_store::write(const std::string& bytes) {
    settle();
    return put_in_place(bytes);
}

// A step that fails returns before any member changes, so the old file stays shown and is still
// the one that is recognises. O_TRUNC clears what a failed attempt may have left under the fresh
// name.
bool tyxinit_store::put_in_place(const std::string& content) {
    unique_fd out(::open(fresh_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, TYXINIT_MODE));
    if (!out || !write_all(out.get(), content.data(), content.size())) return false;
    struct stat info{};
    // A rename keeps the inode, so the numbers taken just before it also hold under the shown
    // path.
    if (fstat(out.get(), &info) != 0 || rename(fresh_path_.c_str(), shown_path_.c_str()) != 0) return false;
    device_ = info.st_dev;
    inode_ = info.st_ino;
    if (!closer_) closer_.emplace();  // see deferred_close.h for when this is
    closer_->hand_over(std::exchange(file_, std::move(out)));
    return true;
}

bool tyxinit_store::take_socket(unique_fd peer, pid_t writer) {
    int type = 0;
    socklen_t size = sizeof type;
    constexpr int ON = 1;
    // These checks come before anything is replaced, so a refused peer leaves the earlier socket
    // and writer in force. SO_PASSCRED makes Linux attach the credentials that settle looks for.
    if (!peer || getsockopt(peer.get(), SOL_SOCKET, SO_TYPE, &type, &size) != 0 || type != SOCK_SEQPACKET ||
        setsockopt(peer.get(), SOL_SOCKET, SO_PASSCRED, &ON, sizeof ON) != 0 ||
        fcntl(peer.get(), F_SETFL, O_NONBLOCK) != 0)
        return false;
    settle();
    socket_ = std::move(peer);
    writer_ = writer;
    if (!message_) message_.reset(new char[MAX_TYXINIT_WRITE]);
    return true;
}

void tyxinit_store::settle() {
    if (!socket_) return;
    std::optional<std::string> last;
    for (;;) {
        iovec data{message_.get(), MAX_TYXINIT_WRITE};
        alignas(cmsghdr) char control[CMSG_SPACE(sizeof(ucred))];
        // Built anew each round, because recvmsg overwrites the control length and the flags.
        msghdr message{};
        message.msg_iov = &data;
        message.msg_iovlen = 1;
        message.msg_control = control;
        message.msg_controllen = sizeof control;
        ssize_t got = recvmsg(socket_.get(), &message, MSG_DONTWAIT | MSG_CMSG_CLOEXEC);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) break;
        // Every message carries its sender; the socket's end (got 0) none.
        const ucred* sender = nullptr;
        for (cmsghdr* c = CMSG_FIRSTHDR(&message); c != nullptr; c = CMSG_NXTHDR(&message, c))
            if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_CREDENTIALS)
                sender = reinterpret_cast<const ucred*>(CMSG_DATA(c));
        // An empty message also gives got 0 but carries credentials, so it passes here and counts
        // as a write of empty content.
        if (sender == nullptr) {
            // Nobody holds process 1's end any more (its image is gone):
            // the socket would only wake the loop again and again.
            if (got == 0) socket_.reset();
            break;
        }
        // A write too large for the file is lost, as one at tyxemu fails.
        if (sender->pid != writer_ || (message.msg_flags & MSG_TRUNC) != 0) continue;
        // Each accepted message overwrites the one before: with "a", "b" and "c" waiting, only "c"
        // reaches the file.
        last.emplace(message_.get(), static_cast<std::size_t>(got));
    }
    if (last) put_in_place(*last);
}

}  // namespace tyxemu
