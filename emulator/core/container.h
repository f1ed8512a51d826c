// The machine as a container. Every process of the machine lives in a PID
// namespace and a mount namespace of tyxemu's, and in a user namespace of
// its own below tyxemu's, with its own network, IPC, UTS and cgroup
// namespaces: root inside holds capabilities over the machine's own
// namespaces only, never over anything of the host. The root is "/"
// (pivot_root), the host's /usr is seen read-only at /usr, and /dev and
// /proc are directories of tyxemu's that a mount of process 1 places in
// the tree. The mount namespace belongs to tyxemu's user namespace, so
// nothing inside can mount, unmount or remount anything in it. Paths are
// resolved by the kernel inside the machine; tyxemu never rewrites one.
#pragma once

#include <fcntl.h>
#include <sys/types.h>

#include <cstdint>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/unique_fd.h"

namespace tyxemu {

// The host side of the machine's file tree.
struct machine_tree {
    std::string root;        // the TyxOS root, a host directory
    std::string dev_dir;     // tyxemu's /dev: placeholders console, null, and fb0 itself
    std::string proc_dir;    // tyxemu's /proc: tyxinit
    std::string console;     // the console's pseudo-terminal, a host path
    bool framebuffer = true; // whether dev_dir holds fb0
};

// tyxemu takes a mount namespace of its own, whose mounts never reach the
// host; where it is not root, inside a user namespace of its own in which
// it is root, so that it may make the machine's namespaces. In a plain
// chroot, whose "/" is a folder and no mount, "/" becomes one first.
// Returns why that cannot be done.
std::optional<std::string> become_namespace_root();

// Who root inside the machine is. Started by an ordinary user, it is that
// user (root of tyxemu's own user namespace). Started by host root, it is
// MACHINE_UID, which no account holds, and the root's files are seen
// through an idmapped mount on which their owner is OWNER_INSIDE, a user
// that root inside may act for (it is root) but never become: the
// machine's processes keep no CAP_SETUID, CAP_SETGID, CAP_FOWNER or
// CAP_FSETID, and its mounts are nosuid. So files made inside belong to
// MACHINE_UID on the host, and no file made or changed inside can carry
// a set-user or set-group bit of anyone else.
constexpr uid_t MACHINE_UID = 0x70000000;
constexpr gid_t MACHINE_GID = 0x70000000;
constexpr uid_t OWNER_INSIDE = 1;  // the root's own files' owner as the machine sees it

struct machine_identity {
    uid_t uid = 0;  // root inside, as tyxemu's user namespace numbers it
    gid_t gid = 0;
    bool shifted = false;  // the root's files are seen through an idmapped mount
    uid_t owner_uid = 0;   // the root directory's owner on the host
    gid_t owner_gid = 0;
};
// Before become_namespace_root, which makes tyxemu root whoever it is.
machine_identity choose_identity(const std::string& root);
// The user namespace that describes the idmapped mount of the root: its
// owner's files shown as MACHINE_UID + OWNER_INSIDE, MACHINE_UID's own as
// they are. Invalid (and error set) when it cannot be made.
unique_fd make_idmap(const machine_identity& identity, std::string& error);
// Maps the user namespace of the launcher, pid, from tyxemu.
std::optional<std::string> map_machine_user(pid_t pid, const machine_identity& identity);

// The kernel's own files (tyxemu's /dev and /proc, /proc/tyxinit among
// them) are kept in memory, as a kernel keeps them: a tmpfs on the state
// folder, mounted in a mount namespace of tyxemu's own, so that it goes
// with tyxemu however tyxemu ends and the host never sees it. After
// become_namespace_root. At most bytes and files (inodes) of it. Returns
// why it cannot be done.
std::optional<std::string> keep_in_memory(const std::string& folder, uint64_t bytes, uint64_t files);

// fork(), the child in a new PID namespace and a new mount namespace,
// both tyxemu's. -1 with errno set on failure.
pid_t fork_into_namespaces();

// In the launcher, once it is inside the root: a user namespace of the
// machine's own, which map_machine_user maps from tyxemu.
std::optional<std::string> leave_tyxemus_user_namespace();
// Then: root of that namespace, in network (unless shared), IPC, UTS and
// cgroup namespaces of its own, the network's loopback up, the hostname
// HOSTNAME, and the capabilities that could make a host user of anyone
// dropped for good. Returns an error.
constexpr const char* MACHINE_HOSTNAME = "tyxos";
std::optional<std::string> become_machine_root(bool share_network);

// Mounts to make in the machine: each a detached copy of a host tree,
// opened while the host's paths can still be seen, attached later at a
// path of the machine.
class mount_plan {
public:
    // Opens a copy of host_source (with what is mounted below it) now, with
    // the MOUNT_ATTR_ flags attributes on it all.
    bool add(const std::string& host_source, std::string target, uint64_t attributes = 0);
    // Attaches every copy in order; relative targets are taken from base.
    bool attach(int base = AT_FDCWD);
    const std::string& error() const { return error_; }

private:
    struct step {
        unique_fd tree;
        std::string target;
    };
    std::vector<step> steps_;
    std::string error_;
};

// The mounts that make tyxemu's /dev appear at target: the directory,
// the console and /dev/null on their placeholders (fb0 is in the directory).
bool plan_devices(mount_plan& plan, const machine_tree& tree, const std::string& target);
// tyxemu's /proc at target, read-only: only tyxemu changes /proc/tyxinit.
bool plan_proc(mount_plan& plan, const machine_tree& tree, const std::string& target);

// What the link /proc/PID/LINK ("exe", "cwd") of a process of the machine
// names, as a path of the machine. The kernel names it from the top of the
// machine's mount namespace: that is the machine's root, except in a plain
// chroot, where the root is mounted below the chroot's folder and the name
// starts with the folder's path, which the process's root link shows.
std::string name_in_machine(pid_t pid, const std::string& link);

// Linux's own procfs of the machine lives at LINUX_PROC below tyxemu's
// /proc, which links each of its names there ("self", "meminfo", and one
// link per process of the machine, kept by tyxemu), so that ps and
// /proc/self work beside /proc/tyxinit. Mounted by a process of the
// machine's PID namespace, so that it shows that namespace's pids, while
// the host's /proc is still in view (the kernel mounts no procfs in a
// user namespace that shows none). Returns a copy of the mount for
// tyxemu's own tree, so that every later mount of /proc holds it; invalid
// when there is none.
constexpr const char* LINUX_PROC = ".linux";
unique_fd mount_linux_proc(const std::string& proc_dir);
// In tyxemu: that copy at LINUX_PROC of its /proc.
bool attach_linux_proc(int tree, const std::string& proc_dir);

// In the child of fork_into_namespaces, before its exec: the root becomes
// "/" (through the idmapped mount idmap, when valid), nosuid and nodev,
// with the host's /usr (and its /lib, /lib64 links where the root has
// none), and, when asked, /dev and /proc already mounted. Returns an error.
std::optional<std::string> enter_root(const machine_tree& tree, bool mount_dev_and_proc, int idmap);

// Runs work on a short-lived helper thread inside the mount namespace of
// pid, given a descriptor of that process's working directory. A plan
// made before (in tyxemu, where the host's paths are seen) is attached
// from there. Files the helper makes belong to root inside, identity.
// Returns whether work succeeded.
bool in_mount_namespace_of(pid_t pid, const machine_identity& identity, const std::function<bool(int cwd)>& work);

// A descriptor carried over a local socket, with a one-byte tag; fd -1
// sends the tag alone. receive_descriptor gives the tag (0 at the end of
// the socket) and the descriptor, if one came.
bool send_descriptor(int socket, char tag, int fd = -1);
char receive_descriptor(int socket, unique_fd& fd);

}  // namespace tyxemu
