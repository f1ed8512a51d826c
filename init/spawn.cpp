#include "init/spawn.h"

#include "init/process_state.h"
#include "init/state_file.h"
#include "runtime.h"

constexpr int32_t STDIN_FD = 0;
constexpr int32_t STDOUT_FD = 1;
constexpr int32_t STDERR_FD = 2;

constexpr int32_t GATE_PROCESS1_END = 0;
constexpr int32_t GATE_CHILD_END = 1;

void redirect_stdio(const char* path, int32_t fd, int32_t flags) {
    if (path == nullptr || path[0] == '\0') return;
    sys_close(fd);
    // Not examined: a failed open leaves fd closed, and a later redirection
    // then takes the lowest free descriptor, which may be this one.
    sys_open(path, flags);
}

// True once the job may run: the gate opened, or it closed unopened after
// process 1 had listed this child's pid in the state file.
static bool wait_at_gate(int32_t gate_fd) {
    int32_t own_pid = 0;
    for (;;) {
        union {
            int32_t pid;
            char bytes[GATE_PID_SIZE];
        } message = {};
        int32_t count = sys_read(gate_fd, message.bytes, GATE_PID_SIZE);
        if (count == GATE_OPEN_SIZE && message.bytes[0] == GATE_OPEN) return true;
        if (count == GATE_PID_SIZE) own_pid = message.pid;
        // A cut message is passed by; the next read brings the next one.
        if (count <= 0) return own_pid > 0 && state_file_lists(own_pid);
    }
}

[[noreturn]] static void run_job(spawn_request& request, spawn_vectors& vectors, const int32_t (&gate)[2]) {
    sys_close(gate[GATE_PROCESS1_END]);
    bool may_run = wait_at_gate(gate[GATE_CHILD_END]);
    sys_close(gate[GATE_CHILD_END]);
    // Nobody knows of this child: the next supervisor starts the job anew.
    if (!may_run) exit_process();
    sys_setsid();
    // Read and write for all three: nothing is created, truncated or appended.
    redirect_stdio(request.stdin_path, STDIN_FD, OPEN_READ_WRITE);
    redirect_stdio(request.stdout_path, STDOUT_FD, OPEN_READ_WRITE);
    redirect_stdio(request.stderr_path, STDERR_FD, OPEN_READ_WRITE);
    if (request.controlling_terminal != 0) sys_ioctl(STDIN_FD, TIOCSCTTY, nullptr);
    sys_close(process1.channel_fd);  // no job may hold process 1's end
    char* const* envp = vectors.env_count == 0 ? nullptr : vectors.envp;
    sys_exec(request.program, vectors.argv, envp);
    print_text("tyxinit: cannot exec ");
    print_text(request.program);
    print_text("\n");
    exit_process();
}

int32_t spawn_job(spawn_request& request) {
    // Built before the fork, so the child finds them in its copy of memory.
    spawn_vectors vectors;
    read_spawn_request(request, vectors);
    int32_t gate[2];
    if (sys_socketpair(SOCKET_LOCAL, SOCKET_STREAM, SOCKET_DEFAULT_PROTOCOL, gate) < 0) return -1;
    int32_t pid = sys_fork();
    if (pid < 0) {
        sys_close(gate[GATE_PROCESS1_END]);
        sys_close(gate[GATE_CHILD_END]);
        return -1;
    }
    if (pid == 0) run_job(request, vectors, gate);
    sys_close(gate[GATE_CHILD_END]);
    sys_write(gate[GATE_PROCESS1_END], &pid, GATE_PID_SIZE);
    process1.spawn_gate_fd = gate[GATE_PROCESS1_END];
    return pid;
}

void open_spawn_gate() {
    if (process1.spawn_gate_fd < 0) return;
    // Not examined: a gate that closes unopened still lets a job run that
    // the state file lists.
    sys_write(process1.spawn_gate_fd, &GATE_OPEN, GATE_OPEN_SIZE);
    sys_close(process1.spawn_gate_fd);
    process1.spawn_gate_fd = NO_GATE;
}
