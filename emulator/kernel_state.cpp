// The kernel state that outlives any one process: the names that /dev and
// /proc add to the file tree, /proc/tyxinit, the pid maps, process 1's
// generation and its reincarnation, and the only ways tyxemu signals a
// process.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <array>
#include <cstring>

#include "machine.h"
#include "paths.h"

namespace tyxemu {

namespace {

constexpr mode_t SNAPSHOT_MODE = 0600;
const std::string DEV_CONSOLE = "/dev/console";
const std::string DEV_FB0 = "/dev/fb0";
const std::string DEV_NULL = "/dev/null";
const std::string PROC_TYXINIT = "/proc/tyxinit";
constexpr unsigned char SYSCALL_INSTRUCTION[] = {0x0f, 0x05};

bool is_directory(const std::string& path) {
    struct stat info{};
    return stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

}  // namespace

process::~process() {
    if (pidfd >= 0) close(pidfd);
}

node machine::look_up(const process& p, const std::string& guest_path) const {
    node out;
    auto path = resolve(root_, p.cwd, guest_path);
    if (!path) return out;
    out.guest = path->guest;
    out.host = path->host;
    out.what = node::kind::plain;
    if (dev_mounted_ && out.guest == DEV_CONSOLE) out.what = node::kind::console;
    else if (dev_mounted_ && out.guest == DEV_FB0) out.what = node::kind::framebuffer;
    else if (dev_mounted_ && out.guest == DEV_NULL) out.what = node::kind::null_device;
    else if (proc_mounted_ && out.guest == PROC_TYXINIT) out.what = node::kind::tyxinit;
    else if (console_nodes_.count(out.host) != 0) out.what = node::kind::console;
    return out;
}

bool machine::mount(const std::string& type, const std::string& guest_target) {
    auto target = resolve(root_, "/", guest_target);
    if (!target || !is_directory(target->host)) return false;
    if (type == "devtmpfs" && target->guest == "/dev") return dev_mounted_ = true;
    if (type == "proc" && target->guest == "/proc") return proc_mounted_ = true;
    return false;
}

std::optional<std::string> machine::tyxinit_snapshot() {
    std::string path = state_dir_ + "/tyxinit." + std::to_string(next_snapshot_++);
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, SNAPSHOT_MODE);
    if (fd < 0) return std::nullopt;
    bool whole = write(fd, tyxinit_.data(), tyxinit_.size()) == static_cast<ssize_t>(tyxinit_.size());
    close(fd);
    if (!whole) {
        unlink(path.c_str());
        return std::nullopt;
    }
    return path;
}

int64_t machine::new_tyxinit_writer() {
    int64_t id = next_writer_++;
    tyxinit_writers_[id];
    return id;
}

void machine::tyxinit_write(int64_t writer, const std::string& bytes) {
    std::string& written = tyxinit_writers_[writer];
    written += bytes;
    tyxinit_ = written;  // readers only ever see whole writes
}

process* machine::by_tyx_pid(int32_t tyx_pid) {
    auto found = linux_of_.find(tyx_pid);
    if (found == linux_of_.end()) return nullptr;
    auto record = processes_.find(found->second);
    if (record == processes_.end() || record->second->is_thread) return nullptr;
    return record->second.get();
}

int32_t machine::tyx_pid_of(pid_t linux_pid) const {
    auto found = tyx_of_.find(linux_pid);
    return found == tyx_of_.end() ? 0 : found->second;
}

pid_t machine::linux_pid_of(int32_t tyx_pid) const {
    auto found = linux_of_.find(tyx_pid);
    return found == linux_of_.end() ? 0 : found->second;
}

void machine::forget_reaped(pid_t linux_pid) {
    if (processes_.count(linux_pid) != 0) return;  // a live process (pid 1 is reaped by tyxemu)
    auto found = tyx_of_.find(linux_pid);
    if (found == tyx_of_.end()) return;
    auto back = linux_of_.find(found->second);
    if (back != linux_of_.end() && back->second == linux_pid) linux_of_.erase(back);
    tyx_of_.erase(found);
}

// The one place where tyxemu sends a signal to a process: only to a live
// record of this machine, through its pidfd, so a reused pid is never hit.
void machine::signal_process(process& p, int signal) {
    if (p.pid <= 1 || p.is_thread) return;
    if (p.pidfd >= 0) {
        syscall(SYS_pidfd_send_signal, p.pidfd, signal, nullptr, 0);
        return;
    }
    syscall(SYS_tgkill, p.pid, p.pid, signal);
}

bool machine::kill_tyx_pid(int32_t tyx_pid) {
    if (tyx_pid <= 0) return false;
    process* target = by_tyx_pid(tyx_pid);
    if (target == nullptr) return false;
    if (is_process_one(*target) && reincarnates(*target)) {
        request_death_of_process_one();
        return true;
    }
    signal_process(*target, SIGKILL);
    return true;
}

void machine::request_death_of_process_one() {
    process* one = by_tyx_pid(1);
    if (one == nullptr) return;
    one->death_wanted = true;
    interrupt(one->pid);
}

bool machine::reincarnates(const process& p) const {
    return is_process_one(p) && opts_.reincarnates();
}

std::optional<std::string> machine::reincarnation_blocker() const {
    if (access(program_host_.c_str(), X_OK) != 0)
        return "cannot reincarnate process 1: " + opts_.program_path() + " is not executable";
    return std::nullopt;
}

// Writes the execve's path, argument vector and empty environment below
// the stack and points the argument registers at them.
bool machine::prepare_reincarnation_exec(process& p, registers& regs, scratch_space& scratch) {
    if (auto why = reincarnation_blocker()) {
        fprintf(stderr, "tyxemu: %s\n", why->c_str());
        finish(EXIT_START_FAILED);
        return false;
    }
    std::string generation = std::to_string(generation_ + 1);
    auto path = scratch.place_string(program_host_);
    auto argv0 = scratch.place_string(opts_.program_path());
    auto argv1 = scratch.place_string(generation);
    if (!path || !argv0 || !argv1) return false;
    std::array<uint64_t, 3> argv{*argv0, *argv1, 0};
    auto vector = scratch.place(argv.data(), sizeof argv);
    auto environment = scratch.place(&argv[2], sizeof argv[2]);
    if (!vector || !environment) return false;
    regs.orig_rax = SYS_execve;
    regs.rdi = *path;
    regs.rsi = *vector;
    regs.rdx = *environment;
    if (!set_registers(p.pid, regs)) return false;
    generation_++;
    p.reincarnating = true;
    return true;
}

// At a stop outside a call (a signal, an interrupt): run an execve from a
// syscall instruction of the image, with the signal suppressed.
void machine::inject_reincarnation(process& p) {
    if (p.entry == 0 && p.syscall_ip == 0) {
        // Still the launcher, before the exec of its first image: the death
        // is carried out at that image's first stop (see on_exec_event).
        p.death_wanted = true;
        resume_process(p, resume_mode::cont, 0);
        return;
    }
    if (p.death_wanted) event(p, "killed: process 1 dies");
    p.death_wanted = false;
    registers regs;
    if (!get_registers(p.pid, regs)) return;
    uint64_t at = p.syscall_ip;
    unsigned char found[sizeof SYSCALL_INSTRUCTION] = {};
    if (at == 0 || !p.memory.read(at, found, sizeof found) ||
        std::memcmp(found, SYSCALL_INSTRUCTION, sizeof found) != 0) {
        at = p.entry;  // the image is replaced anyway: its entry can hold the instruction
        if (at == 0 || !p.memory.write(at, SYSCALL_INSTRUCTION, sizeof SYSCALL_INSTRUCTION)) {
            fprintf(stderr, "tyxemu: cannot reincarnate process 1: no place for the execve\n");
            finish(EXIT_START_FAILED);
            return;
        }
    }
    scratch_space scratch(p.memory, regs.rsp);
    if (!prepare_reincarnation_exec(p, regs, scratch)) return;
    p.flight.active = false;
    p.flight.restarting = false;
    regs.rip = at;
    regs.rax = SYS_execve;
    regs.orig_rax = static_cast<uint64_t>(-1);  // no restart fix-up of the call it was in
    if (!set_registers(p.pid, regs)) return;
    p.injected_exec = true;
    resume_process(p, resume_mode::cont, 0);
}

call_action machine::reincarnation_call(call_context& ctx) {
    if (ctx.regs == nullptr || ctx.scratch == nullptr) return call_action::fail();
    registers& regs = *ctx.regs;
    if (!prepare_reincarnation_exec(ctx.p, regs, *ctx.scratch)) return call_action::fail();
    return call_action::linux_call(SYS_execve, {regs.rdi, regs.rsi, regs.rdx, 0, 0, 0});
}

}  // namespace tyxemu
