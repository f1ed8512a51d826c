// Starting and stopping the machine: checks, the console, the launcher
// child that becomes process 1, the seccomp filter it carries, CPU
// pinning, control commands, and the clean-up that leaves no process.
#include <fcntl.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/signalfd.h>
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

#include "machine.h"
#include "paths.h"

namespace tyxemu {

namespace {

constexpr int64_t NS_PER_SECOND = 1000000000;
constexpr int64_t NS_PER_MS = 1000000;
constexpr int64_t SHUTDOWN_GRACE_MS = 2000;
constexpr int64_t SHUTDOWN_POLL_NS = 1000000;
constexpr int LAUNCH_FAILED = 127;
// System calls made from below this address stop at tyxemu: the native
// images live at 0x400000; the Linux personality's libraries live far above.
constexpr uint32_t TRACED_BELOW_HIGH_WORD = 1;  // ip < 2^32

// The deadline and the shutdown grace are measured on this clock because setting the system time
// does not move it.
int64_t monotonic_ns() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return now.tv_sec * NS_PER_SECOND + now.tv_nsec;
}

// ip < 4 GiB: trace; above: allow. Only x86-64 calls are accepted.
bool install_call_filter() {
    constexpr uint32_t ARCH = offsetof(seccomp_data, arch);
    // A filter loads 32 bits at a time, so the address is judged by its upper half, which on
    // little-endian x86-64 lies four bytes in. 0x400000 has upper half 0 and is traced;
    // 0x7f0000001000 has 0x7f00, which is at least 1, and is allowed.
    constexpr uint32_t IP_HIGH = offsetof(seccomp_data, instruction_pointer) + sizeof(uint32_t);
    sock_filter program[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, ARCH),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AUDIT_ARCH_X86_64, 1, 0),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | ENOSYS),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, IP_HIGH),
        BPF_JUMP(BPF_JMP | BPF_JGE | BPF_K, TRACED_BELOW_HIGH_WORD, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_TRACE),
    };
    sock_fprog filter{static_cast<unsigned short>(sizeof program / sizeof program[0]), program};
    // The filter guards no secret: it need not cost the Linux personality
    // the speculative-store-bypass mitigation that seccomp turns on.
    auto install = [&] {
        // The plain prctl form is the fallback for a kernel that refuses the seccomp call or its
        // flag; it installs the same program.
        return syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, SECCOMP_FILTER_FLAG_SPEC_ALLOW, &filter) == 0 ||
               prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &filter) == 0;
    };
    // Tried first without no_new_privs, because that bit cannot be taken back and is inherited by
    // every descendant, where it disables set-user-ID programs.
    if (install()) return true;
    // Without CAP_SYS_ADMIN a filter needs no_new_privs.
    if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) return false;
    return install();
}

void say(const std::string& text) { fprintf(stderr, "tyxemu: %s\n", text.c_str()); }

// Parses process 1's first argument as process 1 itself does: leading digits.
int32_t generation_argument(const std::vector<std::string>& program) {
    // "12x" gives 12. A missing or empty argument, "0", or one that starts with another character
    // gives 1.
    if (program.size() < 2) return 1;
    uint32_t value = 0;
    for (char c : program[1]) {
        if (c < '0' || c > '9') break;
        value = value * 10 + static_cast<uint32_t>(c - '0');
    }
    return value == 0 ? 1 : static_cast<int32_t>(value);
}

}  // namespace

// The processes go first, then the directory that holds the /proc/tyxinit snapshots. run() may
// have returned early, so each step copes with what was never set up: signal_fd_ below 0,
// state_dir_ empty.
machine::~machine() {
    shut_down();
    if (signal_fd_ >= 0) close(signal_fd_);
    if (!state_dir_.empty()) {
        std::error_code ignored;
        std::filesystem::remove_all(state_dir_, ignored);
    }
}

