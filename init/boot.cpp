#include "init/boot.h"

#include "init/job_table.h"
#include "init/process_state.h"
#include "init/state_file.h"
#include "init/supervision.h"
#include "runtime.h"

constexpr int32_t CONSOLE_INPUT_FD = 0;

static char zsh_name[] = "-zsh";  // the leading '-' makes it a login shell
static char* zsh_argv[] = {zsh_name, nullptr};
static char sh_name[] = "sh";
static char* sh_argv[] = {sh_name, nullptr};

static bool is_reincarnation() { return static_cast<uint32_t>(process1.generation) > 1; }

int32_t read_generation(int argc, char** argv) {
    if (argc < 2) return 1;
    int32_t value = read_decimal(argv[1]);
    return value == 0 ? 1 : value;
}

static void open_console() {
    if (sys_open(CONSOLE_PATH, OPEN_READ_WRITE) >= 0) return;
    // Relative to the working directory that the kernel gives process 1.
    if (sys_open("console", OPEN_READ_WRITE) >= 0) return;
    sys_mknod("console", CONSOLE_DEVICE_MAJOR, CONSOLE_DEVICE_MINOR);
    sys_open("console", OPEN_READ_WRITE);
}

void early_setup() {
    sys_mkdir("/dev");
    sys_mount("dev", "/dev", DEVICE_FILE_SYSTEM, MOUNT_NO_FLAGS, nullptr);
    // Nothing is open yet, so the console lands on 0 and its copies on 1, 2.
    open_console();
    sys_dup(CONSOLE_INPUT_FD);
    sys_dup(CONSOLE_INPUT_FD);
    sys_mkdir("/proc");
    sys_mount("proc", "/proc", PROCESS_FILE_SYSTEM, MOUNT_NO_FLAGS, nullptr);
    sys_mkdir("/sys");
    sys_mkdir("/run");
}

static void clean_up_previous_incarnation() {
    for (int32_t fd = FIRST_LEFTOVER_FD; fd <= LAST_LEFTOVER_FD; fd++) sys_close(fd);
    reclaim_running_jobs();
}

void print_banner() {
    print_text("tyxinit: TyxOS process 1");
    if (is_reincarnation()) {
        print_text(", generation ");
        print_int(process1.generation);
        print_text(" (reincarnated)");
    }
    print_text("\n");
}

[[noreturn]] static void run_console_shell() {
    sys_setsid();
    sys_ioctl(CONSOLE_INPUT_FD, TIOCSCTTY, nullptr);
    exec_program("/bin/zsh", zsh_argv);
    exec_program("/bin/sh", sh_argv);
    exit_process();
}

void safe_mode_reap_pass() {
    int32_t status = 0;
    bool struck = false;
    for (;;) {
        int32_t pid = sys_wait(WAIT_ANY_CHILD, &status, WAIT_NO_HANG);
        if (pid <= 0) break;
        // Nothing is restarted in safe mode, the shell included.
        if (remove_running_job(pid)) struck = true;
    }
    if (struck) write_state_file();
    sys_sleep(SAFE_MODE_SLEEP);
}

static bool is_safe_mode_shell(const running_job& entry) {
    return entry.request_number == SAFE_MODE_SHELL_REQUEST && text_equal(entry.label, SAFE_MODE_SHELL_LABEL);
}

// What a previous incarnation left: ended jobs are struck, the jobs still
// running are ended (their entries go when they are reaped). True when the
// console shell of an earlier safe mode still runs.
static bool keep_only_the_console_shell() {
    bool shell_runs = false;
    for (running_job& entry : running_jobs.entries) {
        if (entry.pid == 0) continue;
        if (entry.ended != 0) {
            free_running_job(entry);
        } else if (is_safe_mode_shell(entry)) {
            shell_runs = true;
        } else {
            sys_kill(entry.pid);
        }
    }
    return shell_runs;
}

void safe_mode() {
    print_text("tyxinit: safe mode -- console shell only, /etc/tyxinit ignored\n");
    if (!keep_only_the_console_shell()) {
        int32_t pid = sys_fork();
        if (pid == 0) run_console_shell();
        if (pid > 0) record_running_job(pid, SAFE_MODE_SHELL_REQUEST, SAFE_MODE_SHELL_LABEL);
    }
    write_state_file();
    // Process 1 must never leave this loop: there is nothing to return to.
    for (;;) safe_mode_reap_pass();
}

void start_fallback_shell() {
    print_text("tyxinit: no supervisor; falling back to a shell\n");
    if (sys_fork() != 0) return;  // a failed fork is not reported
    sys_setsid();
    exec_program("/bin/sh", sh_argv);
    exit_process();
}

void boot_sequence(int argc, char** argv) {
    process1.generation = read_generation(argc, argv);
    early_setup();
    if (is_reincarnation()) clean_up_previous_incarnation();
    print_banner();
    if (static_cast<uint32_t>(process1.generation) >= SAFE_MODE_GENERATION) safe_mode();
    if (start_supervisor() < 0) start_fallback_shell();
    write_state_file();
    print_text("tyxinit: ready (pid 1)\n");
    main_loop();
}
