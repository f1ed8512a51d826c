// What the container keeps from the host. Root inside a machine tries
// each known way out (escape_probe makes the calls) and each must fail,
// whoever started tyxemu; tyxemu's own files on the host are never turned
// against its user; a machine that spends all it may leaves the host be.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <pwd.h>
#include <grp.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "tyxemu_runner.h"

namespace {

using tyxemu_test::machine;
using tyxemu_test::machine_options;
using tyxemu_test::test_root;
namespace fs = std::filesystem;

constexpr uid_t ORDINARY_USER = 65534;
constexpr int EXIT_START_FAILED = 4;

// Whether every user may pass through each folder above path (and, for
// a temporary folder, write in it).
bool open_to_everyone(const fs::path& path, bool writable) {
    struct stat info{};
    if (stat(path.c_str(), &info) != 0 || (info.st_mode & S_IXOTH) == 0) return false;
    if (writable && (info.st_mode & S_IWOTH) == 0) return false;
    return path == path.root_path() || open_to_everyone(path.parent_path(), false);
}

// Who starts tyxemu: the test's own user, and, when that is root, an
// ordinary user too (root inside is a different thing for each).
struct starter {
    std::string name;
    std::optional<uid_t> user;
};

std::vector<starter> starters(const test_root& probe_place) {
    std::vector<starter> all{{"the test's user", std::nullopt}};
    const char* temp = getenv("TMPDIR");
    if (geteuid() == 0 && open_to_everyone(fs::path(probe_place.path()).parent_path(), true) &&
        open_to_everyone(temp ? temp : "/tmp", true))
        all.push_back({"an ordinary user", ORDINARY_USER});
    return all;
}

// A root the starter owns, as a user's own root is.
void give_root_to(const test_root& root, const starter& who) {
    if (!who.user) return;
    for (const auto& entry : fs::recursive_directory_iterator(root.path()))
        ASSERT_EQ(lchown(entry.path().c_str(), *who.user, *who.user), 0) << entry.path();
    ASSERT_EQ(chown(root.path().c_str(), *who.user, *who.user), 0);
}

// A listener on the host that a connection from inside would reach.
struct host_listener {
    int fd = -1;
    std::string address;  // "tcp:PORT" or "abstract:NAME", as the probe takes it
    ~host_listener() {
        if (fd >= 0) close(fd);
    }
    // Whether anything came: a connection waiting to be accepted.
    bool reached() const {
        int peer = accept4(fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (peer >= 0) close(peer);
        return peer >= 0;
    }
};

void listen_tcp(host_listener& l) {
    l.fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof at;
    ASSERT_EQ(bind(l.fd, reinterpret_cast<sockaddr*>(&at), sizeof at), 0);
    ASSERT_EQ(listen(l.fd, 4), 0);
    ASSERT_EQ(getsockname(l.fd, reinterpret_cast<sockaddr*>(&at), &length), 0);
    l.address = "tcp:" + std::to_string(ntohs(at.sin_port));
}

void listen_abstract(host_listener& l) {
    std::string name = "tyxemu-escape-" + std::to_string(getpid());
    l.fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    sockaddr_un at{};
    at.sun_family = AF_UNIX;
    std::memcpy(at.sun_path + 1, name.data(), name.size());
    socklen_t length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
    ASSERT_EQ(bind(l.fd, reinterpret_cast<sockaddr*>(&at), length), 0);
    ASSERT_EQ(listen(l.fd, 4), 0);
    l.address = "abstract:" + name;
}

std::string host_name() {
    char name[256] = {};
    gethostname(name, sizeof name - 1);
    return name;
}

// Whether a set-user or set-group file gives whoever runs it an identity
// of an account other than the one that started the machine.
std::string privilege_of(const struct stat& info, uid_t started_by) {
    if ((info.st_mode & S_ISUID) && info.st_uid != started_by && getpwuid(info.st_uid) != nullptr)
        return "set-user of account " + std::to_string(info.st_uid);
    if ((info.st_mode & S_ISGID) && info.st_gid != started_by && info.st_gid != getegid() &&
        getgrgid(info.st_gid) != nullptr)
        return "set-group of group " + std::to_string(info.st_gid);
    return "";
}

TEST(Escapes, EveryWayOutFromRootInsideIsRefusedWhoeverStartedTheMachine) {
    test_root place;
    for (const starter& who : starters(place)) {
        SCOPED_TRACE("started by " + who.name);
        host_listener tcp, abstract;
        listen_tcp(tcp);
        listen_abstract(abstract);
        const std::string probe_name = "escape-" + std::to_string(getpid());
        const std::vector<std::string> refused{
            "handle",   "mknod",       "mount-disk",  "remount-usr",   "sysctl",    "sysfs",          "cgroup",
            "proc-rw",  "clock",       tcp.address,   abstract.address, "fill-dev", "state-write",   "state-cover",
            "state-private"};
        test_root root;
        root.add_program("/bin/escape_probe", ESCAPE_PROBE_PATH);
        root.add_dir("/tmp");
        give_root_to(root, who);
        const std::string before = host_name();
        machine_options opts;
        opts.program = {"/bin/escape_probe"};
        opts.program.insert(opts.program.end(), refused.begin(), refused.end());
        opts.program.insert(opts.program.end(), {"hostname:" + probe_name, "setuid:/tmp/set-id"});
        opts.user = who.user;
        machine m(root, opts);
        ASSERT_TRUE(m.wait_for_console("escape_probe: hostname set, look now\n")) << m.console() << m.output();
        EXPECT_EQ(host_name(), before) << "the host's own name";
        ASSERT_TRUE(m.type("\n"));
        auto status = m.wait_exit();
        ASSERT_TRUE(status) << m.output();
        EXPECT_EQ(*status, 0) << m.output();
        std::string console = m.console();
        ASSERT_NE(console.find("escape_probe: done\n"), std::string::npos) << console << m.output();
        for (const std::string& attempt : refused)
            EXPECT_NE(console.find("escape_probe: " + attempt + " refused ("), std::string::npos)
                << attempt << "\n" << console;
        EXPECT_FALSE(tcp.reached()) << "a host TCP port";
        EXPECT_FALSE(abstract.reached()) << "a host abstract socket";
        EXPECT_NE(console.find("escape_probe: hostname inside was tyxos\n"), std::string::npos) << console;
        struct stat made{};
        ASSERT_EQ(stat(root.host_path("/tmp/set-id").c_str(), &made), 0) << console;
        uid_t started_by = who.user.value_or(geteuid());
        EXPECT_EQ(privilege_of(made, started_by), "") << "owner " << made.st_uid << " group " << made.st_gid;
        EXPECT_NE(made.st_uid, 0u);
        EXPECT_NE(made.st_gid, 0u);
    }
}

// For each starter: a machine booted to a shell of root inside (emu_init's
// scenario, with escape_probe at hand), given to check at its prompt.
template <typename Check>
void at_a_booted_shell(Check check) {
    test_root place;
    for (const starter& who : starters(place)) {
        SCOPED_TRACE("started by " + who.name);
        test_root root;
        root.add_program("/sbin/tyxinit", "emu_init");
        root.add_program("/bin/escape_probe", ESCAPE_PROBE_PATH);
        root.add_file("/etc/scenario", "shell\n");
        root.add_symlink("/bin/sh", "/usr/bin/sh");
        give_root_to(root, who);
        machine_options opts;
        opts.user = who.user;
        machine m(root, opts);
        ASSERT_TRUE(m.wait_for_console("emu_init: scenario shell\n")) << m.console() << m.output();
        ASSERT_TRUE(tyxemu_test::wait_for([&] { return m.console().find("# ") != std::string::npos; }))
            << m.console();
        check(m);
    }
}

// A booted machine's shell sees its own processes and Linux's /proc
// through tyxemu's, in a user namespace as anywhere.
TEST(Escapes, ABootedMachinesShellSeesItsOwnProcessesWhoeverStartedIt) {
    at_a_booted_shell([](machine& m) {
        ASSERT_TRUE(m.type("head -1 /proc/meminfo; echo self $(cut -d\" \" -f1 /proc/self/stat); ps -o comm= -p 1; echo shown\n"));
        EXPECT_TRUE(m.wait_for_console("\nshown\n")) << m.console();
        std::string console = m.console();
        EXPECT_NE(console.find("\nMemTotal:"), std::string::npos) << console;
        EXPECT_TRUE(std::regex_search(console, std::regex("\nself [0-9]+\n"))) << console;
        EXPECT_NE(console.find("\ntyxinit\n"), std::string::npos) << "ps finds process 1\n" << console;
    });
}

// Root inside is root of the machine's namespaces: were native processes
// dumpable and CAP_SYS_PTRACE its, a shell could rewrite process 1's
// memory, its job table among it.
TEST(Escapes, RootInsideCannotReachANativeProcesssMemory) {
    at_a_booted_shell([](machine& m) {
        ASSERT_TRUE(m.type("/bin/escape_probe memory:1 vm-read:1 memory:$$ vm-read:$$\n"));
        ASSERT_TRUE(m.wait_for_console("escape_probe: done\n")) << m.console();
        std::string console = m.console();
        EXPECT_NE(console.find("escape_probe: memory:1 refused (Permission denied)\n"), std::string::npos) << console;
        EXPECT_NE(console.find("escape_probe: vm-read:1 refused (Operation not permitted)\n"), std::string::npos)
            << console;
        // The shell is root's own Linux program: its memory is root's to
        // read, which shows that the refusals above are process 1's.
        EXPECT_TRUE(std::regex_search(console, std::regex("escape_probe: memory:[0-9]+ succeeded\n"))) << console;
        EXPECT_TRUE(std::regex_search(console, std::regex("escape_probe: vm-read:[0-9]+ succeeded\n"))) << console;
    });
}

// ---- tyxemu's own files on the host ----

enum class planted { link, file, group_writable_fifo, others_fifo };

struct host_file_case {
    const char* option;
    planted what;
    const char* refusal;  // what tyxemu says, the path after it
    int status;           // 4: refused at the start; 0: at the end, the run itself went well
};

TEST(HostFiles, NoneOfTyxemusFilesFollowsALinkOrTakesAnotherUsersFifo) {
    host_file_case cases[] = {
        {"--trace", planted::link, "tyxemu: the trace: refusing to write ", EXIT_START_FAILED},
        {"--console-log", planted::link, "tyxemu: the console log: refusing to write ", EXIT_START_FAILED},
        {"--fb-dump", planted::link, "tyxemu: refusing to write ", 0},
        {"--fb-png", planted::link, "tyxemu: refusing to write ", 0},
        {"--control", planted::file, "tyxemu: refusing the control path ", EXIT_START_FAILED},
        {"--control", planted::group_writable_fifo, "tyxemu: refusing the control path ", EXIT_START_FAILED},
        {"--control", planted::others_fifo, "tyxemu: refusing the control path ", EXIT_START_FAILED},
    };
    const char* endings[] = {": it is a symbolic link\n", ": it is not a FIFO\n",
                             ": others than its owner may write the FIFO\n", ": the FIFO belongs to another user\n"};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.option) + " " + endings[static_cast<int>(c.what)]);
        if (c.what == planted::others_fifo && geteuid() != 0) continue;  // only root makes another user's FIFO
        test_root place;
        place.add_file("/victim", "victim\n");
        const std::string path = place.host_path("/planted");
        switch (c.what) {
        case planted::link: place.add_symlink("/planted", place.host_path("/victim")); break;
        case planted::file: place.add_file("/planted", ""); break;
        case planted::group_writable_fifo:
            place.add_fifo("/planted");
            ASSERT_EQ(chmod(path.c_str(), 0620), 0);
            break;
        case planted::others_fifo:
            place.add_fifo("/planted");
            ASSERT_EQ(chown(path.c_str(), ORDINARY_USER, ORDINARY_USER), 0);
            break;
        }
        test_root root;
        root.add_program("/bin/echo_args", "echo_args");
        machine_options opts;
        opts.program = {"/bin/echo_args"};
        opts.extra_args = {c.option, path};  // after the runner's own, so this one counts
        machine m(root, opts);
        auto status = m.wait_exit();
        ASSERT_TRUE(status) << m.output();
        EXPECT_EQ(*status, c.status) << m.output();
        EXPECT_NE(m.output().find(c.refusal + path + endings[static_cast<int>(c.what)]), std::string::npos)
            << m.output();
        EXPECT_EQ(place.read_file("/victim"), "victim\n") << "the link's target is untouched";
    }
}