// Checks and opens everything that can be refused before launch() forks, so a start that fails
// leaves no child behind; what was already opened is left to the destructor. The order matters in
// places: the root is resolved before the program inside it, and the console is open before the
// child asks for its device.
int machine::run() {
    if (auto refusal = ptrace_refusal()) {
        say("ptrace is not permitted here (" + *refusal +
            "); tyxemu needs it to trace its programs (check kernel.yama.ptrace_scope or the container's seccomp profile)");
        return EXIT_NO_PTRACE;
    }
    char resolved[PATH_MAX];
    if (realpath(opts_.root.c_str(), resolved) == nullptr ||
        !std::filesystem::is_directory(resolved)) {
        say("no root directory " + opts_.root);
        return EXIT_START_FAILED;
    }
    // The absolute form with links resolved, since the child changes its working directory and
    // guest paths are resolved against this string.
    root_ = resolved;
    auto program = resolve(root_, "/", opts_.program_path());
    // Each fault named with its fix: the launcher's execve would only fail.
    std::error_code ignored;
    const std::string wanted = opts_.program_path();
    if (!program || !std::filesystem::exists(program->host, ignored)) {
        say("no program " + wanted + " in " + root_ + ": PROGRAM is a TyxOS path inside the root, here " +
            (program ? program->host : root_ + wanted));
        return EXIT_START_FAILED;
    }
    if (std::filesystem::is_directory(program->host, ignored)) {
        say(wanted + " is a directory in " + root_ + ", not a program: name the program file after --");
        return EXIT_START_FAILED;
    }
    if (access(program->host.c_str(), X_OK) != 0) {
        say(wanted + " in " + root_ + " is not executable: make it so with chmod +x " + program->host);
        return EXIT_START_FAILED;
    }
    // Kept for later too: a reincarnation of process 1 executes this same host path.
    program_host_ = program->host;
    generation_ = generation_argument(opts_.program);
    if (!opts_.reincarnates()) dev_mounted_ = proc_mounted_ = true;  // a tool finds a booted system

    if (auto error = console_.open(opts_.console_log, !opts_.quiet)) {
        say(*error);
        return EXIT_START_FAILED;
    }
    if (!opts_.trace.empty() && !trace_.open(opts_.trace)) {
        say("cannot write the trace " + opts_.trace);
        return EXIT_START_FAILED;
    }
    if (!opts_.control.empty() && !control_.open(opts_.control)) {
        say("cannot open the control FIFO " + opts_.control);
        return EXIT_START_FAILED;
    }
    std::string state_template = (getenv("TMPDIR") ? std::string(getenv("TMPDIR")) : "/tmp") + "/tyxemu.XXXXXX";
    // mkdtemp overwrites the X's in place, so it needs a writable buffer with its own terminating
    // zero.
    std::vector<char> state_name(state_template.begin(), state_template.end());
    state_name.push_back('\0');
    if (mkdtemp(state_name.data()) == nullptr) {
        say("cannot make a state directory");
        return EXIT_START_FAILED;
    }
    state_dir_ = state_name.data();
    if (!opts_.until.empty()) console_.watch_for(opts_.until);

    signal(SIGPIPE, SIG_IGN);  // a closed standard output must not end the machine
    // Blocked before the signalfd is made and before the fork: a signal that is not blocked would
    // take its normal action instead of waiting in the descriptor. The child inherits this mask
    // and clears it again.
    sigset_t handled;
    sigemptyset(&handled);
    for (int signal : {SIGCHLD, SIGTERM, SIGINT, SIGHUP, SIGQUIT, SIGWINCH}) sigaddset(&handled, signal);
    sigprocmask(SIG_BLOCK, &handled, nullptr);
    signal_fd_ = signalfd(-1, &handled, SFD_NONBLOCK | SFD_CLOEXEC);

    // The affinity tyxemu was started with; pin() gives it back to processes that are not native.
    sched_getaffinity(0, sizeof wide_cpus_, &wide_cpus_);
    if (opts_.pin_cpu) {
        int cpu = sched_getcpu();
        if (cpu < 0 || !CPU_ISSET(cpu, &wide_cpus_)) {
            // The current CPU is unknown or outside the allowed set, so the lowest allowed one is
            // taken. With CPUs 2 and 3 allowed, this stops at 2.
            for (cpu = 0; cpu < CPU_SETSIZE && !CPU_ISSET(cpu, &wide_cpus_); cpu++) {}
        }
        CPU_ZERO(&pinned_cpus_);
        CPU_SET(cpu, &pinned_cpus_);
        pinned_ = sched_setaffinity(0, sizeof pinned_cpus_, &pinned_cpus_) == 0;
    }

    seccomp_ = opts_.seccomp;
    start_ns_ = monotonic_ns();
    if (opts_.timeout_seconds)
        deadline_ns_ = start_ns_ + static_cast<int64_t>(*opts_.timeout_seconds * NS_PER_SECOND);
    if (isatty(STDIN_FILENO)) console_.enter_raw_mode();
    launch();
    // launch() reports its failures through finish(), in which case there is no process to loop
    // over.
    if (!finished_) loop();
    shut_down();
    if (opts_.stats)
        fprintf(stderr, "tyxemu: %llu native calls, %llu stops, %llu ptrace operations\n",
                static_cast<unsigned long long>(native_calls_), static_cast<unsigned long long>(stops_),
                static_cast<unsigned long long>(tracee_operations()));
    write_framebuffer_images(*this);
    return exit_status_;
}

