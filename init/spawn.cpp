#include "init/spawn.h"

#include "init/process_state.h"
#include "runtime.h"

constexpr int32_t STDIN_FD = 0;
constexpr int32_t STDOUT_FD = 1;
constexpr int32_t STDERR_FD = 2;

void redirect_stdio(const char* path, int32_t fd, int32_t flags) {
    if (path == nullptr || path[0] == '\0') return;
    sys_close(fd);
    // Not examined: a failed open leaves fd closed, and a later redirection
    // then takes the lowest free descriptor, which may be this one.
    sys_open(path, flags);
}

[[noreturn]] static void run_job(spawn_request& request, spawn_vectors& vectors) {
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
    int32_t pid = sys_fork();
    if (pid < 0) return -1;
    if (pid == 0) run_job(request, vectors);
    return pid;
}