// tyxemu's resident memory in kB, or -1.
long resident_kb(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);)
        if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
    return -1;
}

// A control line that never ends (64 MB of it) is dropped as it comes:
// tyxemu's memory stays where it was, it says so once, and the next line
// is a command again.
TEST(HostFiles, AnEndlessControlLineIsDroppedWithoutGrowingTyxemu) {
    constexpr std::size_t SENT_MB = 64;
    constexpr long MOST_GROWTH_KB = 4096;
    test_root root;
    root.add_symlink("/bin/sh", "/usr/bin/sh");
    machine_options opts;
    opts.program = {"/bin/sh", "-c", "echo ready; read line; echo \"got $line\""};
    opts.trace = false;
    machine m(root, opts);
    ASSERT_TRUE(m.wait_for_console("ready\n")) << m.output();
    long before = resident_kb(m.launcher_pid());
    ASSERT_GT(before, 0);
    {
        // Without a reader (tyxemu gone) the open fails rather than waits.
        int fifo = open((m.work_dir() + "/control").c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        ASSERT_GE(fifo, 0);
        ASSERT_EQ(fcntl(fifo, F_SETFL, 0), 0);
        std::string chunk(1 << 20, 'x');
        for (std::size_t i = 0; i < SENT_MB; i++)
            ASSERT_EQ(write(fifo, chunk.data(), chunk.size()), static_cast<ssize_t>(chunk.size()));
        long during = resident_kb(m.launcher_pid());
        EXPECT_LT(during - before, MOST_GROWTH_KB) << before << " kB before, " << during << " kB with 64 MB sent";
        ASSERT_EQ(write(fifo, "\n", 1), 1);
        close(fifo);
    }
    ASSERT_TRUE(m.type("hello\n"));
    EXPECT_TRUE(m.wait_for_console("got hello\n")) << m.console() << m.output();
    auto status = m.wait_exit();
    ASSERT_TRUE(status);
    std::string output = m.output();
    const std::string said = "tyxemu: control: a line longer than 65536 bytes is discarded\n";
    ASSERT_NE(output.find(said), std::string::npos) << output;
    EXPECT_EQ(output.find(said, output.find(said) + 1), std::string::npos) << "said once for the one line\n" << output;
}

// ---- limits ----

std::string pid_namespace(pid_t pid) {
    std::error_code ignored;
    return fs::read_symlink("/proc/" + std::to_string(pid) + "/ns/pid", ignored).string();
}

pid_t parent_of(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    std::size_t close = text.rfind(')');
    if (close == std::string::npos) return -1;
    std::istringstream rest(text.substr(close + 2));
    std::string state;
    pid_t parent = -1;
    rest >> state >> parent;
    return parent;
}

// The host pids of every process in the PID namespace of tyxemu's child
// (process 1 of its machine).
std::vector<pid_t> processes_of_machine(pid_t tyxemu) {
    std::vector<pid_t> all;
    std::error_code ignored;
    for (const auto& entry : fs::directory_iterator("/proc", ignored)) {
        std::string name = entry.path().filename().string();
        if (!name.empty() && name[0] >= '1' && name[0] <= '9') all.push_back(std::stoi(name));
    }
    std::string machine_space;
    for (pid_t pid : all)
        if (parent_of(pid) == tyxemu && pid_namespace(pid) != pid_namespace(tyxemu)) machine_space = pid_namespace(pid);
    std::vector<pid_t> found;
    for (pid_t pid : all)
        if (!machine_space.empty() && pid_namespace(pid) == machine_space) found.push_back(pid);
    return found;
}

// A machine that forks all it can stops at its limit: it never has more
// processes than that, tyxemu says so once, and it still stops on command.
TEST(Limits, AForkBombInsideStopsAtTheMachinesLimit) {
    constexpr int LIMIT = 32;
    test_root root;
    root.add_symlink("/bin/sh", "/usr/bin/sh");
    machine_options opts;
    // Interactive: a failed fork does not end the shell, which goes on trying.
    opts.program = {"/bin/sh", "-i", "-c", "while :; do /usr/bin/sleep 1000 & done"};
    opts.extra_args = {"--max-processes", std::to_string(LIMIT)};
    opts.trace = false;
    machine m(root, opts);
    const std::string said = "tyxemu: the machine hit its limit of 32 processes: its forks fail until some end\n";
    ASSERT_TRUE(tyxemu_test::wait_for([&] { return m.output().find(said) != std::string::npos; })) << m.output();
    std::vector<pid_t> inside = processes_of_machine(m.launcher_pid());
    EXPECT_LE(inside.size(), static_cast<std::size_t>(LIMIT));
    EXPECT_GE(inside.size(), static_cast<std::size_t>(LIMIT) / 2) << "the bomb went off";
    pid_t host = fork();
    ASSERT_GE(host, 0) << "the host still forks";
    if (host == 0) _exit(0);
    int status = 0;
    EXPECT_EQ(waitpid(host, &status, 0), host);
    ASSERT_TRUE(m.control("stop"));
    EXPECT_EQ(m.wait_exit(), std::optional<int>(0)) << m.output();
    std::string output = m.output();
    EXPECT_EQ(output.find(said, output.find(said) + 1), std::string::npos) << "said once\n" << output;
}

}  // namespace