// Forks the launcher and holds it on a pipe until it is traced and recorded. The single byte
// written at the end lets it go on, so its first stop finds a record and a TyxOS pid.
void machine::launch() {
    int go[2];
    if (pipe2(go, O_CLOEXEC) != 0) {
        say("cannot make a pipe");
        finish(EXIT_START_FAILED);
        return;
    }
    pid_t child = fork();
    if (child < 0) {
        say("cannot fork");
        finish(EXIT_START_FAILED);
        return;
    }
    if (child == 0) {
        // With its own copy of the write end closed, the child reads end of file and exits if
        // tyxemu dies before sending the byte.
        close(go[1]);
        launcher_child(go[0]);
    }
    close(go[0]);
    if (!seize(child)) {
        say(std::string("cannot trace process 1: ") + std::strerror(errno));
        // The child is still waiting on the pipe and has no record yet, so shut_down() would not
        // find it; it is killed and reaped here.
        kill(child, SIGKILL);
        waitpid(child, nullptr, 0);
        close(go[1]);
        finish(EXIT_NO_PTRACE);
        return;
    }
    auto record = std::make_unique<process>();
    record->pid = child;
    record->tyx_pid = 1;
    record->named = record->started = true;
    record->kind = personality::unknown;
    record->program = base_name(opts_.program_path());
    record->memory.rebind(child);
    record->pidfd = static_cast<int>(syscall(SYS_pidfd_open, child, 0));
    record->exec_guest_path = opts_.program_path();
    processes_[child] = std::move(record);
    // The two maps mirror each other. If the child has Linux pid 4321, tyx_of_[4321] is 1 and
    // linux_of_[1] is 4321.
    tyx_of_[child] = 1;
    linux_of_[1] = child;
    process_one_ = child;
    char byte = 1;
    if (write(go[1], &byte, 1) != 1) finish(EXIT_START_FAILED);
    close(go[1]);
}

