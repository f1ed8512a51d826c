/*
 * Forks a program, gathers what it writes and reports how it ended, killing a child that outlives
 * the time limit. Both runners build the exec arrays before the fork and hand the parent's reading
 * end to collect, which drains it and reaps the child. run_on_terminal gives the child a new
 * pseudo-terminal and can divert its descriptors to a temporary file, read back once the child is
 * gone; run_captured joins both output streams in one pipe. Descriptor setup that fails in the
 * parent throws, while a failure in the child becomes a message and an exit status.
 */
#include "probe_runner.h"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "temp_folder.h"

namespace probe {
namespace {

constexpr auto TIME_LIMIT = std::chrono::seconds(60);

// Borrows pointers into the caller's strings, so those vectors must outlive it unchanged. execve
// finds the end of both arrays by their closing null.
struct Argv {
    std::vector<char *> argv;
    std::vector<char *> envp;
    Argv(const std::vector<std::string> &args, const std::vector<std::string> &env)
    {
        for (const auto &a : args) argv.push_back(const_cast<char *>(a.c_str()));
        argv.push_back(nullptr);
        for (const auto &e : env) envp.push_back(const_cast<char *>(e.c_str()));
        envp.push_back(nullptr);
    }
};

// Keeps to write and _exit: stdio buffers copied from the parent are not flushed twice and no exit
// handlers run in the child.
[[noreturn]] void fail_in_child(const char *what)
{
    const char prefix[] = "probe child: ";
    (void)!write(2, prefix, sizeof prefix - 1);
    (void)!write(2, what, std::char_traits<char>::length(what));
    (void)!write(2, "\n", 1);
    _exit(127);
}

// Reads `fd` until end of data and waits for `pid`, killing it past the
// time limit. Returns what was read.
std::string collect(int fd, pid_t pid, Outcome &outcome)
{
    std::string data;
    bool open = fd >= 0;
    bool exited = false;
    int status = 0;
    const auto deadline = std::chrono::steady_clock::now() + TIME_LIMIT;
    // Both conditions matter: a child may close its output before it exits, or exit with bytes
    // still unread.
    while (open || !exited) {
        if (std::chrono::steady_clock::now() > deadline) {
            outcome.timed_out = true;
            kill(pid, SIGKILL);
            if (!exited) waitpid(pid, &status, 0);
            exited = true;
            break;
        }
        if (open) {
            pollfd p{fd, POLLIN, 0};
            // The 50 ms wait is short so that a silent child still gets its exit and the deadline
            // checked.
            if (poll(&p, 1, 50) > 0) {
                char buffer[4096];
                ssize_t n = read(fd, buffer, sizeof buffer);
                if (n > 0) {
                    data.append(buffer, static_cast<size_t>(n));
                } else if (n == 0 || (errno != EINTR && errno != EAGAIN)) {
                    open = false;  // EIO: the last holder of the terminal is gone
                }
            }
        } else {
            usleep(10000);
        }
        if (!exited && waitpid(pid, &status, WNOHANG) == pid) exited = true;
    }
    // A child ended by a signal gives -1, and so does a timeout.
    outcome.exit_status = (!outcome.timed_out && WIFEXITED(status)) ? WEXITSTATUS(status) : -1;
    return data;
}

}  // namespace

std::string no_pseudo_terminal()
{
    int master = -1;
    int slave = -1;
    if (openpty(&master, &slave, nullptr, nullptr, nullptr) != 0)
        return std::string("no pseudo-terminal can be opened here (") + strerror(errno) +
               "): mount devpts on /dev/pts to run this test";
    close(master);
    close(slave);
    return "";
}

Outcome run_on_terminal(const Launch &launch)
{
    Outcome outcome;
    int master = -1;
    int slave = -1;
    if (openpty(&master, &slave, nullptr, nullptr, nullptr) != 0)
        throw std::runtime_error("openpty failed");
    termios mode{};
    tcgetattr(slave, &mode);
    cfmakeraw(&mode);
    // Done before the fork, so the child's first newline already arrives as "\n" and not "\r\n".
    tcsetattr(slave, TCSANOW, &mode);
    if (ioctl(master, TIOCSWINSZ, &launch.size) != 0)
        throw std::runtime_error("TIOCSWINSZ failed");

    test_support::temp_folder dir("termcheck-test");
    const std::string out_path = dir.path() + "/stdout";
    int out = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    int feed[2];
    if (out < 0 || pipe(feed) != 0) throw std::runtime_error("cannot make descriptors");

    Argv args(launch.argv, launch.env);
    pid_t pid = fork();
    if (pid < 0) throw std::runtime_error("fork failed");
    if (pid == 0) {
        // TIOCSCTTY is granted to a session leader that has no controlling terminal yet.
        setsid();
        const bool any_terminal =
            launch.stdin_on_terminal || launch.stdout_on_terminal || launch.stderr_on_terminal;
        if (any_terminal && ioctl(slave, TIOCSCTTY, 0) != 0) fail_in_child("TIOCSCTTY failed");
        close(feed[1]);
        const int in_fd = launch.stdin_on_terminal ? slave : feed[0];
        const int err_fd = launch.stderr_on_terminal ? slave : out;
        const int out_fd = launch.stdout_on_terminal ? slave : out;
        if (dup2(in_fd, 0) < 0 || dup2(out_fd, 1) < 0 || dup2(err_fd, 2) < 0)
            fail_in_child("dup2 failed");
        // A number of 2 or less is now one of the child's standard descriptors and has to stay
        // open.
        for (int fd : {master, slave, out, feed[0]})
            if (fd > 2) close(fd);
        execve(args.argv[0], args.argv.data(), args.envp.data());
        fail_in_child("execve failed");
    }
    // While the parent holds the slave, the master reports no end of data and collect would run
    // into the time limit.
    close(slave);
    close(out);
    close(feed[0]);
    // With the write ends closed on both sides of the fork, a child reading feed[0] meets end of
    // file at once.
    close(feed[1]);
    outcome.terminal = collect(master, pid, outcome);
    close(master);
    outcome.file = read_file(out_path);
    return outcome;
}

Outcome run_captured(const std::vector<std::string> &argv, const std::vector<std::string> &env)
{
    Outcome outcome;
    int pipe_fds[2];
    if (pipe(pipe_fds) != 0) throw std::runtime_error("pipe failed");
    Argv args(argv, env);
    pid_t pid = fork();
    if (pid < 0) throw std::runtime_error("fork failed");
    if (pid == 0) {
        close(pipe_fds[0]);
        int null_in[2];
        if (pipe(null_in) != 0) fail_in_child("pipe failed");
        close(null_in[1]);
        dup2(null_in[0], 0);
        dup2(pipe_fds[1], 1);
        dup2(pipe_fds[1], 2);
        execve(args.argv[0], args.argv.data(), args.envp.data());
        fail_in_child("execve failed");
    }
    // Otherwise the parent's own write end would keep collect from seeing end of data.
    close(pipe_fds[1]);
    outcome.file = collect(pipe_fds[0], pid, outcome);
    close(pipe_fds[0]);
    return outcome;
}

// A file that cannot be opened yields an empty string, not an exception.
std::string read_file(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

void write_file(const std::string &path, const std::string &text)
{
    std::ofstream out(path, std::ios::binary);
    out << text;
    if (!out) throw std::runtime_error("cannot write " + path);
}

}  // namespace probe
