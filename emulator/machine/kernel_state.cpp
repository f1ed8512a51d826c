// The kernel state that outlives any one process, as the calls reach it.
#include "machine/kernel_state.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cctype>
#include <cstring>
#include <set>
#include <utility>

#include "abi/call_arguments.h"
#include "calls/handlers.h"
#include "core/host_files.h"
#include "core/host_clock.h"
#include "core/paths.h"
#include "core/say.h"

namespace tyxemu {

namespace {

constexpr mode_t NODE_MODE = 0600;

std::string proc_of(pid_t pid) { return "/proc/" + std::to_string(pid); }

}  // namespace

// The kernel resolves the path from the process's own root, ".." stopping
// at its top and absolute links taken inside it, as the process's own
// call would; a relative path starts at its working directory.
unique_fd open_in_machine(pid_t pid, const std::string& path) {
    if (path.empty() || path.size() > MAX_GUEST_PATH) return unique_fd();
    std::string whole = path;
    if (path.front() != '/') {
        std::string cwd = name_in_machine(pid, "cwd");
        if (cwd.empty() || cwd.front() != '/') return unique_fd();
        whole = cwd + "/" + path;
    }
    unique_fd root(open((proc_of(pid) + "/root").c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!root) return unique_fd();
    open_how how{};
    how.flags = O_PATH | O_CLOEXEC;
    how.resolve = RESOLVE_IN_ROOT | RESOLVE_NO_MAGICLINKS;
    return unique_fd(static_cast<int>(syscall(SYS_openat2, root.get(), whole.c_str(), &how, sizeof how)));
}

// The one place where tyxemu sends a signal to a process.
void signal_process(process& p, int signal) {
    if (p.pid <= 1 || p.is_thread) return;
    if (p.pidfd) {
        syscall(SYS_pidfd_send_signal, p.pidfd.get(), signal, nullptr, 0);
        return;
    }
    syscall(SYS_tgkill, p.pid, p.pid, signal);
}

// A native program has no handlers; a Linux program may catch or ignore
// the signal, as its status says.
bool fatal_for(const process& p, int signal) {
    switch (signal) {
    case SIGCHLD: case SIGCONT: case SIGURG: case SIGWINCH:
    case SIGSTOP: case SIGTSTP: case SIGTTIN: case SIGTTOU:
        return false;
    default:
        break;
    }
    if (p.kind == personality::native) return true;
    const std::string status = read_text("/proc/" + std::to_string(p.pid) + "/status");
    uint64_t handled = 0;
    for (std::string_view line : lines_of(status)) {
        std::vector<std::string_view> words = words_of(line);
        if (words.size() == 2 && (words[0] == "SigCgt:" || words[0] == "SigIgn:"))
            handled |= number_in(words[1], 16).value_or(0);
    }
    return (handled & (1ull << (signal - 1))) == 0;
}

kernel_state::kernel_state(const options& opts, const machine_tree& tree, const machine_identity& identity,
                           const int64_t& start_ns, process_table& processes, tyxinit_store& tyxinit,
                           const framebuffer_identity& framebuffer, reincarnation& process_one,
                           std::function<void(int status)> stop_machine)
    : opts_(opts),
      tree_(tree),
      identity_(identity),
      start_ns_(start_ns),
      processes_(processes),
      tyxinit_(tyxinit),
      framebuffer_(framebuffer),
      process_one_(process_one),
      stop_machine_(std::move(stop_machine)) {}

int64_t kernel_state::tick_ns() const { return opts_.tick_us * NS_PER_US; }

uint64_t kernel_state::uptime_ticks() const {
    int64_t elapsed = monotonic_ns() - start_ns_;
    return static_cast<uint64_t>(elapsed / tick_ns());
}

unique_fd kernel_state::open_in_machine(const process& p, const std::string& path) const {
    return tyxemu::open_in_machine(p.pid, path);
}

bool kernel_state::is_kernel_node(const struct stat& info) const {
    if (!S_ISREG(info.st_mode) && !S_ISDIR(info.st_mode)) return true;
    if (is_tyxinit(info) || framebuffer_.is(info)) return true;
    for (const std::string* dir : {&tree_.dev_dir, &tree_.proc_dir}) {
        struct stat own{};
        if (stat(dir->c_str(), &own) == 0 && own.st_dev == info.st_dev && own.st_ino == info.st_ino) return true;
    }
    return false;
}

bool kernel_state::mount(const process& p, const std::string& type, const std::string& target) {
    mount_plan plan;
    if (type == tyxos::DEVICE_FILE_SYSTEM) {
        if (!plan_devices(plan, tree_, target)) return false;
    } else if (type == tyxos::PROCESS_FILE_SYSTEM) {
        if (!plan_proc(plan, tree_, target)) return false;
    } else {
        return false;
    }
    return in_mount_namespace_of(p.pid, identity_, [&](int cwd) { return plan.attach(cwd); });
}

// A plain empty file with the console mounted on it: every program that
// opens it gets the console, as it would a console device. Never a host
// device node: major 1 minor 1 is /dev/mem on Linux.
bool kernel_state::make_console_node(const process& p, const std::string& path) {
    mount_plan plan;
    if (!plan.add(tree_.console, path, false)) return false;
    return in_mount_namespace_of(p.pid, identity_, [&](int cwd) {
        unique_fd made(openat(cwd, path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, NODE_MODE));
        if (!made) return false;
        made.reset();  // only the file was wanted
        return plan.attach(cwd);
    });
}

// The names of Linux's procfs that are no pid, as this kernel has them.
// procfs lists them all before the first pid: the listing stops there,
// not after every process of the host.
void kernel_state::link_linux_proc_names() {
    constexpr std::size_t LISTING_BYTES = 4096;
    unique_fd proc(open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!proc) return;
    alignas(dirent64) char listing[LISTING_BYTES];
    for (;;) {
        long got = syscall(SYS_getdents64, proc.get(), listing, sizeof listing);
        if (got <= 0) return;
        for (long at = 0; at < got;) {
            const auto* entry = reinterpret_cast<const dirent64*>(listing + at);
            at += entry->d_reclen;
            std::string name = entry->d_name;
            if (std::isdigit(static_cast<unsigned char>(name[0]))) return;
            if (name == "." || name == ".." || name == TYXINIT_FILE_NAME) continue;
            symlink((std::string(LINUX_PROC) + "/" + name).c_str(), (tree_.proc_dir + "/" + name).c_str());
        }
    }
}

void kernel_state::show_in_proc(int32_t tyx_pid, bool shown) {
    if (tyx_pid <= 0) return;
    std::string name = std::to_string(tyx_pid);
    std::string link = tree_.proc_dir + "/" + name;
    if (shown) symlink((std::string(LINUX_PROC) + "/" + name).c_str(), link.c_str());
    else unlink(link.c_str());
}

bool kernel_state::kill_tyx_pid(int32_t tyx_pid) {
    if (tyx_pid <= 0) return false;
    process* target = processes_.by_tyx_pid(tyx_pid);
    if (target == nullptr) return false;
    if (process_one_.reincarnates(*target)) {
        reincarnation::request_death(*target);
        return true;
    }
    signal_process(*target, SIGKILL);
    return true;
}

bool kernel_state::place_reincarnation(process& p, registers& regs, scratch_space& scratch) {
    if (auto why = process_one_.blocker(p)) {
        say(*why);
        stop_machine_(EXIT_START_FAILED);
        return false;
    }
    return process_one_.place_exec(p, regs, scratch);
}

call_action kernel_state::reincarnation_call(call_context& ctx) {
    if (ctx.regs == nullptr || ctx.scratch == nullptr) return call_action::fail();
    registers& regs = *ctx.regs;
    if (!place_reincarnation(ctx.p, regs, *ctx.scratch)) return call_action::fail();
    return call_action::call_linux(linux_calls::execve, {regs.rdi, regs.rsi, regs.rdx});
}

}  // namespace tyxemu
