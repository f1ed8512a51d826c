// The machine as a container. Every process of the machine lives in a PID
// namespace and a mount namespace of its own: process 1 is pid 1 there,
// the root is "/" (pivot_root), the host's /usr is seen read-only at /usr,
// and /dev and /proc are directories of tyxemu's that a mount of process 1
// places in the tree. Paths are resolved by the kernel inside the machine;
// tyxemu never rewrites one.
#pragma once

#include <fcntl.h>
#include <sys/types.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "unique_fd.h"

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

// The kernel's own files (tyxemu's /dev and /proc, /proc/tyxinit among
// them) are kept in memory, as a kernel keeps them: a tmpfs on the state
// folder, mounted in a mount namespace of tyxemu's own, so that it goes
// with tyxemu however tyxemu ends and the host never sees it. After
// become_namespace_root. Returns why it cannot be done.
std::optional<std::string> keep_in_memory(const std::string& folder);

// fork(), the child in a new PID namespace and a new mount namespace.
// -1 with errno set on failure.
pid_t fork_into_namespaces();

// Mounts to make in the machine: each a detached copy of a host tree,
// opened while the host's paths can still be seen, attached later at a
// path of the machine.
class mount_plan {
public:
    // Opens a copy of host_source (with what is mounted below it) now.
    bool add(const std::string& host_source, std::string target, bool read_only);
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
// machine's PID namespace, so that it shows that namespace's pids.
constexpr const char* LINUX_PROC = ".linux";
bool mount_linux_proc(const std::string& proc_target);

// In the child of fork_into_namespaces, before its exec: the root becomes
// "/" with the host's /usr (and its /lib, /lib64 links where the root has
// none), and, when asked, /dev and /proc already mounted. Returns an error.
std::optional<std::string> enter_root(const machine_tree& tree, bool mount_dev_and_proc);

// Runs work in a short-lived helper process inside the mount namespace of
// pid, given a descriptor of that process's working directory. A plan
// made before (in tyxemu, where the host's paths are seen) is attached
// from there. Returns whether work succeeded.
bool in_mount_namespace_of(pid_t pid, const std::function<bool(int cwd)>& work);

}  // namespace tyxemu
