#include "core/container.h"

#include <linux/capability.h>
#include <net/if.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <pthread.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstring>
#include <thread>

#include "core/host_files.h"
#include "core/say.h"

namespace tyxemu {

namespace {

constexpr mode_t DIRECTORY_MODE = 0755;
// Only tyxemu itself, as root of its namespaces, looks inside.
constexpr char STATE_FOLDER_OPTIONS[] = "mode=0700";
const char* const HOST_USR = "/usr";
// The merged-/usr links of the host, given to a root that has none.
const char* const USR_LINKS[] = {"lib", "lib64"};

std::string errno_text() { return std::strerror(errno); }

bool make_directory(const std::string& path) {
    return mkdir(path.c_str(), DIRECTORY_MODE) == 0 || errno == EEXIST;
}

bool exists_unfollowed(const std::string& path) {
    struct stat info{};
    return lstat(path.c_str(), &info) == 0;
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
    const std::string mounts = read_text("/proc/self/mountinfo");
    // ID PARENT MAJOR:MINOR ROOT MOUNT-POINT OPTIONS [shared:N ...] - TYPE ...
    for (std::string_view line : lines_of(mounts)) {
        std::vector<std::string_view> fields = words_of(line);
        if (fields.empty() || number_in(fields[0]) != info.stx_mnt_id) continue;
        for (std::string_view field : fields) {
            if (field == "-") break;
            if (field.starts_with("shared:")) return true;
        }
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

// One write, as the kernel takes an id map: whole or not at all.
bool write_once(const std::string& path, const std::string& text) {
    unique_fd file(open(path.c_str(), O_WRONLY | O_CLOEXEC));
    return file && write(file.get(), text.data(), text.size()) == static_cast<ssize_t>(text.size());
}

// Lines of an id map: root inside is first, then, when the root's files
// are shifted, their owner as OWNER_INSIDE.
std::string id_map_text(uint32_t root_outside, bool shifted) {
    std::string text = "0 " + std::to_string(root_outside) + " 1\n";
    if (shifted) text += std::to_string(OWNER_INSIDE) + " " + std::to_string(root_outside + OWNER_INSIDE) + " 1\n";
    return text;
}

// What root inside could use to become, or to make a file for, a user
// other than itself: another uid or gid (OWNER_INSIDE among them), a
// change of mode on a file it does not own, a set-group bit kept on a
// file of a group it is not in; and to read or write the memory of a
// native process, which is non-dumpable (process 1's table among it).
constexpr int DROPPED_CAPABILITIES[] = {CAP_SETUID, CAP_SETGID, CAP_FOWNER, CAP_FSETID, CAP_SYS_PTRACE};

// A helper that makes files in the machine does so as root inside, with
// the file capabilities that a change of fsuid takes away given back.
bool act_as(const machine_identity& identity) {
    if (getegid() != identity.gid) syscall(SYS_setfsgid, identity.gid);
    if (geteuid() == identity.uid) return true;
    syscall(SYS_setfsuid, identity.uid);
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3]{};
    if (syscall(SYS_capget, &header, data) != 0) return false;
    for (auto& word : data) word.effective = word.permitted;
    return syscall(SYS_capset, &header, data) == 0;
}

bool loopback_up() {
    unique_fd probe(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    ifreq request{};
    std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
    if (!probe || ioctl(probe.get(), SIOCGIFFLAGS, &request) != 0) return false;
    request.ifr_flags = static_cast<short>(request.ifr_flags | IFF_UP);
    return ioctl(probe.get(), SIOCSIFFLAGS, &request) == 0;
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
            return "no user namespace can be made here (" + errno_text() + "): a chroot allows none, and every machine runs in one of its own";
        return "no user namespace can be made here (" + errno_text() + ")";
    }
    if (!write_text("/proc/self/setgroups", "deny") ||
        !write_text("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1\n") ||
        !write_text("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1\n"))
        return "cannot map this user into its user namespace";
    return keep_mounts_from_host();
}

machine_identity choose_identity(const std::string& root) {
    machine_identity identity;
    if (geteuid() != 0) return identity;  // root of tyxemu's own namespace: the user
    identity.uid = MACHINE_UID;
    identity.gid = MACHINE_GID;
    struct stat info{};
    if (stat(root.c_str(), &info) != 0) return identity;
    identity.owner_uid = info.st_uid;
    identity.owner_gid = info.st_gid;
    // A root of MACHINE_UID's own is root inside's already; an owner in
    // the way of OWNER_INSIDE cannot be shown as it.
    identity.shifted = info.st_uid != MACHINE_UID && info.st_uid != MACHINE_UID + OWNER_INSIDE &&
                       info.st_gid != MACHINE_GID && info.st_gid != MACHINE_GID + OWNER_INSIDE;
    return identity;
}

namespace {

// The holder of the user namespace that shows the root's owner: made in
// it by clone, sharing tyxemu's memory (no copy of its page tables, which
// a fork of tyxemu made at every start), it makes raw calls only and
// waits until tyxemu has opened the namespace and closed its end.
struct holder_ends {
    int hold_read = -1;
    int hold_write = -1;
};
constexpr std::size_t HOLDER_STACK_BYTES = 64 * 1024;
alignas(16) char holder_stack[HOLDER_STACK_BYTES];

int hold_user_namespace(void* given) {
    const auto* ends = static_cast<const holder_ends*>(given);
    char byte = 0;
    syscall(SYS_close, ends->hold_write);  // its copy: tyxemu's close ends the read
    while (syscall(SYS_read, ends->hold_read, &byte, 1) < 0 && errno == EINTR) {}
    return 0;
}

}  // namespace

unique_fd make_idmap(const machine_identity& identity, std::string& error) {
    int hold[2];
    if (pipe2(hold, O_CLOEXEC) != 0) return unique_fd();
    unique_fd hold_read(hold[0]);
    unique_fd hold_write(hold[1]);
    holder_ends ends{hold_read.get(), hold_write.get()};
    pid_t child = clone(hold_user_namespace, holder_stack + sizeof holder_stack, CLONE_VM | CLONE_NEWUSER | SIGCHLD,
                        &ends);
    if (child < 0) {
        error = "cannot make a user namespace that shows the root's owner to the machine";
        return unique_fd();
    }
    std::string proc = "/proc/" + std::to_string(child);
    auto shown = [](uint32_t owner, uint32_t own) {
        return std::to_string(owner) + " " + std::to_string(own + OWNER_INSIDE) + " 1\n" + std::to_string(own) +
               " " + std::to_string(own) + " 1\n";
    };
    unique_fd space;
    if (write_once(proc + "/uid_map", shown(identity.owner_uid, identity.uid)) &&
        write_once(proc + "/gid_map", shown(identity.owner_gid, identity.gid)))
        space.reset(open((proc + "/ns/user").c_str(), O_RDONLY | O_CLOEXEC));
    if (!space) error = "cannot show the root's owner to the machine (" + errno_text() + ")";
    hold_write.reset();
    while (waitpid(child, nullptr, 0) < 0 && errno == EINTR) {}
    return space;
}

std::optional<std::string> map_machine_user(pid_t pid, const machine_identity& identity) {
    std::string proc = "/proc/" + std::to_string(pid);
    if (!write_once(proc + "/setgroups", "deny") ||
        !write_once(proc + "/uid_map", id_map_text(identity.uid, identity.shifted)) ||
        !write_once(proc + "/gid_map", id_map_text(identity.gid, identity.shifted)))
        return "cannot map root of the machine's user namespace (" + errno_text() + ")";
    return std::nullopt;
}

std::optional<std::string> leave_tyxemus_user_namespace() {
    // Raw calls: the launcher is the fork of a threaded tyxemu, where the
    // library's set-id calls would wait for threads that are not there.
    syscall(SYS_setgroups, 0, nullptr);  // host root's groups are no groups of the machine (elsewhere refused, and none)
    if (unshare(CLONE_NEWUSER) != 0)
        return "cannot make the machine's user namespace (" + errno_text() + ")";
    return std::nullopt;
}

std::optional<std::string> become_machine_root(bool share_network) {
    if (syscall(SYS_setresgid, 0, 0, 0) != 0 || syscall(SYS_setresuid, 0, 0, 0) != 0)
        return "cannot become root of the machine's user namespace (" + errno_text() + ")";
    int spaces = CLONE_NEWIPC | CLONE_NEWUTS | CLONE_NEWCGROUP | (share_network ? 0 : CLONE_NEWNET);
    if (unshare(spaces) != 0)
        return "cannot make the machine's network, IPC, UTS and cgroup namespaces (" + errno_text() + ")";
    if (!share_network && !loopback_up()) return "cannot bring up the machine's loopback (" + errno_text() + ")";
    if (sethostname(MACHINE_HOSTNAME, std::strlen(MACHINE_HOSTNAME)) != 0)
        return "cannot name the machine (" + errno_text() + ")";
    for (int capability : DROPPED_CAPABILITIES) {
        if (prctl(PR_CAPBSET_DROP, capability, 0, 0, 0) != 0)
            return "cannot drop a capability of the machine (" + errno_text() + ")";
    }
    return std::nullopt;
}

std::optional<std::string> keep_in_memory(const std::string& folder, uint64_t bytes, uint64_t files) {
    std::string options = std::string(STATE_FOLDER_OPTIONS) + ",size=" + std::to_string(bytes) +
                          ",nr_inodes=" + std::to_string(files);
    if (mount("tyxemu", folder.c_str(), "tmpfs", MS_NOSUID, options.c_str()) != 0)
        return "cannot keep the machine's /dev and /proc in memory at " + folder + " (" + errno_text() + ")";
    return std::nullopt;
}

pid_t fork_into_namespaces() {
    // Like fork(): no new stack, the child returns here with 0.
    return static_cast<pid_t>(syscall(SYS_clone, SIGCHLD | CLONE_NEWPID | CLONE_NEWNS, nullptr, nullptr, nullptr, 0));
}

bool mount_plan::add(const std::string& host_source, std::string target, uint64_t attributes) {
    unique_fd tree(static_cast<int>(
        open_tree(AT_FDCWD, host_source.c_str(), OPEN_TREE_CLONE | OPEN_TREE_CLOEXEC | AT_RECURSIVE)));
    if (!tree) {
        error_ = "cannot copy the mount of " + host_source + ": " + errno_text();
        return false;
    }
    if (attributes != 0) {
        mount_attr wanted{};
        wanted.attr_set = attributes;
        if (mount_setattr(tree.get(), "", AT_EMPTY_PATH | AT_RECURSIVE, &wanted, sizeof wanted) != 0) {
            error_ = "cannot set the mount of " + host_source + " read-only or nosuid: " + errno_text();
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
    return plan.add(tree.proc_dir, target, MOUNT_ATTR_RDONLY | MOUNT_ATTR_NOSUID | MOUNT_ATTR_NODEV | MOUNT_ATTR_NOEXEC);
}

unique_fd mount_linux_proc(const std::string& proc_dir) {
    std::string at = proc_dir + "/" + LINUX_PROC;
    if (mount("proc", at.c_str(), "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr) != 0) return unique_fd();
    return unique_fd(static_cast<int>(open_tree(AT_FDCWD, at.c_str(), OPEN_TREE_CLONE | OPEN_TREE_CLOEXEC)));
}

bool attach_linux_proc(int tree, const std::string& proc_dir) {
    std::string at = proc_dir + "/" + LINUX_PROC;
    return move_mount(tree, "", AT_FDCWD, at.c_str(), MOVE_MOUNT_F_EMPTY_PATH) == 0;
}

std::optional<std::string> enter_root(const machine_tree& tree, bool mount_dev_and_proc, int idmap) {
    const std::string& root = tree.root;
    // Nothing mounted from here on may reach the host's mount table.
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
        return "cannot make the machine's mounts private: " + errno_text();
    // Made through the host's own view: the machine's may not make files
    // of tyxemu's user.
    if (!make_directory(root + HOST_USR)) return "cannot make " + root + HOST_USR + ": " + errno_text();
    for (const char* name : USR_LINKS) {
        std::string host_link = read_link(std::string("/") + name);
        std::string own = root + "/" + name;
        if (!host_link.empty() && !exists_unfollowed(own) && symlink(host_link.c_str(), own.c_str()) != 0)
            return "cannot link " + own + ": " + errno_text();
    }
    if (mount_dev_and_proc && (!make_directory(root + "/dev") || !make_directory(root + "/proc")))
        return "cannot make /dev and /proc in " + root + ": " + errno_text();
    unique_fd whole(static_cast<int>(open_tree(AT_FDCWD, root.c_str(), OPEN_TREE_CLONE | OPEN_TREE_CLOEXEC)));
    if (!whole) return "cannot mount the root " + root + ": " + errno_text();
    mount_attr attributes{};
    attributes.attr_set = MOUNT_ATTR_NOSUID | MOUNT_ATTR_NODEV;
    if (idmap >= 0) {
        attributes.attr_set |= MOUNT_ATTR_IDMAP;
        attributes.userns_fd = static_cast<uint64_t>(idmap);
    }
    if (mount_setattr(whole.get(), "", AT_EMPTY_PATH, &attributes, sizeof attributes) != 0) {
        if (idmap < 0) return "cannot make the root " + root + " nosuid: " + errno_text();
        say("the root's files stay read-only to root inside: its file system cannot show them through an idmapped "
            "mount (" + errno_text() + ")");
        attributes.attr_set &= ~static_cast<uint64_t>(MOUNT_ATTR_IDMAP);
        if (mount_setattr(whole.get(), "", AT_EMPTY_PATH, &attributes, sizeof attributes) != 0)
            return "cannot make the root " + root + " nosuid: " + errno_text();
    }
    if (move_mount(whole.get(), "", AT_FDCWD, root.c_str(), MOVE_MOUNT_F_EMPTY_PATH) != 0)
        return "cannot mount the root " + root + ": " + errno_text();
    mount_plan plan;
    bool planned = plan.add(HOST_USR, root + HOST_USR, MOUNT_ATTR_RDONLY | MOUNT_ATTR_NOSUID | MOUNT_ATTR_NODEV);
    if (planned && mount_dev_and_proc)
        planned = plan_devices(plan, tree, root + "/dev") && plan_proc(plan, tree, root + "/proc");
    if (!planned || !plan.attach()) return plan.error();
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

bool in_mount_namespace_of(pid_t pid, const machine_identity& identity, const std::function<bool(int cwd)>& work) {
    std::string proc = "/proc/" + std::to_string(pid);
    unique_fd space(open((proc + "/ns/mnt").c_str(), O_RDONLY | O_CLOEXEC));
    unique_fd root(open((proc + "/root").c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    unique_fd cwd(open((proc + "/cwd").c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!space || !root || !cwd) return false;
    // A thread of its own, not a fork of tyxemu: its working directory,
    // root, mount namespace, file system ids and capabilities are its own
    // alone once it has unshared CLONE_FS, and they go with it.
    bool done = false;
    std::thread helper([&] {
        sigset_t all;
        sigfillset(&all);
        pthread_sigmask(SIG_SETMASK, &all, nullptr);
        // Entering the namespace puts this helper at its top, which is the
        // machine's root except in a plain chroot: the root is taken as the
        // process has it.
        if (unshare(CLONE_FS) != 0 || setns(space.get(), CLONE_NEWNS) != 0 || fchdir(root.get()) != 0 ||
            chroot(".") != 0 || !act_as(identity))
            return;
        done = work(cwd.get());
    });
    helper.join();
    return done;
}

bool send_descriptor(int socket, char tag, int fd) {
    iovec part{&tag, 1};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))]{};
    msghdr message{};
    message.msg_iov = &part;
    message.msg_iovlen = 1;
    if (fd >= 0) {
        message.msg_control = control;
        message.msg_controllen = sizeof control;
        cmsghdr* header = CMSG_FIRSTHDR(&message);
        header->cmsg_level = SOL_SOCKET;
        header->cmsg_type = SCM_RIGHTS;
        header->cmsg_len = CMSG_LEN(sizeof(int));
        std::memcpy(CMSG_DATA(header), &fd, sizeof fd);
    }
    ssize_t sent;
    while ((sent = sendmsg(socket, &message, MSG_NOSIGNAL)) < 0 && errno == EINTR) {}
    return sent == 1;
}

char receive_descriptor(int socket, unique_fd& fd) {
    char tag = 0;
    iovec part{&tag, 1};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))]{};
    msghdr message{};
    message.msg_iov = &part;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    ssize_t got;
    while ((got = recvmsg(socket, &message, MSG_CMSG_CLOEXEC)) < 0 && errno == EINTR) {}
    if (got != 1) return 0;
    for (cmsghdr* header = CMSG_FIRSTHDR(&message); header != nullptr; header = CMSG_NXTHDR(&message, header)) {
        if (header->cmsg_level != SOL_SOCKET || header->cmsg_type != SCM_RIGHTS) continue;
        int received = -1;
        std::memcpy(&received, CMSG_DATA(header), sizeof received);
        fd.reset(received);
    }
    return tag;
}

}  // namespace tyxemu
