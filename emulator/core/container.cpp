#include "container.h"

#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <fstream>

namespace tyxemu {

namespace {

constexpr mode_t DIRECTORY_MODE = 0755;
constexpr int HELPER_FAILED = 1;
const char* const HOST_USR = "/usr";
// The merged-/usr links of the host, given to a root that has none.
const char* const USR_LINKS[] = {"lib", "lib64"};

std::string errno_text() { return std::strerror(errno); }

bool write_text(const std::string& path, const std::string& text) {
    std::ofstream out(path);
    out << text;
    out.flush();
    return static_cast<bool>(out);
}

bool make_directory(const std::string& path) {
    return mkdir(path.c_str(), DIRECTORY_MODE) == 0 || errno == EEXIST;
}

bool exists_unfollowed(const std::string& path) {
    struct stat info{};
    return lstat(path.c_str(), &info) == 0;
}

std::string read_link(const std::string& path) {
    char buffer[PATH_MAX];
    ssize_t size = readlink(path.c_str(), buffer, sizeof buffer - 1);
    return size < 0 ? "" : std::string(buffer, static_cast<std::size_t>(size));
}

}  // namespace

std::optional<std::string> become_namespace_root() {
    if (geteuid() == 0) return std::nullopt;
    uid_t uid = geteuid();
    gid_t gid = getegid();
    if (unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0)
        return "no user namespace can be made here (" + errno_text() + ")";
    if (!write_text("/proc/self/setgroups", "deny") ||
        !write_text("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1\n") ||
        !write_text("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1\n"))
        return "cannot map this user into its user namespace";
    return std::nullopt;
}

pid_t fork_into_namespaces() {
    // Like fork(): no new stack, the child returns here with 0.
    return static_cast<pid_t>(syscall(SYS_clone, SIGCHLD | CLONE_NEWPID | CLONE_NEWNS, nullptr, nullptr, nullptr, 0));
}

bool mount_plan::add(const std::string& host_source, std::string target, bool read_only) {
    unique_fd tree(static_cast<int>(
        open_tree(AT_FDCWD, host_source.c_str(), OPEN_TREE_CLONE | OPEN_TREE_CLOEXEC | AT_RECURSIVE)));
    if (!tree) {
        error_ = "cannot copy the mount of " + host_source + ": " + errno_text();
        return false;
    }
    if (read_only) {
        mount_attr attributes{};
        attributes.attr_set = MOUNT_ATTR_RDONLY;
        if (mount_setattr(tree.get(), "", AT_EMPTY_PATH | AT_RECURSIVE, &attributes, sizeof attributes) != 0) {
            error_ = "cannot make " + host_source + " read-only: " + errno_text();
            return false;
        }
    }
    steps_.push_back({std::move(tree), std::move(target)});
    return true;
}

bool mount_plan::attach(int base) {
    for (auto& step : steps_) {
        if (move_mount(step.tree.get(), "", base, step.target.c_str(), MOVE_MOUNT_F_EMPTY_PATH) != 0) {
            error_ = "cannot mount on " + step.target + ": " + errno_text();
            return false;
        }
    }
    return true;
}

bool plan_devices(mount_plan& plan, const machine_tree& tree, const std::string& target) {
    return plan.add(tree.dev_dir, target, false) && plan.add(tree.console, target + "/console", false) &&
           plan.add("/dev/null", target + "/null", false);
}

bool plan_proc(mount_plan& plan, const machine_tree& tree, const std::string& target) {
    return plan.add(tree.proc_dir, target, true);
}

bool mount_linux_proc(const std::string& proc_target) {
    std::string at = proc_target + "/" + LINUX_PROC;
    return mount("proc", at.c_str(), "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr) == 0;
}

std::optional<std::string> enter_root(const machine_tree& tree, bool mount_dev_and_proc) {
    const std::string& root = tree.root;
    // Nothing mounted from here on may reach the host's mount table.
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
        return "cannot make the machine's mounts private: " + errno_text();
    if (mount(root.c_str(), root.c_str(), nullptr, MS_BIND, nullptr) != 0)
        return "cannot mount the root " + root + ": " + errno_text();
    if (!make_directory(root + HOST_USR)) return "cannot make " + root + HOST_USR + ": " + errno_text();
    for (const char* name : USR_LINKS) {
        std::string host_link = read_link(std::string("/") + name);
        std::string own = root + "/" + name;
        if (!host_link.empty() && !exists_unfollowed(own) && symlink(host_link.c_str(), own.c_str()) != 0)
            return "cannot link " + own + ": " + errno_text();
    }
    mount_plan plan;
    bool planned = plan.add(HOST_USR, root + HOST_USR, true);
    if (planned && mount_dev_and_proc) {
        if (!make_directory(root + "/dev") || !make_directory(root + "/proc"))
            return "cannot make /dev and /proc in " + root + ": " + errno_text();
        planned = plan_devices(plan, tree, root + "/dev") && plan_proc(plan, tree, root + "/proc");
    }
    if (!planned || !plan.attach()) return plan.error();
    if (mount_dev_and_proc) mount_linux_proc(root + "/proc");  // without it, only ps and the like miss it
    // pivot_root with the old root stacked under the new one, then let go of it.
    if (chdir(root.c_str()) != 0 || syscall(SYS_pivot_root, ".", ".") != 0)
        return "cannot make " + root + " the machine's root: " + errno_text();
    if (umount2(".", MNT_DETACH) != 0 || chdir("/") != 0) return "cannot leave the host's tree: " + errno_text();
    return std::nullopt;
}

bool in_mount_namespace_of(pid_t pid, const std::function<bool(int cwd)>& work) {
    std::string proc = "/proc/" + std::to_string(pid);
    unique_fd space(open((proc + "/ns/mnt").c_str(), O_RDONLY | O_CLOEXEC));
    unique_fd cwd(open((proc + "/cwd").c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!space || !cwd) return false;
    pid_t helper = fork();
    if (helper < 0) return false;
    if (helper == 0) {
        // Entering the namespace also makes the machine's root this helper's root.
        if (setns(space.get(), CLONE_NEWNS) != 0) _exit(HELPER_FAILED);
        _exit(work(cwd.get()) ? 0 : HELPER_FAILED);
    }
    int status = 0;
    while (waitpid(helper, &status, 0) < 0 && errno == EINTR) {}
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace tyxemu
