// Starting and stopping the machine: checks, the console, the state
// directory that holds tyxemu's /dev and /proc, the launcher child that
// becomes process 1 in the machine's namespaces, the seccomp filter it carries,
// control commands, and the clean-up that leaves no process.
#include <fcntl.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <vector>

#include "calls/handlers.h"
#include "core/host_clock.h"
#include "core/paths.h"
#include "core/say.h"
#include "fast_path/routine.h"
#include "fast_path/seccomp_filter.h"
#include "machine/machine.h"
#include "trace_format/trace_line.h"

namespace tyxemu {

namespace {

constexpr int64_t SHUTDOWN_GRACE_MS = 2000;
constexpr int64_t SHUTDOWN_POLL_NS = 1000000;
constexpr int LAUNCH_FAILED = 127;
constexpr mode_t STATE_DIR_MODE = 0755;
constexpr mode_t NODE_MODE = 0600;
// The state folder holds /proc/tyxinit (each write a new file, the old one
// kept while a reader has it open); /dev the framebuffer and the two
// placeholders, with room to spare for what a root inside may put there.
constexpr uint64_t STATE_BYTES = 16 * MIB;
constexpr uint64_t STATE_FILES = 4096;
constexpr uint64_t DEV_SPARE_BYTES = 1 * MIB;
constexpr uint64_t DEV_FILES = 64;

}  // namespace

machine::~machine() {
    shut_down();
    if (!state_dir_.empty()) {
        std::error_code ignored;
        umount2(state_dir_.c_str(), MNT_DETACH);  // the memory goes with the mount
        std::filesystem::remove_all(state_dir_, ignored);
    }
}

int machine::run() {
    if (auto refusal = ptrace_refusal()) {
        say("ptrace is not permitted here (" + *refusal +
            "); tyxemu needs it to trace its programs (check kernel.yama.ptrace_scope or the container's seccomp profile)");
        return EXIT_NO_PTRACE;
    }
    if (opts_.check) return check_host();
    if (auto status = make_machine()) return *status;

    signal(SIGPIPE, SIG_IGN);  // a closed standard output must not end the machine
    sigset_t handled;
    sigemptyset(&handled);
    for (int signal : {SIGCHLD, SIGTERM, SIGINT, SIGHUP, SIGQUIT, SIGWINCH}) sigaddset(&handled, signal);
    sigprocmask(SIG_BLOCK, &handled, nullptr);
    signal_fd_.reset(signalfd(-1, &handled, SFD_NONBLOCK | SFD_CLOEXEC));

    pinning_.start(opts_.pin_cpu);

    seccomp_ = opts_.seccomp;
    start_ns_ = monotonic_ns();
    if (opts_.timeout_seconds)
        deadline_ns_ = start_ns_ + static_cast<int64_t>(*opts_.timeout_seconds * NS_PER_SECOND);
    if (auto note = limits_.prepare(opts_.limits)) say(*note);
    if (isatty(STDIN_FILENO)) {
        console_.enter_raw_mode();
        if (console_.keys_wanted()) say_on_raw_terminal("the console is yours; press Ctrl-] twice to leave");
    }
    launch();
    if (!stopped_) loop();
    shut_down();
    limits_.remove();
    stats_.report();
    write_framebuffer_images(opts_.framebuffer);
    return exit_status_;
}

// The root and its program looked at, the console, the namespaces, the
// trace, the control FIFO and the state directory: all the machine needs
// before its launch, or tyxemu's exit status when one cannot be had.
std::optional<int> machine::make_machine() {
    char resolved[PATH_MAX];
    if (realpath(opts_.root.c_str(), resolved) == nullptr ||
        !std::filesystem::is_directory(resolved)) {
        say("no root directory " + opts_.root);
        return EXIT_START_FAILED;
    }
    root_ = resolved;
    // Each fault named with its fix, before anything starts: the launcher's
    // execve would only fail. The root's own links are resolved by the
    // kernel inside the machine, so a link is left to program_refusal
    // there; what the path itself names is looked at here.
    const std::string wanted = opts_.program_path();
    const std::string host_path = root_ + wanted;
    struct stat named{};
    if (lstat(host_path.c_str(), &named) != 0 || !S_ISLNK(named.st_mode)) {
        if (auto refusal = program_refusal(wanted, host_path)) {
            say(*refusal);
            return EXIT_START_FAILED;
        }
    }

    if (auto error = console_.open(opts_.console_log, !opts_.quiet)) {
        say(*error);
        return console_.no_pseudo_terminals() ? EXIT_NO_PTY : EXIT_START_FAILED;
    }
    identity_ = choose_identity(root_);
    if (auto why = become_namespace_root()) {
        say(*why + "; tyxemu runs its machine in namespaces of its own (as root, or where user namespaces are allowed)");
        return EXIT_NO_NAMESPACES;
    }
    if (identity_.shifted) {
        std::string why;
        idmap_ = make_idmap(identity_, why);
        if (!idmap_) {
            say(why + "; the root's files stay read-only to root inside");
            identity_.shifted = false;
        }
    }
    // Root inside opens the console as its own.
    if (chown(console_.device_path().c_str(), identity_.uid, identity_.gid) != 0) {
        say("cannot give the console to root inside the machine");
        return EXIT_START_FAILED;
    }
    std::string why;
    if (!opts_.trace.empty() && !trace_.open(opts_.trace, why)) {
        say("the trace: " + why);
        return EXIT_START_FAILED;
    }
    if (!opts_.control.empty()) {
        if (auto refusal = control_.open(opts_.control)) {
            say(*refusal);
            return EXIT_START_FAILED;
        }
    }
    if (auto error = make_state_dir()) {
        say(*error);
        return EXIT_START_FAILED;
    }
    if (!opts_.until.empty()) console_.watch_for(opts_.until);
    return std::nullopt;
}

// --check: each refusal as a real start would say it, or one line that all is well.
int machine::check_host() {
    if (auto error = console_.open("", false)) {
        say(*error);
        return console_.no_pseudo_terminals() ? EXIT_NO_PTY : EXIT_START_FAILED;
    }
    if (auto why = become_namespace_root()) {
        say(*why + "; tyxemu runs its machine in namespaces of its own (as root, or where user namespaces are allowed)");
        return EXIT_NO_NAMESPACES;
    }
    // The launcher's own user namespace, as it makes it: the child ends
    // with errno when it cannot.
    pid_t child = fork_into_namespaces();
    if (child == 0) _exit(unshare(CLONE_NEWUSER) == 0 ? 0 : errno);
    int status = 0;
    if (child < 0 || waitpid(child, &status, 0) != child || !WIFEXITED(status)) {
        say(std::string("cannot make the machine's PID and mount namespaces (") + std::strerror(errno) + ")");
        return EXIT_NO_NAMESPACES;
    }
    if (WEXITSTATUS(status) != 0) {
        // The kernel gives a chrooted process none.
        say(std::string("no user namespace can be made here for the machine (") + std::strerror(WEXITSTATUS(status)) +
            "): every machine runs in one of its own, and a chroot allows none");
        return EXIT_NO_NAMESPACES;
    }
    if (!host_sets_call_dispatch()) {
        say("this host can run a machine, without the fast path: every native call stops at tyxemu, as this "
            "kernel cannot set syscall user dispatch for a traced process (Linux 6.4 and later can)");
        return 0;
    }
    say("this host can run a machine");
    return 0;
}

// tyxemu's /dev and /proc on the host: the placeholders that the console
// and /dev/null are mounted on, the framebuffer's file, an empty tyxinit.
std::optional<std::string> machine::make_state_dir() {
    std::string state_template = (getenv("TMPDIR") ? std::string(getenv("TMPDIR")) : "/tmp") + "/tyxemu.XXXXXX";
    std::vector<char> state_name(state_template.begin(), state_template.end());
    state_name.push_back('\0');
    if (mkdtemp(state_name.data()) == nullptr) return "cannot make a state directory";
    state_dir_ = state_name.data();
    if (auto why = keep_in_memory(state_dir_, STATE_BYTES, STATE_FILES)) return why;
    tree_.root = root_;
    tree_.dev_dir = state_dir_ + "/dev";
    tree_.proc_dir = state_dir_ + "/proc";
    tree_.console = console_.device_path();
    tree_.framebuffer = opts_.framebuffer.present;
    if (mkdir(tree_.dev_dir.c_str(), STATE_DIR_MODE) != 0 || mkdir(tree_.proc_dir.c_str(), STATE_DIR_MODE) != 0 ||
        mkdir((tree_.proc_dir + "/" + LINUX_PROC).c_str(), STATE_DIR_MODE) != 0)
        return "cannot make the machine's /dev and /proc in " + state_dir_;
    // /dev holds what the machine may write: the screen, and a little more.
    uint64_t screen = tree_.framebuffer ? opts_.framebuffer.geometry.smem_len() : 0;
    if (auto why = keep_in_memory(tree_.dev_dir, screen + DEV_SPARE_BYTES, DEV_FILES)) return why;
    chmod(tree_.dev_dir.c_str(), STATE_DIR_MODE);
    kernel_.link_linux_proc_names();
    for (const char* placeholder : {"/console", "/null"}) {
        unique_fd made(open((tree_.dev_dir + placeholder).c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, NODE_MODE));
        if (!made) return "cannot make the machine's /dev in " + state_dir_;
    }
    if (!tyxinit_.open(tree_.proc_dir, state_dir_)) return "cannot make /proc/tyxinit in " + state_dir_;
    // The state folder is a file system of its own: the one file of it in the
    // machine is /proc/tyxinit, which the fast path knows by it.
    struct stat state_info{};
    if (stat(state_dir_.c_str(), &state_info) == 0) state_device_ = state_info.st_dev;
    if (tree_.framebuffer) {
        const std::string file = tree_.dev_dir + "/fb0";
        // Root inside maps and writes the screen as its own file.
        if (!prepare_framebuffer(opts_.framebuffer, file) || chown(file.c_str(), identity_.uid, identity_.gid) != 0 ||
            !framebuffer_.take(file))
            return "cannot make /dev/fb0 in " + state_dir_;
    }
    return std::nullopt;
}

// The conversation of tyxemu and the launcher, one tag a message.
namespace launcher_says {
constexpr char linux_proc = 'p';  // with Linux's procfs of the machine, or without when there is none
constexpr char unshared = 'u';    // in its own user namespace, to be mapped
constexpr char ready = 'r';       // root of the machine, all but its exec done
}  // namespace launcher_says
namespace tyxemu_says {
constexpr char mapped = 'm';
constexpr char go = 'g';  // seized: exec
}  // namespace tyxemu_says

void machine::finish_with_launcher(pid_t child) {
    int status = 0;
    while (waitpid(child, &status, 0) < 0 && errno == EINTR) {}
    stop_machine(WIFEXITED(status) ? WEXITSTATUS(status) : EXIT_SIGNAL_BASE + WTERMSIG(status));
}

bool machine::guide_launcher(pid_t child, int launcher_socket) {
    unique_fd linux_proc;
    if (receive_descriptor(launcher_socket, linux_proc) != launcher_says::linux_proc) return false;
    // Without it, only ps and the like miss it.
    if (linux_proc) attach_linux_proc(linux_proc.get(), tree_.proc_dir);
    unique_fd none;
    if (receive_descriptor(launcher_socket, none) != launcher_says::unshared) return false;
    if (auto why = map_machine_user(child, identity_)) {
        say(*why);
        return false;
    }
    return send_descriptor(launcher_socket, tyxemu_says::mapped) &&
           receive_descriptor(launcher_socket, none) == launcher_says::ready;
}

void machine::launch() {
    int ends[2];
    if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, ends) != 0) {
        say("cannot make a socket pair");
        stop_machine(EXIT_START_FAILED);
        return;
    }
    unique_fd tyxemu_end(ends[0]);
    unique_fd launcher_end(ends[1]);
    pid_t child = fork_into_namespaces();
    if (child < 0) {
        say(std::string("cannot make the machine's PID and mount namespaces (") + std::strerror(errno) +
            "); tyxemu runs its machine in namespaces of its own");
        stop_machine(EXIT_NO_NAMESPACES);
        return;
    }
    if (child == 0) {
        tyxemu_end.reset();
        launcher_child(launcher_end.get());
    }
    launcher_end.reset();
    if (!limits_.enter(child)) {
        say(std::string("cannot put the machine in its cgroup: ") + std::strerror(errno));
        kill(child, SIGKILL);
        finish_with_launcher(child);
        exit_status_ = EXIT_START_FAILED;
        return;
    }
    if (!guide_launcher(child, tyxemu_end.get())) {
        kill(child, SIGKILL);  // when it is still there, tyxemu failed it
        finish_with_launcher(child);
        if (exit_status_ == EXIT_SIGNAL_BASE + SIGKILL) exit_status_ = EXIT_START_FAILED;
        return;
    }
    if (!seize(child)) {
        say(std::string("cannot trace process 1: ") + std::strerror(errno));
        kill(child, SIGKILL);
        waitpid(child, nullptr, 0);
        stop_machine(EXIT_NO_PTRACE);
        return;
    }
    process& one = processes_.add_process_one(child);
    one.kind = personality::unknown;
    one.program = base_name(opts_.program_path());
    one.pidfd.reset(static_cast<int>(syscall(SYS_pidfd_open, child, 0)));
    one.exec_guest_path = opts_.program_path();
    kernel_.show_in_proc(1, true);
    if (!send_descriptor(tyxemu_end.get(), tyxemu_says::go)) stop_machine(EXIT_START_FAILED);
}