// In the child that becomes process 1: nothing here may return.
void machine::launcher_child(int go_fd) {
    // The death signal is sent only for a parent that dies after the prctl. Comparing the parent
    // before and after catches one that died in between, when the child has already been given a
    // new parent.
    pid_t parent = getppid();
    prctl(PR_SET_PDEATHSIG, SIGKILL);  // covers the moment before the seize
    if (getppid() != parent) _exit(LAUNCH_FAILED);
    char byte = 0;
    if (read(go_fd, &byte, 1) != 1) _exit(LAUNCH_FAILED);  // seized by now
    // A session leader without a controlling terminal is what TIOCSCTTY needs further down.
    setsid();
    prctl(PR_SET_CHILD_SUBREAPER, 1);  // orphans come to process 1
    if (chdir(root_.c_str()) != 0) _exit(LAUNCH_FAILED);
    sigset_t none;
    sigemptyset(&none);
    // Ignored signals and the blocked mask survive execve, so without this process 1 would start
    // with SIGPIPE ignored and tyxemu's signals blocked.
    for (int signal = 1; signal < NSIG; signal++) ::signal(signal, SIG_DFL);
    sigprocmask(SIG_SETMASK, &none, nullptr);

    std::vector<std::string> args = opts_.program.empty() ? std::vector<std::string>{opts_.program_path()}
                                                          : opts_.program;
    std::vector<char*> argv;
    // The pointers lead into the strings of args, which must stay unchanged until the execve.
    for (auto& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    char* envp[] = {nullptr};

    if (opts_.reincarnates()) {
        close_range(0, ~0U, 0);  // process 1 starts with no descriptor open
    } else {
        int console_fd = open(console_device().c_str(), O_RDWR | O_NOCTTY);
        if (console_fd < 0) _exit(LAUNCH_FAILED);
        // The console becomes standard input, output and error. The extra descriptor is closed
        // only when it is above 2, as otherwise it is one of the three.
        for (int fd = 0; fd < 3; fd++) dup2(console_fd, fd);
        if (console_fd > 2) close(console_fd);
        close_range(3, ~0U, 0);
        ioctl(0, TIOCSCTTY, 0);  // a tool's shell gets job control on the console
    }
    // Installed last, so the set-up calls above run without it. A filter survives execve and is
    // inherited over fork, so process 1 and its descendants carry it.
    if (seccomp_ && !install_call_filter()) _exit(LAUNCH_FAILED);
    execve(program_host_.c_str(), argv.data(), envp);
    _exit(LAUNCH_FAILED);
}

// Native processes share the one pinned CPU, the others get the full set back. Does nothing when
// pinning was not asked for or failed at the start.
void machine::pin(pid_t pid, bool native) {
    if (!pinned_) return;
    const cpu_set_t& set = native ? pinned_cpus_ : wide_cpus_;
    sched_setaffinity(pid, sizeof set, &set);
}

void machine::on_control_line(const std::string& line) {
    auto command = parse_control_line(line);
    if (!command) {
        say("control: not understood: " + line);
        return;
    }
    // Stays null for a pid of 0 or less and for one with no live record; crash, freeze and thaw
    // then do nothing.
    process* target = command->pid > 0 ? by_tyx_pid(command->pid) : nullptr;
    switch (command->verb) {
    case control_verb::stop:
        finish(0);
        return;
    case control_verb::type:
        console_.type(command->text);
        return;
    case control_verb::crash:
        if (target != nullptr) signal_process(*target, SIGSEGV);
        return;
    case control_verb::kill:
        // Goes by pid rather than by target, because process 1 may have to be reincarnated instead
        // of killed, which kill_tyx_pid() decides.
        kill_tyx_pid(command->pid);
        return;
    case control_verb::freeze:
        if (target == nullptr || target->freeze_wanted) return;
        // Set before the interrupt, so the wish is on record when the stop arrives. A second
        // freeze returns above and logs no second event.
        target->freeze_wanted = true;
        interrupt(target->pid);
        event(*target, "frozen");
        return;
    case control_verb::thaw:
        if (target == nullptr || !target->freeze_wanted) return;
        target->freeze_wanted = false;
        event(*target, "thawed");
        if (target->held) {
            // Copied out before the reset, which destroys the stored request. The process goes on
            // with the mode and signal it was held with; one not yet held only has its wish
            // cleared.
            resume_request held = *target->held;
            target->held.reset();
            resume_process(*target, held.mode, held.signal);
        }
        return;
    }
}

// Ends every process of the machine and waits until each is gone.
void machine::shut_down() {
    // Also the path of the second call, from the destructor after run(): nothing is left to kill,
    // and only the console's remaining output is taken.
    if (processes_.empty()) {
        if (console_.master_fd() >= 0) console_.pump();
        return;
    }
    for (auto& [pid, record] : processes_) {
        // SIGKILL ends a whole process, so its thread records need no signal of their own.
        if (record->is_thread) continue;
        if (record->pidfd >= 0) syscall(SYS_pidfd_send_signal, record->pidfd, SIGKILL, nullptr, 0);
        else syscall(SYS_tgkill, pid, pid, SIGKILL);
    }
    // Looks for ended children without blocking, pausing 1 ms when there is none, for at most 2000
    // ms, so one that cannot die does not hang tyxemu.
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
        // Only an exit or a death by signal removes a record; a mere ptrace stop does not. A pid
        // without a record was forked too late for the loop above and is killed now.
        if (WIFEXITED(status) || WIFSIGNALED(status)) processes_.erase(pid);
        else if (processes_.count(pid) == 0) syscall(SYS_tgkill, pid, pid, SIGKILL);  // a late child
    }
    processes_.clear();
    if (console_.master_fd() >= 0) console_.pump();
}

}  // namespace tyxemu
