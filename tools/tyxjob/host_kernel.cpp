#include "tools/tyxjob/host_kernel.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "runtime.h"
#include "supervisor/job_directory.h"

namespace tyxjob {

host_kernel& kernel() {
    static host_kernel instance;
    return instance;
}

std::string host_kernel::host_path(const std::string& guest) const {
    if (auto found = files.find(guest); found != files.end()) return found->second;
    if (directory.empty()) return "";
    if (guest == JOB_DIRECTORY) return directory;
    const std::string prefix = JOB_DIRECTORY_PREFIX;
    if (guest.compare(0, prefix.size(), prefix) == 0) return directory + "/" + guest.substr(prefix.size());
    return "";
}

void host_kernel::clear() {
    directory.clear();
    files.clear();
    console.clear();
    on_open = nullptr;
}

}  // namespace tyxjob

namespace {
constexpr int32_t FAILED = -1;
}

extern "C" {

int32_t sys_open(const char* path, int32_t flags) {
    auto& k = tyxjob::kernel();
    if (flags != OPEN_READ) return FAILED;
    const std::string host = k.host_path(path);
    int32_t result = FAILED;
    struct stat info{};
    // Only folders and regular files are opened: a FIFO named like a job
    // file would otherwise hang the check.
    if (!host.empty() && stat(host.c_str(), &info) == 0 && (S_ISDIR(info.st_mode) || S_ISREG(info.st_mode)))
        result = open(host.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (result < 0) result = FAILED;
    if (path != std::string(JOB_DIRECTORY) && k.on_open) k.on_open(path, host, result);
    return result;
}

int32_t sys_read(int32_t fd, void* buffer, int32_t count) {
    ssize_t got = read(fd, buffer, static_cast<size_t>(count));
    return got < 0 ? FAILED : static_cast<int32_t>(got);
}

int32_t sys_close(int32_t fd) { return close(fd) == 0 ? 0 : FAILED; }

// The parser's look before a read, answered by the host without waiting
// (the TyxOS pollfd is Linux's); the files and folders opened here are
// always ready.
int32_t sys_poll(pollfd* fds, int32_t count, int32_t) {
    long got = syscall(SYS_poll, fds, static_cast<unsigned long>(count), 0);
    return got < 0 ? FAILED : static_cast<int32_t>(got);
}

int32_t sys_getdents(int32_t fd, void* buffer, int32_t count) {
    long got = syscall(SYS_getdents64, fd, buffer, static_cast<unsigned>(count));
    return got < 0 ? FAILED : static_cast<int32_t>(got);
}

int32_t sys_write(int32_t fd, const void* buffer, int32_t count) {
    if (fd != CONSOLE_FD) return FAILED;
    tyxjob::kernel().console.append(static_cast<const char*>(buffer), static_cast<size_t>(count));
    return count;
}

}  // extern "C"
