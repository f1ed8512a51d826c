/*
 * Recognises the framebuffer's file by the device and inode that take() stored, whether given a
 * stat result or another process's descriptor.
 */
#include "devices/framebuffer_identity.h"

namespace tyxemu {

bool framebuffer_identity::take(const std::string& file) {
    struct stat info{};
    if (stat(file.c_str(), &info) != 0) return false;
    device_ = info.st_dev;
    inode_ = info.st_ino;
    return true;
}

bool framebuffer_identity::is(const struct stat& info) const {
    // Inode 0 means no file was taken yet, so nothing matches.
    return inode_ != 0 && info.st_dev == device_ && info.st_ino == inode_;
}

bool framebuffer_identity::open_in(pid_t pid, int fd) const {
    if (inode_ == 0) return false;
    struct stat info{};
    std::string path = "/proc/" + std::to_string(pid) + "/fd/" + std::to_string(fd);
    return stat(path.c_str(), &info) == 0 && is(info);
}

}  // namespace tyxemu
