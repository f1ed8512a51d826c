#include "container.h"

#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <sstream>

namespace tyxemu {

namespace {

constexpr mode_t DIRECTORY_MODE = 0755;
constexpr int HELPER_FAILED = 1;
// Only tyxemu itself, as root of its namespaces, looks inside.
constexpr char STATE_FOLDER_OPTIONS[] = "mode=0700";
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

// Whether "/" is a mount of its own. In a plain chroot it is a folder of a
// mount above it, which no change of propagation and no pivot_root can name.
bool root_is_mount_point() {
    struct statx info{};
    if (statx(AT_FDCWD, "/", 0, STATX_BASIC_STATS, &info) != 0 ||
        (info.stx_attributes_mask & STATX_ATTR_MOUNT_ROOT) == 0)
        return true;  // a kernel that cannot tell: as before
    return (info.stx_attributes & STATX_ATTR_MOUNT_ROOT) != 0;
}

// Whether the mount at path shares its mounts with another namespace's.
// Where that cannot be read (no /proc in a chroot), it may.
bool mount_is_shared(const char* path) {
    struct statx info{};
    if (statx(AT_FDCWD, path, 0, STATX_MNT_ID, &info) != 0 || (info.stx_mask & STATX_MNT_ID) == 0) return true;
    std::ifstream mounts("/proc/self/mountinfo");
    if (!mounts) return true;
    // ID PARENT MAJOR:MINOR ROOT MOUNT-POINT OPTIONS [shared:N ...] - TYPE ...
    for (std::string line; std::getline(mounts, line);) {
        std::istringstream fields(line);
        uint64_t id = 0;
        if (!(fields >> id) || id != info.stx_mnt_id) continue;
        for (std::string field; fields >> field && field != "-";)
            if (field.rfind("shared:", 0) == 0) return true;
        return false;
    }
    return true;
}

// A plain chroot's root becomes a mount of tyxemu's: a copy of the folder
// with what is mounted below it, mounted on the folder itself ("/.."
// climbs onto what is mounted on the root). Where the mount holding the
// folder shares its mounts with the host's, any mount on it is copied to
// the host: a bare bind, with nothing below it, tells first, and its
// unmount takes the host's copy back.
std::optional<std::string> make_root_a_mount() {
    char here[PATH_MAX];
    bool known = getcwd(here, sizeof here) != nullptr;
    unique_fd tree(static_cast<int>(open_tree(AT_FDCWD, "/", OPEN_TREE_CLONE | OPEN_TREE_CLOEXEC | AT_RECURSIVE)));
    if (!tree) return "cannot copy the root folder's mounts (" + errno_text() + ")";
    if (mount("/", "/", nullptr, MS_BIND, nullptr) != 0)
        return "cannot bind the root folder onto itself (" + errno_text() + ")";
    if (mount_is_shared("/..")) {
        umount2("/..", MNT_DETACH);
        return "this chroot's root folder is not a mount point, and its mount is shared with the host's: "
               "enter the chroot in a mount namespace of its own (unshare --mount --propagation private chroot DIR)";
    }
    if (move_mount(tree.get(), "", AT_FDCWD, "/..", MOVE_MOUNT_F_EMPTY_PATH) != 0 || chroot("/..") != 0 ||
        chdir(known ? here : "/") != 0)
        return "cannot mount the root folder onto itself (" + errno_text() + ")";
    return std::nullopt;
}

// The host's later mounts still show in tyxemu's mount namespace; none of
// tyxemu's reaches the host.
std::optional<std::string> keep_mounts_from_host() {
    if (!root_is_mount_point()) {
        if (auto why = make_root_a_mount()) return why;
    }
    if (mount(nullptr, "/", nullptr, MS_REC | MS_SLAVE, nullptr) != 0)
        return "cannot keep tyxemu's mounts from the host (" + errno_text() + ")";
    return std::nullopt;
}

}  // namespace

std::optional<std::string> become_namespace_root() {
    if (geteuid() == 0) {
        if (unshare(CLONE_NEWNS) != 0)
            return "cannot make the machine's PID and mount namespaces (" + errno_text() + ")";
        return keep_mounts_from_host();
    }
    uid_t uid = geteuid();
    gid_t gid = getegid();
    if (unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0) {
        // The kernel gives a chrooted process no user namespace.
        if (!root_is_mount_point())
            return "no user namespace can be made here (" + errno_text() + "): a chroot allows none; run tyxemu as root there";
        return "no user namespace can be made here (" + errno_text() + ")";
    }
    if (!write_text("/proc/self/setgroups", "deny") ||
        !write_text("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1\n") ||
        !write_text("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1\n"))
        return "cannot map this user into its user namespace";
    return keep_mounts_from_host();
}

std::optional<std::string> keep_in_memory(const std::string& folder) {
    if (mount("tyxemu", folder.c_str(), "tmpfs", MS_NOSUID, STATE_FOLDER_OPTIONS) != 0)
        return "cannot keep the machine's /dev and /proc in memory at " + folder + " (" + errno_text() + ")";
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

std::string name_in_machine(pid_t pid, const std::string& link) {
    std::string proc = "/proc/" + std::to_string(pid) + "/";
    std::string name = read_link(proc + link);
    std::string root = read_link(proc + "root");
    if (root.empty() || root == "/") return name;
    if (name == root) return "/";
    return name.rfind(root + "/", 0) == 0 ? name.substr(root.size()) : name;
}

bool in_mount_namespace_of(pid_t pid, const std::function<bool(int cwd)>& work) {
    std::string proc = "/proc/" + std::to_string(pid);
    unique_fd space(open((proc + "/ns/mnt").c_str(), O_RDONLY | O_CLOEXEC));
    unique_fd root(open((proc + "/root").c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    unique_fd cwd(open((proc + "/cwd").c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!space || !root || !cwd) return false;
    pid_t helper = fork();
    if (helper < 0) return false;
    if (helper == 0) {
        // Entering the namespace puts this helper at its top, which is the
        // machine's root except in a plain chroot: the root is taken as the
        // process has it.
        if (setns(space.get(), CLONE_NEWNS) != 0 || fchdir(root.get()) != 0 || chroot(".") != 0)
            _exit(HELPER_FAILED);
        _exit(work(cwd.get()) ? 0 : HELPER_FAILED);
    }
    int status = 0;
    while (waitpid(helper, &status, 0) < 0 && errno == EINTR) {}
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace tyxemu
