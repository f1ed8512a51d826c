#include "host_files.h"

#include <unistd.h>

#include <climits>

namespace tyxemu {

std::string read_link(const std::string& path) {
    char buffer[PATH_MAX];
    ssize_t size = readlink(path.c_str(), buffer, sizeof buffer - 1);
    return size < 0 ? "" : std::string(buffer, static_cast<std::size_t>(size));
}

}  // namespace tyxemu