// Each fault of PROGRAM named with its fix, looking at it where it lies
// now: its host path before the machine starts, PROGRAM itself inside the
// root after pivot_root. The execve would only fail.
std::optional<std::string> machine::program_refusal(const std::string& program, const std::string& at) const {
    std::string host = root_ + normal_path(program).value_or("/");
    struct stat info{};
    if (stat(at.c_str(), &info) != 0)
        return "no program " + program + " in " + root_ + ": PROGRAM is a TyxOS path inside the root, here " + host;
    if (S_ISDIR(info.st_mode))
        return program + " is a directory in " + root_ + ", not a program: name the program file after --";
    if (access(at.c_str(), X_OK) != 0)
        return program + " in " + root_ + " is not executable: make it so with chmod +x " + host;
    return std::nullopt;
}

// In the child that becomes process 1, pid 1 of the machine's namespace:
// nothing here may return. What goes wrong is said on tyxemu's standard
// error, and the child ends with the status tyxemu then ends with. Its
// mounts are made as root of tyxemu's namespaces, before it leaves them
// for the machine's own user namespace: nothing inside can undo them.
void machine::launcher_child(int tyxemu_socket) {
    prctl(PR_SET_PDEATHSIG, SIGKILL);  // covers the moment before the seize
    // A parent that died before the line above has closed its end.
    setsid();
    unique_fd console;
    if (!opts_.boots()) {
        console.reset(open(console_.device_path().c_str(), O_RDWR | O_NOCTTY));
        if (!console) _exit(LAUNCH_FAILED);
    }
    unique_fd linux_proc = mount_linux_proc(tree_.proc_dir);
    if (!send_descriptor(tyxemu_socket, launcher_says::linux_proc, linux_proc.get())) _exit(LAUNCH_FAILED);
    // A tool finds a booted system: /dev and /proc mounted, also one that
    // --reincarnate brings back.
    if (auto error = enter_root(tree_, !opts_.boots(), idmap_.get())) {
        say(*error);
        _exit(EXIT_START_FAILED);
    }
    idmap_.reset();
    unique_fd no_descriptor;
    if (auto error = leave_tyxemus_user_namespace()) {
        say(*error);
        _exit(EXIT_NO_NAMESPACES);
    }
    if (!send_descriptor(tyxemu_socket, launcher_says::unshared) ||
        receive_descriptor(tyxemu_socket, no_descriptor) != tyxemu_says::mapped)
        _exit(LAUNCH_FAILED);
    if (auto error = become_machine_root(opts_.share_network)) {
        say(*error);
        _exit(EXIT_NO_NAMESPACES);
    }
    if (!limits_.apply_in_launcher()) {
        say(std::string("cannot limit the machine's processes and memory: ") + std::strerror(errno));
        _exit(EXIT_START_FAILED);
    }
    const std::string program = opts_.program_path();
    if (auto refusal = program_refusal(program, program)) {
        say(*refusal);
        _exit(EXIT_START_FAILED);
    }
    if (!send_descriptor(tyxemu_socket, launcher_says::ready) ||
        receive_descriptor(tyxemu_socket, no_descriptor) != tyxemu_says::go)
        _exit(LAUNCH_FAILED);  // seized by now
    sigset_t none;
    sigemptyset(&none);
    for (int signal = 1; signal < NSIG; signal++) ::signal(signal, SIG_DFL);
    sigprocmask(SIG_SETMASK, &none, nullptr);

    std::vector<std::string> args = opts_.program.empty() ? std::vector<std::string>{program} : opts_.program;
    std::vector<char*> argv;
    for (auto& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    char* envp[] = {nullptr};

    if (opts_.boots()) {
        close_range(0, ~0U, 0);  // process 1 starts with no descriptor open
    } else {
        int console_fd = console.release();  // above 2, close_range closes it
        for (int fd = 0; fd < 3; fd++) dup2(console_fd, fd);
        close_range(3, ~0U, 0);
        ioctl(0, TIOCSCTTY, 0);  // a tool's shell gets job control on the console
    }
    if (seccomp_) {
        filter_plan plan;
        if (opts_.fast_path) plan.routine_linux_return = fast_path::routine().linux_return;
        if (!install_call_filter(call_filter(plan))) _exit(LAUNCH_FAILED);
    }
    execve(program.c_str(), argv.data(), envp);
    _exit(LAUNCH_FAILED);
}

void machine::on_control_line(const std::string& line) {
    auto command = parse_control_line(line);
    if (!command) {
        say("control: not understood: " + line);
        return;
    }
    process* target = command->pid > 0 ? processes_.by_tyx_pid(command->pid) : nullptr;
    switch (command->verb) {
    case control_verb::stop:
        stop_machine(0);
        return;
    case control_verb::type:
        console_.type(command->text);
        return;
    case control_verb::crash:
        if (target != nullptr) signal_process(*target, SIGSEGV);
        return;
    case control_verb::kill:
        kernel_.kill_tyx_pid(command->pid);
        return;
    case control_verb::freeze:
        if (target == nullptr || target->freeze_wanted) return;
        target->freeze_wanted = true;
        interrupt(target->pid);
        event(*target, std::string(trace_format::FROZEN));
        return;
    case control_verb::thaw:
        if (target == nullptr || !target->freeze_wanted) return;
        target->freeze_wanted = false;
        event(*target, std::string(trace_format::THAWED));
        resume_held(*target);
        return;
    }
}

// Ends every process of the machine and waits until each is gone.
void machine::shut_down() {
    if (processes_.empty()) {
        if (console_.master_fd() >= 0) console_.pump();
        return;
    }
    // What the fast path made since each process last stopped.
    processes_.for_each([&](process& record) { stats_.take_fast_calls(record); });
    processes_.for_each([](process& record) {
        if (record.is_thread) return;
        if (record.pidfd) syscall(SYS_pidfd_send_signal, record.pidfd.get(), SIGKILL, nullptr, 0);
        else syscall(SYS_tgkill, record.pid, record.pid, SIGKILL);
    });
    int64_t give_up = monotonic_ns() + SHUTDOWN_GRACE_MS * NS_PER_MS;
    while (!processes_.empty() && monotonic_ns() < give_up) {
        int status = 0;
        pid_t pid = waitpid(-1, &status, __WALL | WNOHANG);
        if (pid < 0 && errno == ECHILD) break;
        if (pid <= 0) {
            timespec pause{0, SHUTDOWN_POLL_NS};
            nanosleep(&pause, nullptr);
            continue;
        }
        if (WIFEXITED(status) || WIFSIGNALED(status)) processes_.remove(pid);
        else if (processes_.find(pid) == nullptr) syscall(SYS_tgkill, pid, pid, SIGKILL);  // a late child
    }
    processes_.clear();
    if (console_.master_fd() >= 0) console_.pump();
}

}  // namespace tyxemu
