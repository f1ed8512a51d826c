/*
 * Makes a single open call and, if that fails, words the reason from errno beside the invalid
 * descriptor.
 */
#include "core/output_file.h"

#include <fcntl.h>

#include <cerrno>
#include <cstring>

namespace tyxemu {

unique_fd open_output_file(const std::string& path, mode_t mode, std::string& error) {
    unique_fd file(open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, mode));
    if (file) return file;
    // O_NOFOLLOW reports a final link as ELOOP.
    if (errno == ELOOP) error = "refusing to write " + path + ": it is a symbolic link";
    else error = "cannot write " + path + ": " + std::strerror(errno);
    return file;
}

}  // namespace tyxemu
