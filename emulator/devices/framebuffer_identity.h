// Which file is /dev/fb0: the framebuffer's file in tyxemu's /dev, known
// by its device and inode wherever the machine opens it, under whatever name.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <string>

namespace tyxemu {

class framebuffer_identity {
public:
    // The file once it is made; false when it cannot be looked at. Until
    // then (and under --no-fb) no file is the framebuffer.
    bool take(const std::string& file);
    bool is(const struct stat& info) const;
    // Whether descriptor fd of pid is open on the framebuffer.
    bool open_in(pid_t pid, int fd) const;
    dev_t device() const { return device_; }
    ino_t inode() const { return inode_; }

private:
    dev_t device_ = 0;
    ino_t inode_ = 0;
};

}  // namespace tyxemu
