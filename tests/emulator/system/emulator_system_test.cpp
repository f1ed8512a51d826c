// tyxemu seen through what native programs see: each test builds a small
// root, runs the emulator's fixtures in it, and reads the console log,
// the trace and the files they left.
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <string>
#include <thread>

#include "count_of.h"
#include "lines_of.h"
#include "tyxemu_runner.h"

namespace {

using test_support::lines_of;
using tyxemu_test::machine;
using tyxemu_test::machine_options;
using tyxemu_test::test_root;
using namespace std::chrono_literals;

// Only the program is set; the other options keep their defaults. Tests that need reincarnation,
// faults, a tick length or no trace change the returned value before they build the machine from
// it.
machine_options tool_run(std::vector<std::string> program) {
    machine_options opts;
    opts.program = std::move(program);
    return opts;
}

// A root whose process 1 is the boot fixture playing one scenario.
void boot_scenario(test_root& root, const std::string& scenario) {
    // The fixture emu_init is installed under the name /sbin/tyxinit, and the trace and the fault
    // rules go by that name: its console lines begin with "emu_init:", but a trace line or a rule
    // for it must say "tyxinit".
    root.add_program("/sbin/tyxinit", "emu_init");
    root.add_file("/etc/scenario", scenario + "\n");
    // The link's target lies in /usr, which the machine shares with the host, so the root needs no
    // shell of its own.
    root.add_symlink("/bin/sh", "/usr/bin/sh");
}

TEST(ToolRun, EntersWithCountAndVectorAndEndsWithItsProgram) {
    test_root root;
    root.add_program("/bin/echo_args", "echo_args");
    // The program's own path is counted too: one path and two arguments make 3. "two words" must
    // arrive as one argument, not split at its blank.
    machine m(root, tool_run({"/bin/echo_args", "one", "two words"}));
    auto status = m.wait_exit();
    ASSERT_TRUE(status) << m.output();
    EXPECT_EQ(*status, 0);
    EXPECT_EQ(m.console(), "echo_args: 3 argument(s)\n  /bin/echo_args\n  one\n  two words\n")
        << "byte for byte, no CR added";
}

// --reincarnate brings a tool back like process 1, and it is still a tool:
// every incarnation has the console, and the generation as its argument.
TEST(ToolRun, AReincarnatedToolKeepsItsConsole) {
    test_root root;
    root.add_program("/bin/echo_args", "echo_args");
    machine_options opts = tool_run({"/bin/echo_args", "first"});
    opts.reincarnate = true;
    machine m(root, opts);
    ASSERT_TRUE(m.wait_for_console("echo_args: 2 argument(s)\n  /bin/echo_args\n  first\n")) << m.output();
    // The second incarnation gets its generation in place of "first", not after it: the count
    // stays 2, the path and "2".
    ASSERT_TRUE(m.wait_for_console("echo_args: 2 argument(s)\n  /bin/echo_args\n  2\n")) << m.console();
    EXPECT_EQ(m.stop(), 0);
}

// A tool that dies at once comes back no sooner than a pause of ticks
// after its last start, not thousands of times a second.
TEST(ToolRun, AReincarnatedToolThatDiesAtOnceComesBackOncePerPause) {
    constexpr int64_t PAUSE_TICKS = 100;
    test_root root;
    root.add_program("/bin/echo_args", "echo_args");
    machine_options opts = tool_run({"/bin/echo_args", "first"});
    opts.reincarnate = true;
    machine m(root, opts);
    // Generation 5 is the fourth reincarnation (2, 3, 4, 5), so waiting for it ensures the four
    // ticks that the size check below asks for.
    ASSERT_TRUE(m.wait_for_trace("1 echo_args -- reincarnated as generation 5")) << m.trace();
    EXPECT_EQ(m.stop(), 0);
    std::vector<int64_t> ticks;
    for (const auto& line : m.parsed_trace())
        if (line.pid == 1 && line.event.starts_with("reincarnated as generation ")) ticks.push_back(line.tick);
    ASSERT_GE(ticks.size(), 4u) << m.trace();
    // Each incarnation ran from its pause's end, a pause after the start of
    // the one before, and died at once: the deaths come a pause apart, give
    // or take the moments one took to die (without the pause, within a
    // tick or two of one another).
    int64_t pauses = static_cast<int64_t>(ticks.size()) - 1;
    // With four reincarnations there are three pauses between the first and the last, so the span
    // must be at least 3 * 100 - 50 = 250 ticks. The half pause of slack is for the whole span,
    // not for each pause.
    EXPECT_GE(ticks.back() - ticks.front(), pauses * PAUSE_TICKS - PAUSE_TICKS / 2) << m.trace();
    // The first start prints this line as well, so a full console holds one more than there are
    // reincarnations. The last incarnation may be stopped before it prints, which is why the plain
    // number of reincarnations is enough.
    EXPECT_GE(test_support::count_of(m.console(), "echo_args: 2 argument(s)"), ticks.size()) << m.console();
}

TEST(Pids, AreTyxosPidsInCreationOrderAtForkWaitAndKill) {
    test_root root;
    root.add_program("/bin/emu_pids", "emu_pids");
    machine m(root, tool_run({"/bin/emu_pids"}));
    ASSERT_TRUE(m.wait_exit()) << m.console();
    auto lines = lines_of(m.console());
    // A set, because the three children may be reaped in any order; only which pids come back is
    // fixed. The match must cover the whole line, so "reaped sleeper 5" does not get in.
    std::set<std::string> reaped;
    std::smatch found;
    for (const auto& line : lines)
        if (std::regex_match(line, found, std::regex("emu_pids: reaped (\\d+)"))) reaped.insert(found[1]);
    EXPECT_EQ(reaped, (std::set<std::string>{"2", "3", "4"}));
    // The tool is process 1, so its children are 2, 3 and 4, the sleeper 5 and the setsid child 6.
    // Each text must equal a whole line, so "forked 2" is not met by "forked 20"; the order of the
    // lines is not checked.
    for (const char* expected :
         {"emu_pids: forked 2", "emu_pids: forked 3", "emu_pids: forked 4", "emu_pids: kill 0 -1",
          "emu_pids: kill -1 -1", "emu_pids: kill 99 -1", "emu_pids: sleeper 5", "emu_pids: kill sleeper 0",
          "emu_pids: reaped sleeper 5", "emu_pids: sleeper status 9", "emu_pids: setsid 6",
          "emu_pids: setsid child 6", "emu_pids: done"})
        EXPECT_NE(std::find(lines.begin(), lines.end(), expected), lines.end()) << expected << "\n" << m.console();
    // The text stops at the minus sign: the call must fail, but which error it gives is left open.
    EXPECT_NE(m.console().find("emu_pids: nothing to reap -"), std::string::npos);
    // The tool has ended, so 0ms is enough: the question is what the trace holds now, not what may
    // still come.
    EXPECT_TRUE(m.wait_for_trace("sys_kill(-1) = -1", 0ms));
    EXPECT_TRUE(m.wait_for_trace("sys_wait(5, [9], 0) = 5", 0ms)) << m.trace();
}

TEST(SocketPair, KeepsMessageBoundariesAndReportsAClosedPeer) {
    test_root root;
    root.add_program("/bin/emu_pair", "emu_pair");
    machine m(root, tool_run({"/bin/emu_pair"}));
    ASSERT_TRUE(m.wait_exit());
    // The whole console is compared, not searched, so a missing, extra or reordered line fails
    // too. After the short read of 10 the following read gives 5 as a message of its own, not a
    // remainder of the one before.
    EXPECT_EQ(m.console(),
              "emu_pair: socketpair 0\n"
              "emu_pair: message 1\nemu_pair: message 16\nemu_pair: message 1684\nemu_pair: message 3\n"
              "emu_pair: short read 10\nemu_pair: next message 5\n"
              "emu_pair: other type -1\n"
              "emu_pair: poll after close 1\nemu_pair: hangup 1\nemu_pair: read after close 0\n");
    // Descriptors 0 to 2 are taken when the tool starts, so the pair gets the lowest free numbers,
    // 3 and 4.
    EXPECT_TRUE(m.wait_for_trace("sys_socketpair(1, 1, 0, [3, 4]) = 0", 0ms)) << m.trace();
}

// Every path names a place inside the root, whatever ".." it holds and
// wherever a link in the root points: the kernel resolves it in the
// machine, for native and Linux programs alike.
TEST(Paths, StayInsideTheRootForNativeAndLinuxPrograms) {
    test_root root;
    root.add_program("/bin/emu_paths", "emu_paths");
    root.add_symlink("/bin/sh", "/usr/bin/sh");
    root.add_file("/etc/passwd", "inside");
    test_root elsewhere;  // a host directory outside the root
    elsewhere.add_file("/data", "outside");
    root.add_symlink("/linked", "/etc/passwd");
    // Five ".." from /etc are more than its depth. The parent of "/" is "/" itself, so the surplus
    // ones change nothing and the link ends at the root's own /etc/passwd.
    root.add_symlink("/etc/up", "../../../../../etc/passwd");
    // The target is a real file for the host, but inside the machine the same absolute path is
    // looked up from the machine's root, where it does not exist. Reading "outside" here would
    // mean that the link was followed on the host.
    root.add_symlink("/outside", elsewhere.host_path("/data"));
    // Each row gives a path as the program names it and what reading it must yield: the file's
    // content, or "fail". The rows without a leading slash rely on programs starting at the top of
    // the root.
    struct { const char* path; const char* seen; } cases[] = {
        {"/etc/passwd", "inside"},
        {"/../../etc/passwd", "inside"},
        {"../etc/passwd", "inside"},
        {"etc/passwd", "inside"},
        {"/etc/../../../etc/./passwd", "inside"},
        {"/bin/..//etc/passwd", "inside"},
        {"/linked", "inside"},
        {"/etc/up", "inside"},
        {"/outside", "fail"},
        {"/etc/nothing", "fail"},
    };
    // The empty second argument is a case of its own, for the native program only. Its output is
    // checked after the loop, where "emu_paths:  -> fail" has two blanks because nothing stands
    // between them.
    std::vector<std::string> native{"/bin/emu_paths", ""};
    std::string script;
    for (const auto& c : cases) {
        native.push_back(c.path);
        // For "/linked" this makes: printf 'sh: %s -> %s\n' '/linked' "$(cat '/linked' 2>/dev/null
        // || echo fail)". The word "fail" is the one the native fixture prints, so one table
        // serves both runs. The path stands in single quotes, so no path in the table may contain
        // one.
        script += std::string("printf 'sh: %s -> %s\\n' '") + c.path + "' \"$(cat '" + c.path +
                  "' 2>/dev/null || echo fail)\"\n";
    }
    machine native_run(root, tool_run(native));
    ASSERT_TRUE(native_run.wait_exit());
    machine linux_run(root, tool_run({"/bin/sh", "-c", script}));
    ASSERT_TRUE(linux_run.wait_exit());
    for (const auto& c : cases) {
        EXPECT_NE(native_run.console().find(std::string("emu_paths: ") + c.path + " -> " + c.seen + "\n"),
                  std::string::npos)
            << c.path << "\n" << native_run.console();
        EXPECT_NE(linux_run.console().find(std::string("sh: ") + c.path + " -> " + c.seen + "\n"), std::string::npos)
            << c.path << "\n" << linux_run.console();
    }
    EXPECT_NE(native_run.console().find("emu_paths:  -> fail\n"), std::string::npos) << "an empty path names nothing";
    EXPECT_NE(native_run.console().find("emu_paths: open flags 3 -1"), std::string::npos);
    EXPECT_NE(native_run.console().find("emu_paths: write to a missing file -"), std::string::npos);
    EXPECT_FALSE(root.exists("/created-by-open")) << "sys_open never creates";
}

// What a Linux program of the machine sees: the root as "/", none of the
// host but /usr (read-only), tyxemu's /dev and /proc (with Linux's procfs
// of the machine linked in), pids of its own.
TEST(Container, ALinuxProgramSeesTheRootAndNothingOfTheHostButUsr) {
    test_root root;
    root.add_symlink("/bin/sh", "/usr/bin/sh");
    root.add_file("/etc/passwd", "inside");
    root.add_symlink("/linked", "/etc/passwd");
    root.add_dir("/tmp");
    test_root elsewhere;  // a file the host has and the root lacks
    elsewhere.add_file("/data", "outside");
    // The label is printed before the command's output and is also the key by which the result is
    // found, so labels must differ. For "pid", $$ inside a command substitution still names the
    // main shell, which is process 1 of the machine.
    struct { const char* label; std::string command; const char* seen; } cases[] = {
        {"pid", "echo $$", "1"},
        {"a file of the root", "cat /etc/passwd", "inside"},
        {"a file of the host", "cat " + elsewhere.host_path("/data") + " 2>/dev/null || echo missing", "missing"},
        {"absolute link", "cat /linked", "inside"},
        {"above the top", "cd /../..; pwd", "/"},
        {"write to /tmp", "echo written > /tmp/f && cat /tmp/f", "written"},
        {"/usr is read-only", "touch /usr/tyxemu-probe 2>/dev/null || echo refused", "refused"},
        {"host programs", "ls /usr/bin/sh", "/usr/bin/sh"},
        {"/dev", "echo /dev/*", "/dev/console /dev/fb0 /dev/null"},
        {"/proc/tyxinit", "test -f /proc/tyxinit && echo there", "there"},
        {"ps", "ps -o comm= -p 1", "sh"},
        {"/dev/console", "echo to-the-console > /dev/console; echo opened", "opened"},
    };
    std::string script;
    // Each command runs in a $(...) of its own: its final newline is dropped, and a "cd" in it
    // does not move the commands after it. Labels stand in single quotes and must not contain one.
    for (const auto& c : cases) script += std::string("printf '%s: %s\\n' '") + c.label + "' \"$(" + c.command + ")\"\n";
    machine m(root, tool_run({"/bin/sh", "-c", script}));
    auto status = m.wait_exit();
    ASSERT_TRUE(status) << m.console();
    EXPECT_EQ(*status, 0);
    for (const auto& c : cases)
        EXPECT_NE(m.console().find(std::string(c.label) + ": " + c.seen + "\n"), std::string::npos)
            << c.label << "\n" << m.console();
    // This text is written to /dev/console and so passes by the $(...) that collects the command's
    // output. It therefore shows up as a line of its own, without the label.
    EXPECT_NE(m.console().find("to-the-console\n"), std::string::npos) << m.console();
    EXPECT_EQ(root.read_file("/tmp/f"), "written\n") << "the root's own tmp/";
    // Looked up on the host itself, where a write that got through to the real /usr would have
    // left the file.
    EXPECT_FALSE(std::filesystem::exists("/usr/tyxemu-probe"));
}

// kill -1 inside reaches every process of the machine but none of the host.
TEST(Container, KillOfEveryProcessStaysInsideTheMachine) {
    // A bystander on the host, with the same user as the test, forked before the machine exists.
    // It does nothing but wait for signals, so if it is gone at the end, a signal reached it from
    // inside.
    pid_t host = fork();
    ASSERT_GE(host, 0);
    if (host == 0) {
        for (;;) pause();
    }
    test_root root;
    root.add_symlink("/bin/sh", "/usr/bin/sh");
    root.add_symlink("/bin/sleep", "/usr/bin/sleep");
    // kill -1 spares process 1 of the namespace, which here is the shell itself, so the shell
    // lives to wait for its sleep and to report it: 137 is 128 + 9, a death by SIGKILL.
    machine m(root, tool_run({"/bin/sh", "-c", "sleep 100 & kill -9 -1; wait $!; echo inside $?"}));
    ASSERT_TRUE(m.wait_exit());
    EXPECT_NE(m.console().find("inside 137\n"), std::string::npos) << "the machine's own sleep is killed\n"
                                                                   << m.console();
    int status = 0;
    // With WNOHANG, waitpid gives 0 for a child that has not changed state; had the child been
    // killed, it would give the child's pid.
    EXPECT_EQ(waitpid(host, &status, WNOHANG), 0) << "the host process beside tyxemu is alive";
    kill(host, SIGKILL);
    waitpid(host, &status, 0);
}

// A Linux kill(2) of process 1 from inside, by itself or by a child, with a
// signal it leaves at its default, is ignored, as Linux ignores it for the
// first process of a PID namespace.
TEST(Container, ALinuxSignalFromInsideLeavesProcessOneBe) {
    test_root root;
    root.add_symlink("/bin/sh", "/usr/bin/sh");
    // The first kill is the shell's own, the second comes from a child shell. "alive" is printed
    // only if process 1 got past both.
    machine m(root, tool_run({"/bin/sh", "-c", "kill -TERM 1; /bin/sh -c 'kill -HUP 1'; echo alive"}));
    // Compared as an optional, so a machine that does not end in time fails here just as one that
    // ends with another status does.
    EXPECT_EQ(m.wait_exit(), std::optional<int>(0)) << m.output();
    EXPECT_NE(m.console().find("alive\n"), std::string::npos) << m.console();
}

// Whether every user may pass through each folder above path (and, for
// a temporary folder, write in it).
bool open_to_everyone(const std::filesystem::path& path, bool writable) {
    // Only the bits for "others" are looked at, as the user meant here is neither the owner nor in
    // the group. The path must be absolute: a relative one shortens to an empty path, for which
    // stat fails and the answer is false.
    struct stat info{};
    if (stat(path.c_str(), &info) != 0 || (info.st_mode & S_IXOTH) == 0) return false;
    if (writable && (info.st_mode & S_IWOTH) == 0) return false;
    // Writing is asked only of the first folder, passing through of every one. For /tmp/x with
    // writable set, /tmp/x needs both bits, then /tmp and "/" need only the execute bit; at "/"
    // the recursion ends.
    return path == path.root_path() || open_to_everyone(path.parent_path(), false);
}

// Where tyxemu is not root it makes its machine in a user namespace of its
// own, in which the machine's programs are root.
TEST(Container, AnOrdinaryUserRunsTheMachineInAUserNamespace) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to become an ordinary user";
    struct statx top{};
    // The mask tells whether the kernel reports this attribute at all. Only when it does and the
    // attribute is unset is "/" known to be no mount; where nothing is reported the test goes on.
    if (statx(AT_FDCWD, "/", 0, STATX_BASIC_STATS, &top) == 0 && (top.stx_attributes_mask & STATX_ATTR_MOUNT_ROOT) &&
        !(top.stx_attributes & STATX_ATTR_MOUNT_ROOT))
        GTEST_SKIP() << "a plain chroot (its / is no mount): the kernel gives no user namespace in one";
    constexpr uid_t ORDINARY_USER = 65534;
    test_root root;
    const char* temp = getenv("TMPDIR");
    // The checks come after the root is made, since its path shows which temporary folder is in
    // use. The other folder, from TMPDIR or /tmp, can be a different one and is checked by itself.
    if (!open_to_everyone(std::filesystem::path(root.path()).parent_path(), true) ||
        !open_to_everyone(temp ? temp : "/tmp", true))
        GTEST_SKIP() << "the temporary folder is closed to an ordinary user";
    root.add_symlink("/bin/sh", "/usr/bin/sh");
    root.add_dir("/tmp");
    // The test runs as root, so the folders it made belong to root. The ordinary user has to own
    // them for the machine's program to write /tmp/f, and /tmp must have been added before its
    // owner can be changed.
    ASSERT_EQ(chown(root.path().c_str(), ORDINARY_USER, ORDINARY_USER), 0);
    ASSERT_EQ(chown(root.host_path("/tmp").c_str(), ORDINARY_USER, ORDINARY_USER), 0);
    machine_options opts = tool_run({"/bin/sh", "-c", "echo \"pid $$ user $(id -u)\"; echo x > /tmp/f; echo /dev/*"});
    opts.user = ORDINARY_USER;
    machine m(root, opts);
    auto status = m.wait_exit();
    ASSERT_TRUE(status) << m.output();
    EXPECT_EQ(*status, 0) << m.output();
    // The shell is process 1 and sees itself as user 0, though tyxemu runs as the ordinary user.
    // The check of the file's owner below shows the other side of the same mapping.
    EXPECT_EQ(m.console(), "pid 1 user 0\n/dev/console /dev/fb0 /dev/null\n") << m.output();
    struct stat info{};
    ASSERT_EQ(stat(root.host_path("/tmp/f").c_str(), &info), 0);
    EXPECT_EQ(info.st_uid, ORDINARY_USER) << "root inside is the ordinary user outside";
}

// Every program of a booted machine reads /proc/tyxinit, and the pids in
// it are the ones the programs see themselves.
// ... and cannot write it: only process 1 does.
TEST(Container, AShellJobReadsProcTyxinitWithItsOwnPid) {
    test_root root;
    root.add_program("/sbin/tyxinit", "tyxinit");
    root.add_program("/bin/tyxinitd", "tyxinitd");
    root.add_symlink("/bin/sh", "/usr/bin/sh");
    // The job may run before the state file lists it, so the script first waits for its own line.
    // The braces send the shell's own message about a refused redirection to /dev/null as well.
    // $(cat ...) drops the last newline and printf puts it back.
    root.add_file("/bin/show-state",
                  "#!/bin/sh\n"
                  "until grep -q ' show$' /proc/tyxinit; do sleep 0.01; done\n"
                  "if { echo forged > /proc/tyxinit; } 2>/dev/null; then echo 'show: wrote it'; "
                  "else echo 'show: may not write it'; fi\n"
                  // One write: the supervisor's own lines may come between two.
                  "state=$(cat /proc/tyxinit); printf 'show: pid %s\\n%s\\n' \"$$\" \"$state\"\n",
                  0755);
    root.add_file("/etc/tyxinit/show.job", "Label = show\nProgram = /bin/show-state\nRunAtLoad = yes\n");
    machine m(root);
    ASSERT_TRUE(m.wait_for_output("tyxinitd", "tyxinitd: starting show\n")) << m.console();
    std::smatch found;
    // The groups are the job's $$, the supervisor's pid, a line of another job (none or more may
    // come first), and the second number of the line for show. A state line has the form "1 9 130
    // demo": three numbers, then the label, with the pid second.
    std::regex shown("show: pid (\\d+)\ngeneration 1\nsupervisor (\\d+)\n(\\d+ \\d+ \\d+ \\S+\n)*\\d+ (\\d+) \\d+ show\n");
    ASSERT_TRUE(tyxemu_test::wait_for([&] {
        std::string console = m.console();
        return std::regex_search(console, found, shown);
    })) << m.console();
    EXPECT_EQ(found[1], found[4]) << "the job's $$ is its pid in /proc/tyxinit";
    EXPECT_NE(m.console().find("show: may not write it\n"), std::string::npos) << m.console();
    EXPECT_TRUE(m.wait_for_trace(" " + std::string(found[2]) + " tyxinitd sys_", 0ms)) << "the supervisor's pid";
}

// The example root as boot.sh boots it: its console shell answers.
TEST(Container, TheExampleRootsConsoleShellAnswers) {
    test_root root;
    // Links are copied as links, since their targets are meant to be found from inside the
    // machine. Followed during the copy, they would be resolved on the host and replaced by what
    // they name there.
    std::filesystem::copy(EXAMPLE_ROOT_PATH, root.path(),
                          std::filesystem::copy_options::recursive | std::filesystem::copy_options::copy_symlinks);
    machine m(root);
    ASSERT_TRUE(m.wait_for_output("tyxinitd", "tyxinitd: starting console\n")) << m.console();
    // Typing starts only after a prompt is there, so that the shell is reading by then.
    ASSERT_TRUE(tyxemu_test::wait_for([&] { return m.console().find("# ") != std::string::npos; })) << m.console();
    ASSERT_TRUE(m.type("cat /proc/tyxinit\n"));
    EXPECT_TRUE(tyxemu_test::wait_for([&] {
        std::string console = m.console();
        // The search for the answer begins at the echo of the typed command, so a "generation 1"
        // from earlier output does not count.
        std::size_t typed = console.find("cat /proc/tyxinit\n");
        return typed != std::string::npos && console.find("generation 1\n", typed) != std::string::npos;
    })) << m.console();
}

// One run of the clock fixture. Sleep is given in ticks but poll in tenths of a tick, so a
// poll_tenths of 200 stands for 20 ticks.
struct clock_case {
    int tick_us;
    int sleep_ticks;
    int poll_tenths;
    bool traced;
};

// Ticks stay ticks whatever their length: a sleep takes at least its
// ticks by sys_uptime and at least their length by the wall clock; a
// poll's time-out counts tenths of a tick, traced or not.
TEST(Clock, SleepAndPollScaleWithTheTick) {
    for (clock_case c : {clock_case{500, 40, 200, true}, clock_case{4000, 40, 200, true},
                         clock_case{4000, 40, 200, false}}) {
        SCOPED_TRACE("tick " + std::to_string(c.tick_us) + (c.traced ? ", traced" : ""));
        test_root root;
        root.add_program("/bin/emu_clock", "emu_clock");
        machine_options opts = tool_run({"/bin/emu_clock", std::to_string(c.sleep_ticks), std::to_string(c.poll_tenths)});
        opts.tick_us = c.tick_us;
        opts.trace = c.traced;
        // Taken before the machine is built, so the measured time includes its start-up. That can
        // only lengthen it, which is why the wall clock is held to a lower bound and not to an
        // upper one.
        auto started = std::chrono::steady_clock::now();
        machine m(root, opts);
        ASSERT_TRUE(m.wait_exit(30s));
        auto wall = std::chrono::steady_clock::now() - started;
        std::smatch found;
        // The match refers to positions inside the searched string, so the console is kept in a
        // variable that lives as long as the match is read.
        std::string console = m.console();
        ASSERT_TRUE(std::regex_search(console, found, std::regex("slept (\\d+)\n"))) << console;
        int slept = std::stoi(found[1]);
        EXPECT_GE(slept, c.sleep_ticks);
        EXPECT_LT(slept, c.sleep_ticks * 10) << "allowing for a loaded machine";
        ASSERT_TRUE(std::regex_search(console, found, std::regex("polled (\\d+)\n"))) << console;
        int polled = std::stoi(found[1]);
        EXPECT_GE(polled, c.poll_tenths / 10);
        // For 200 tenths the result must lie from 20 to 199 ticks. A time-out taken as whole ticks
        // would last 200 or more and fail here.
        EXPECT_LT(polled, c.poll_tenths);
        // The shortest time both waits can take together. With 4000 us ticks it is 4000 * (40 +
        // 20) = 240000 us, or 240 ms; with 500 us ticks it is 30 ms.
        auto least = std::chrono::microseconds(c.tick_us * (c.sleep_ticks + c.poll_tenths / 10));
        EXPECT_GE(wall, least);
        if (c.traced) {
            // The 40 is the sleep_ticks of the table's rows written out; a row with another value
            // needs another text here.
            EXPECT_TRUE(m.wait_for_trace("sys_sleep(40) = 0", 0ms));
        }
    }
}

TEST(StateFile, EachWriteReplacesItWholeAndEachRunStartsEmpty) {
    test_root root;
    root.add_program("/bin/emu_state", "emu_state");
    // The brackets enclose the file's content, so a newline before "]" belongs to the file. The
    // last two lines show that replacing goes by the write and not by the open: after the first of
    // two writes the file holds "a", after the second only "b".
    const std::string expected =
        "emu_state: at start []\n"
        "emu_state: first [generation 1\nsupervisor 7\n1 9 130 demo\n]\n"
        "emu_state: replaced [v2\n]\n"
        "emu_state: open without a write [v2\n]\n"
        "emu_state: one write of two [a]\n"
        "emu_state: two writes [b]\n";
    // Both runs use the same root and must print the same. The second again finds the file empty
    // at its start, so what the first run wrote is not left behind in the root.
    for (int run = 1; run <= 2; run++) {
        SCOPED_TRACE("run " + std::to_string(run));
        machine m(root, tool_run({"/bin/emu_state"}));
        ASSERT_TRUE(m.wait_exit());
        EXPECT_EQ(m.console(), expected);
    }
}

// tyxemu's resident memory in kB, or -1.
long resident_kb(pid_t pid) {
    // The line looks like "VmRSS:   1234 kB". Skipping the six characters of its label leaves
    // blanks, which stol passes over, and it stops before the unit. If the process is gone the
    // file does not open, the loop does not run, and the result is -1.
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);)
        if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
    return -1;
}

// Every job's start and end rewrites the state file: what an open that is
// closed wrote is not kept (each half rewrites 12.5 MB in all).
TEST(StateFile, RewritingItAgainAndAgainKeepsNothingOfTheOldOnes) {
    // Had the second half's 12.5 MB been kept, memory would grow by about three times this limit.
    // Comparing the second half with the first leaves out what the process takes once, while it
    // gets going.
    constexpr long MOST_GROWTH_KB = 4096;
    test_root root;
    root.add_program("/bin/emu_state", "emu_state");
    machine_options opts = tool_run({"/bin/emu_state", "rewrites"});
    opts.trace = false;
    machine m(root, opts);
    ASSERT_TRUE(m.wait_for_console("emu_state: rewrites, half 1\n")) << m.console();
    long first = resident_kb(m.launcher_pid());
    ASSERT_TRUE(m.wait_for_console("emu_state: rewrites, half 2\n")) << m.console();
    long second = resident_kb(m.launcher_pid());
    // A value of -1 would mean that the status file could not be read, and the difference below
    // would say nothing.
    ASSERT_GT(first, 0);
    EXPECT_LT(second - first, MOST_GROWTH_KB) << first << " kB after the first half, " << second << " after the second";
    EXPECT_TRUE(m.wait_exit());
}

// /dev and /proc are process 1's to mount: before it does, they are the
// root's own (empty) folders.
TEST(Boot, NothingIsMountedBeforeProcessOnesOwnMounts) {
    test_root root;
    boot_scenario(root, "mounts");
    root.add_dir("/dev");
    root.add_dir("/proc");
    machine m(root);
    ASSERT_TRUE(m.wait_for_console("emu_init: after them /proc/tyxinit ")) << m.console();
    // Results are descriptors, or error numbers made negative: -2 is ENOENT, as the folders are
    // still empty. The 3 after the mounts is the lowest descriptor that is free.
    EXPECT_NE(m.console().find("emu_init: before its mounts /proc/tyxinit -2\n"
                               "emu_init: before its mounts /dev/console -2\n"
                               "emu_init: after them /proc/tyxinit 3\n"),
              std::string::npos)
        << m.console();
}

TEST(Reincarnation, KeepsTheStateFileAndTheChildWhichTheNewIncarnationReaps) {
    test_root root;
    boot_scenario(root, "reincarnate");
    machine m(root);
    // Generation 3 stays after its scenario line: the console is whole then.
    ASSERT_TRUE(m.wait_for_console_count("emu_init: scenario reincarnate\n", 3)) << m.console();
    // Generation 1 makes child 2 and dies by signal 11. Generation 2 reads the child's pid from
    // the state file, reaps it and dies by sys_exit. Generation 3 stays. The trace lines checked
    // below follow the same course.
    EXPECT_EQ(m.console(),
              "emu_init: generation 1\nemu_init: console opened as 0\nemu_init: scenario reincarnate\n"
              "emu_init: child 2\n"
              "emu_init: generation 2\nemu_init: console opened as 3\nemu_init: scenario reincarnate\n"
              "emu_init: kept state: child 2\nemu_init: reaped 2\n"
              "emu_init: generation 3\nemu_init: console opened as 3\nemu_init: scenario reincarnate\n")
        << "descriptors 0 to 2 survive each death, so the console opens as 3";
    EXPECT_TRUE(m.wait_for_trace("1 tyxinit -- signal 11: process 1 dies", 0ms)) << m.trace();
    EXPECT_TRUE(m.wait_for_trace("1 tyxinit -- reincarnated as generation 2", 0ms));
    EXPECT_TRUE(m.wait_for_trace("1 tyxinit sys_exit() = ? (process 1 dies)", 0ms));
    EXPECT_TRUE(m.wait_for_trace("1 tyxinit -- reincarnated as generation 3", 0ms));
    EXPECT_TRUE(m.wait_for_trace("1 tyxinit sys_wait(-1, [0], 0) = 2", 0ms));
}

TEST(Reincarnation, OrphansBecomeChildrenOfProcessOne) {
    test_root root;
    boot_scenario(root, "orphan");
    machine m(root);
    ASSERT_TRUE(m.wait_for_console("emu_init: grandchild 3\n")) << m.console();
    EXPECT_TRUE(m.wait_for_console("emu_init: reaped 2\n"));
    // Process 1 made only child 2 itself. It can wait for pid 3 only if the grandchild was handed
    // to it when its own parent ended.
    EXPECT_TRUE(m.wait_for_console("emu_init: reaped 3\n")) << "process 1 reaps its orphaned grandchild\n" << m.console();
}

// One way for process 1 to die: the scenario it plays, the command that strikes it, if there is
// one, and the text by which the trace tells this death from the others.
struct death_case {
    const char* name;
    const char* scenario;
    const char* control;  // "" when the scenario dies by itself
    const char* trace;
};

TEST(Reincarnation, FollowsEveryKindOfDeathOfProcessOne) {
    death_case cases[] = {
        {"crash by control", "hold", "crash 1", "signal 11: process 1 dies"},
        {"kill by control", "hold", "kill 1", "killed: process 1 dies"},
        {"sys_kill(1) by a child", "selfkill", "", "killed: process 1 dies"},
        {"sys_exit", "exit", "", "sys_exit() = ? (process 1 dies)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test_root root;
        boot_scenario(root, c.scenario);
        machine m(root);
        // The scenario line shows that generation 1 is up, so a control command sent now strikes a
        // process 1 that is already playing its part.
        ASSERT_TRUE(m.wait_for_console("emu_init: scenario")) << m.console();
        if (*c.control != 0) ASSERT_TRUE(m.control(c.control));
        EXPECT_TRUE(m.wait_for_console("emu_init: generation 2\n")) << m.console() << m.trace();
        EXPECT_TRUE(m.wait_for_trace(c.trace)) << m.trace();
        // In a booted machine the death of process 1 leads to the next generation and does not end
        // tyxemu.
        EXPECT_TRUE(m.running());
    }
}

TEST(LinuxPersonality, RunsAJobUntouchedInTheRoot) {
    test_root root;
    boot_scenario(root, "linuxjob");
    machine m(root);
    // 768 is 3 * 256: a wait status holds the exit status in its second byte, so the job ended
    // with status 3.
    ASSERT_TRUE(m.wait_for_console("emu_init: job status 768\n")) << m.console();
    EXPECT_NE(m.console().find("linux job ran in /\n"), std::string::npos)
        << "a Linux program starts at the top of the root\n" << m.console();
    EXPECT_NE(m.console().find("emu_init: reaped 2\n"), std::string::npos);
    // Until its exec, pid 2 is still a fork of the native fixture and its calls are traced. From
    // the exec marked "linux" on, its lines may only be events, whose call is empty. The flag is
    // checked at the end as well, as otherwise a trace without that exec would pass.
    bool after_exec = false;
    for (const auto& text : m.trace_lines()) {
        auto line = tyxemu_test::parse_trace_line(text);
        ASSERT_TRUE(line) << text;
        if (line->pid != 2) continue;
        if (line->call == "sys_exec" && line->bytes == "/bin/sh" && line->note == "linux")
            after_exec = true;
        else if (after_exec)
            EXPECT_EQ(line->call, "") << "no call of a Linux program is traced: " << text;
    }
    EXPECT_TRUE(after_exec) << m.trace();
}

// Whether the console ends in the shell's prompt ("$ ", or "# " for
// root): the shell is reading, so what is typed now is echoed after it.
bool at_prompt(const machine& m) {
    // One copy serves all the tests below, because the console may grow between two calls.
    std::string console = m.console();
    return console.size() >= 2 && console[console.size() - 1] == ' ' &&
           (console[console.size() - 2] == '$' || console[console.size() - 2] == '#');
}

TEST(Console, CarriesAnInteractiveShellWithJobControl) {
    test_root root;
    boot_scenario(root, "shell");
    machine m(root);
    ASSERT_TRUE(m.wait_for_console("emu_init: scenario shell\n"));
    // Typed before the shell reads, a line is echoed before its prompt.
    ASSERT_TRUE(tyxemu_test::wait_for([&] { return at_prompt(m); })) << m.console();
    // The shell has to work out the 42: the echo of the typed line holds only "6*7", so it cannot
    // be taken for the answer.
    ASSERT_TRUE(m.type("echo $((6*7))\n"));
    EXPECT_TRUE(m.wait_for_console("\n42\n")) << m.console();
    ASSERT_TRUE(tyxemu_test::wait_for([&] { return at_prompt(m); })) << m.console();
    ASSERT_TRUE(m.type("sleep 30\n"));
    ASSERT_TRUE(m.wait_for_console("sleep 30\n"));
    // Ctrl-Z stops the job in a group-stop that its shell sees.
    EXPECT_TRUE(tyxemu_test::wait_for([&] {
        // Ctrl-Z must not come before the shell's child has become sleep, so the exec is awaited
        // in the trace. Either path will do, as it depends on the shell's search path which one is
        // found first.
        std::string trace = m.trace();
        return trace.find("exec \"/usr/bin/sleep\"") != std::string::npos ||
               trace.find("exec \"/bin/sleep\"") != std::string::npos;
    })) << m.trace();
    ASSERT_TRUE(m.type("\x1a"));
    EXPECT_TRUE(m.wait_for_console("Stopped")) << m.console();
    // With a stopped job left, the first exit only brings a warning; the second one ends the
    // shell, which process 1 then reaps as its child 2.
    ASSERT_TRUE(m.type("exit\n"));
    ASSERT_TRUE(m.type("exit\n"));
    EXPECT_TRUE(m.wait_for_console("emu_init: reaped 2\n")) << m.console();
}

TEST(Console, MknodOneOneMakesAConsoleNodeAndNoDevice) {
    test_root root;
    boot_scenario(root, "noconsole");
    machine m(root);
    ASSERT_TRUE(m.wait_for_console("emu_init: scenario noconsole\n")) << m.console();
    struct stat info{};
    // lstat looks at the node itself from the host's side, so a link to some device would not pass
    // for a plain file.
    ASSERT_EQ(lstat(root.host_path("/console").c_str(), &info), 0);
    EXPECT_TRUE(S_ISREG(info.st_mode)) << "never a host device node";
    EXPECT_EQ(info.st_size, 0);
    EXPECT_TRUE(m.wait_for_trace("sys_mknod(\"console\", 1, 1) = 0", 0ms)) << m.trace();
}

// One rule, of the form program:call=effect, with "@n" for the nth use. The console is compared
// only as far as console_start reaches, so an empty one accepts any output and leaves the trace to
// decide.
struct fault_case {
    const char* rule;
    const char* console_start;
    const char* trace;
};

TEST(Faults, FailACallAtItsNthUseOrShortenAWrite) {
    // echo_args writes its first line in pieces. If the second write, the "1", fails, two blanks
    // are left side by side. If the first is cut to 4 bytes, "echo" is followed directly by the
    // "1". The last rule names another program and changes nothing.
    fault_case cases[] = {
        {"echo_args:write=-1@2", "echo_args:  argument(s)\n", "sys_write(1, \"1\", 1) = -1 (fault echo_args:write=-1@2)"},
        {"echo_args:write=-5", "", "sys_write(1, \"echo_args: \", 11) = -5 (fault echo_args:write=-5)"},
        {"echo_args:write=short:4@1", "echo1 argument(s)\n", "sys_write(1, \"echo\", 4) = 4 (fault echo_args:write=short:4@1)"},
        {"other:write=-1", "echo_args: 1 argument(s)\n", "sys_write(1, \"1\", 1) = 1"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.rule);
        test_root root;
        root.add_program("/bin/echo_args", "echo_args");
        machine_options opts = tool_run({"/bin/echo_args"});
        opts.faults = {c.rule};
        machine m(root, opts);
        ASSERT_TRUE(m.wait_exit());
        EXPECT_EQ(m.console().substr(0, std::string(c.console_start).size()), c.console_start) << m.console();
        EXPECT_TRUE(m.wait_for_trace(c.trace, 0ms)) << m.trace();
    }
}

TEST(Faults, AFailedForkLeavesTheNextPidsInOrder) {
    test_root root;
    root.add_program("/bin/emu_pids", "emu_pids");
    machine_options opts = tool_run({"/bin/emu_pids"});
    // The second fork fails and the third gets pid 3, not 4: a fork that fails uses up no pid.
    opts.faults = {"emu_pids:fork=-1@2"};
    machine m(root, opts);
    ASSERT_TRUE(m.wait_exit());
    EXPECT_NE(m.console().find("forked 2\nemu_pids: forked -1\nemu_pids: forked 3\n"), std::string::npos)
        << m.console();
}

TEST(Faults, EachRuleCountsItsOwnUsesOfTheCall) {
    test_root root;
    root.add_program("/bin/emu_pids", "emu_pids");
    machine_options opts = tool_run({"/bin/emu_pids"});
    // The first fork is struck by the first rule, the second by the second. If the second rule
    // counted only the forks that the first let through, it would strike the third fork instead,
    // and pid 2 would come too early.
    opts.faults = {"emu_pids:fork=-1@1", "emu_pids:fork=-1@2"};
    machine m(root, opts);
    ASSERT_TRUE(m.wait_exit());
    EXPECT_NE(m.console().find("forked -1\nemu_pids: forked -1\nemu_pids: forked 2\n"), std::string::npos)
        << m.console();
}

// ---- crash points ----

constexpr int CRASHED_STATUS = 128 + SIGSEGV;

// The trace's lines of one process, and how many of them are a death.
std::vector<tyxemu_test::trace_line> lines_of_pid(const machine& m, int pid) {
    // The order of the trace is kept, so neighbours in the result follow each other in the life of
    // this process, even where lines of other processes stood between them.
    std::vector<tyxemu_test::trace_line> out;
    for (const auto& line : m.parsed_trace())
        if (line.pid == pid) out.push_back(line);
    return out;
}

bool is_death(const tyxemu_test::trace_line& line) {
    // A tool that crashes is reported as killed by signal 11, process 1 of a booted machine with
    // "process 1 dies". Both are looked for in the event.
    return line.event == "killed by signal 11" || line.event.find("process 1 dies") != std::string::npos;
}

// One rule and what it must lead to. A null call means that the rule strikes nothing: the tool
// then runs to its end with status 0.
struct crash_case {
    const char* rule;
    const char* console;  // the whole console of the tool
    const char* call;     // the struck call's line, from its name on
    int status;
};

// A tool's crash: its calls up to the struck one took effect (crash-after)
// or stopped short of it (crash), and tyxemu ends as the tool did, killed
// by SIGSEGV. Untraced, the struck call is kept off the fast path.
TEST(CrashPoints, AToolDiesAtItsNthCallBeforeOrAfterTheCall) {
    const crash_case cases[] = {
        {"echo_args:write=crash@2", "echo_args: ", "sys_write(1, \"1\", 1) = ? (fault echo_args:write=crash@2)",
         CRASHED_STATUS},
        {"echo_args:write=crash-after@2", "echo_args: 1", "sys_write(1, \"1\", 1) = 1 (fault echo_args:write=crash-after@2)",
         CRASHED_STATUS},
        {"echo_args:write=crash", "", "sys_write(1, \"echo_args: \", 11) = ? (fault echo_args:write=crash)",
         CRASHED_STATUS},
        {"echo_args:write=crash-after", "echo_args: ",
         "sys_write(1, \"echo_args: \", 11) = 11 (fault echo_args:write=crash-after)", CRASHED_STATUS},
        {"echo_args:mount=crash", "echo_args: 1 argument(s)\n  /bin/echo_args\n", nullptr, 0},
        {"other:write=crash", "echo_args: 1 argument(s)\n  /bin/echo_args\n", nullptr, 0},
    };
    for (const auto& c : cases) {
        for (bool traced : {true, false}) {
            SCOPED_TRACE(std::string(c.rule) + (traced ? ", traced" : ", untraced"));
            test_root root;
            root.add_program("/bin/echo_args", "echo_args");
            machine_options opts = tool_run({"/bin/echo_args"});
            opts.faults = {c.rule};
            opts.trace = traced;
            machine m(root, opts);
            auto status = m.wait_exit();
            ASSERT_TRUE(status) << m.output();
            EXPECT_EQ(*status, c.status) << m.output();
            EXPECT_EQ(m.console(), c.console);
            // Without a trace only the status and the console can tell, and both have been checked
            // by now.
            if (!traced) continue;
            auto lines = lines_of_pid(m, 1);
            long struck = std::count_if(lines.begin(), lines.end(),
                                        [](const auto& l) { return l.note.find("fault ") != std::string::npos; });
            long deaths = std::count_if(lines.begin(), lines.end(), is_death);
            if (c.call == nullptr) {
                EXPECT_EQ(struck, 0) << m.trace();
                EXPECT_EQ(deaths, 0) << m.trace();
                continue;
            }
            EXPECT_EQ(struck, 1) << m.trace();
            EXPECT_EQ(deaths, 1) << "one death, one line\n" << m.trace();
            ASSERT_GE(lines.size(), 2u);
            // The struck call must be the last but one of the tool's lines, just before its death.
            // Cutting at "sys_" removes the tick, the pid and the program, since the tick differs
            // from run to run.
            EXPECT_EQ(lines[lines.size() - 2].text.substr(lines[lines.size() - 2].text.find("sys_")), c.call)
                << m.trace();
            EXPECT_EQ(lines.back().event, "killed by signal 11") << "the death follows the call\n" << m.trace();
        }
    }
}

// The use of sys_write, counted as a rule counts, by which the boot
// fixture's "rewrite" replaces /proc/tyxinit with "new": read from a run
// without faults.
int replacing_write_number() {
    // The number is measured, as the fixture's writes to the console count as well and a fixed
    // number would be wrong as soon as its output changed. gtest allows ASSERT only in functions
    // that return void, so failures here are recorded and the caller stops on a result of 0.
    test_root root;
    boot_scenario(root, "rewrite");
    machine m(root);
    EXPECT_TRUE(m.wait_for_console("emu_init: rewritten\n")) << m.console();
    // A write of the fast path reaches the trace a little after the console.
    EXPECT_TRUE(m.wait_for_trace("\"new\\n\", 4) = 4")) << m.trace();
    int count = 0;
    for (const auto& line : m.parsed_trace()) {
        if (line.program != "tyxinit" || line.call != "sys_write") continue;
        count++;
        if (line.bytes == "new\n") return count;
    }
    ADD_FAILURE() << "no write of new\n" << m.trace();
    return 0;
}

// A crash after a write to /proc/tyxinit leaves the new content for the
// next incarnation; a crash before it leaves the old.
TEST(CrashPoints, AStateFileWriteThatCrashesAfterItIsKeptAndOneThatCrashesBeforeItIsNot) {
    const int n = replacing_write_number();
    ASSERT_GT(n, 0);
    // In the struck line a crash before the write shows "?" for its result, as the call did not
    // finish; a crash after it shows 4, the length of "new" and its newline.
    struct { std::string rule; const char* kept; const char* result; } cases[] = {
        {"tyxinit:write=crash@" + std::to_string(n), "old", "= ?"},
        {"tyxinit:write=crash-after@" + std::to_string(n), "new", "= 4"},
    };
    for (const auto& c : cases) {
        for (bool traced : {true, false}) {
            SCOPED_TRACE(c.rule + (traced ? ", traced" : ", untraced"));
            test_root root;
            boot_scenario(root, "rewrite");
            machine_options opts;
            opts.faults = {c.rule};
            opts.trace = traced;
            machine m(root, opts);
            // This line comes from generation 2 and reports what it found in the state file, so it
            // can be there only once process 1 has died and come back.
            ASSERT_TRUE(m.wait_for_console("emu_init: kept state: ")) << m.console() << m.output();
            std::string console = m.console();
            EXPECT_NE(console.find(std::string("emu_init: kept state: ") + c.kept + "\n"), std::string::npos) << console;
            EXPECT_EQ(console.find("emu_init: rewritten"), std::string::npos) << "process 1 died in the write";
            EXPECT_NE(console.find("emu_init: generation 2\n"), std::string::npos) << console;
            if (traced) {
                auto lines = lines_of_pid(m, 1);
                auto struck = std::find_if(lines.begin(), lines.end(), [&](const auto& l) {
                    return l.note == "fault " + c.rule;
                });
                ASSERT_NE(struck, lines.end()) << m.trace();
                EXPECT_NE(struck->text.find(std::string("\"new\\n\", 4) ") + c.result + " (fault "), std::string::npos)
                    << struck->text;
                // The struck call, the death and the reincarnation make three lines; without them
                // struck[1] and struck[2] would lie past the end.
                ASSERT_GE(lines.end() - struck, 3) << m.trace();
                EXPECT_EQ(struck[1].event, "signal 11: process 1 dies") << m.trace();
                EXPECT_EQ(struck[2].event, "reincarnated as generation 2") << m.trace();
                // One death in all: the rule does not strike generation 2 again.
                EXPECT_EQ(std::count_if(lines.begin(), lines.end(), is_death), 1) << m.trace();
            }
            EXPECT_TRUE(m.stop());
        }
    }
}

TEST(Trace, ShowsTicksPidProgramCallArgumentsAndResult) {
    test_root root;
    root.add_program("/bin/echo_args", "echo_args");
    // The argument holds a real tab. The trace must show it as a backslash and a "t" but still
    // count it as one byte, hence the length 3.
    machine m(root, tool_run({"/bin/echo_args", "a\tb"}));
    ASSERT_TRUE(m.wait_exit());
    auto lines = m.trace_lines();
    std::regex call(R"(^\d+ 1 echo_args sys_write\(1, "echo_args: ", 11\) = 11$)");
    std::regex quoted(R"(^\d+ 1 echo_args sys_write\(1, "a\\tb", 3\) = 3$)");
    std::regex exit(R"(^\d+ 1 echo_args sys_exit\(\) = \?$)");
    std::regex gone(R"(^\d+ 1 echo_args -- exited with status 0$)");
    for (const auto* pattern : {&call, &quoted, &exit, &gone})
        EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [&](const std::string& l) { return std::regex_match(l, *pattern); }))
            << m.trace();
}

TEST(Calls, FailWithoutHarmWhenTheyMeanNothingHere) {
    test_root root;
    root.add_program("/bin/emu_edges", "emu_edges");
    machine m(root, tool_run({"/bin/emu_edges"}));
    ASSERT_TRUE(m.wait_exit());
    // A text that ends in "-" asks only for some error, one with "-1" for that very result.
    // "alive" shows that the program came through the failed calls.
    for (const char* expected :
         {"open bad path -", "write bad buffer -", "mkdir bad path -", "placeholder -1", "unlisted number -1",
          "negative read count -1", "mknod 1 3 -1", "ioctl TCGETS -1", "exec missing -", "wait bad options -1",
          "alive"})
        EXPECT_NE(m.console().find(std::string("emu_edges: ") + expected), std::string::npos) << expected << "\n" << m.console();
    EXPECT_FALSE(root.exists("/mem"));
    EXPECT_TRUE(m.wait_for_trace("sys_native_3() = -1 (no such call)", 0ms));
    EXPECT_TRUE(m.wait_for_trace("sys_unknown_45() = -1 (no such call)", 0ms));
}

TEST(Control, FreezesAndThawsOneProcessWhileTheOthersRun) {
    test_root root;
    boot_scenario(root, "ticker");
    machine m(root);
    ASSERT_TRUE(m.wait_for_console_count("emu_init: child tick\n", 2));
    ASSERT_TRUE(m.control("freeze 2"));
    // Counting starts only once the trace shows the freeze; before that the child could still tick
    // between the count and the freeze.
    ASSERT_TRUE(m.wait_for_trace("2 tyxinit -- frozen"));
    auto count = [&](const std::string& text) {
        std::string all = m.console();
        int n = 0;
        for (auto at = all.find(text); at != std::string::npos; at = all.find(text, at + 1)) n++;
        return n;
    };
    // At most one line was on its way when the freeze came.
    int child_at_freeze = count("child tick");
    int parent_at_freeze = count("parent tick");
    // The parent's ticks serve as the clock: five more of them show that time passed and that the
    // others still ran, however slow the host is.
    ASSERT_TRUE(m.wait_for_console_count("emu_init: parent tick\n", parent_at_freeze + 5));
    EXPECT_LE(count("child tick"), child_at_freeze + 1) << "a frozen process makes no calls";
    int child_frozen = count("child tick");
    ASSERT_TRUE(m.control("thaw 2"));
    // Two more lines are asked for, because a single one could be the late line from before the
    // freeze and would not prove the thaw.
    EXPECT_TRUE(m.wait_for_console_count("emu_init: child tick\n", child_frozen + 2));
}

// An empty until means that no text is waited for. In the "until" row the 60 seconds are only a
// backstop, longer than the 20 that the test waits.
struct stop_case {
    const char* name;
    const char* until;
    double timeout;
    int status;
};

TEST(Stopping, UntilTextEndsWithZeroAndTimeoutWithItsOwnStatus) {
    stop_case cases[] = {
        {"until", "scenario hold", 60, 0},
        {"timeout", "", 0.5, 124},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test_root root;
        boot_scenario(root, "hold");
        machine_options opts;
        opts.until = c.until;
        opts.timeout_seconds = c.timeout;
        machine m(root, opts);
        auto status = m.wait_exit(20s);
        ASSERT_TRUE(status);
        EXPECT_EQ(*status, c.status);
    }
}

// No process of a machine outlives it, however it ends. Every process of
// the machine holds the FIFO /hold open for writing, so its reader sees
// the end of the FIFO only once every one of them is gone.
struct ending_case {
    const char* name;
    const char* scenario;
    bool tool_run;
    int signal;  // to tyxemu; 0: it ends by itself or by "stop"
    bool stop;
};

TEST(NoStrayProcesses, AfterAnyEndOfTheMachine) {
    ending_case cases[] = {
        {"SIGKILL to tyxemu", "spread", false, SIGKILL, false},
        {"SIGTERM to tyxemu", "spread", false, SIGTERM, false},
        {"stop by control", "spread", false, 0, true},
        {"crash of process 1 in a tool run", "spreadcrash", true, 0, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test_root root;
        boot_scenario(root, c.scenario);
        root.add_fifo("/hold");
        // The reader opens first and without blocking: a blocking open would wait for a writer
        // that does not exist yet, and with a reader in place the writers need not wait either.
        // O_CLOEXEC keeps this end out of the programs the test starts.
        int reader = open(root.host_path("/hold").c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        ASSERT_GE(reader, 0);
        machine_options opts;
        if (c.tool_run) {
            root.add_program("/bin/emu_init", "emu_init");  // not /sbin/tyxinit: no reincarnation
            opts.program = {"/bin/emu_init", c.scenario};
        }
        machine m(root, opts);
        // Both waits must come before the end is brought about: a FIFO that nobody has opened yet
        // also reads as ended, and the check would pass with nothing to find.
        ASSERT_TRUE(m.wait_for_console("emu_init: spread\n")) << m.console() << m.output();
        ASSERT_TRUE(m.wait_for_trace("(linux)"));
        if (c.signal != 0) ASSERT_TRUE(m.signal_tyxemu(c.signal));
        if (c.stop) ASSERT_TRUE(m.control("stop"));
        auto status = m.wait_exit();
        ASSERT_TRUE(status);
        if (c.tool_run) EXPECT_EQ(*status, 128 + SIGSEGV);
        if (c.stop) EXPECT_EQ(*status, 0);
        // The FIFO reads as ended (0) only when no writer is left; while one
        // is, a non-blocking read gives EAGAIN.
        bool ended = false;
        // The processes may need a moment to disappear after tyxemu itself has ended, so the FIFO
        // is asked again and again for up to 10 seconds.
        auto give_up = std::chrono::steady_clock::now() + 10s;
        while (!ended && std::chrono::steady_clock::now() < give_up) {
            char byte;
            ssize_t got = read(reader, &byte, 1);
            if (got == 0) ended = true;
            else std::this_thread::sleep_for(5ms);
        }
        close(reader);
        EXPECT_TRUE(ended) << "a process of the machine is still alive";
    }
}

// tyxemu on a terminal, as boot.sh runs it: keys go to the console, a
// lone Ctrl-] too, and the terminal is told once how to leave; two in a
// row leave, with status 0.
TEST(Console, ALoneLeaveKeyGoesToTheConsoleAndTheTerminalIsToldOnceHowToLeave) {
    // Ctrl with a key keeps the low five bits of its code: "]" is 0x5d, which leaves 0x1d.
    constexpr char LEAVE = 0x1d;
    const std::string told = "tyxemu: one Ctrl-] goes to the console; press Ctrl-] twice in a row to leave";
    test_root root;
    root.add_symlink("/bin/sh", "/usr/bin/sh");
    int terminal = -1;
    pid_t child = forkpty(&terminal, nullptr, nullptr, nullptr);
    ASSERT_GE(child, 0);
    if (child == 0) {
        std::string tyxemu = tyxemu_test::tyxemu_path();
        // head takes the first three bytes and od prints them in hex, so control characters can be
        // seen. The cat after them keeps the program running, so that only the leave keys end it;
        // the time-out of 60 seconds is a backstop.
        execl(tyxemu.c_str(), tyxemu.c_str(), "--root", root.path().c_str(), "--timeout", "60", "--", "/bin/sh", "-c",
              "head -c 3 | od -An -tx1; exec cat", static_cast<char*>(nullptr));
        _exit(127);
    }
    std::string seen;
    // Reads whatever the terminal has ready and adds it to seen, which is kept from call to call,
    // so text that came during an earlier wait is still found. A read that fails, as when the
    // other side has closed, ends only this round.
    auto wait_to_see = [&](const std::string& text) {
        return tyxemu_test::wait_for([&] {
            pollfd ready{terminal, POLLIN, 0};
            char buffer[4096];
            while (poll(&ready, 1, 0) > 0) {
                ssize_t got = read(terminal, buffer, sizeof buffer);
                if (got <= 0) break;
                seen.append(buffer, static_cast<std::size_t>(got));
            }
            return seen.find(text) != std::string::npos;
        });
    };
    // The greeting says "twice to leave", the later notice "twice in a row to leave", so the
    // greeting does not count as the notice that must come once.
    ASSERT_TRUE(wait_to_see("press Ctrl-] twice to leave")) << seen;
    // The "x" and the "y" keep the two leave keys from standing in a row. The first three bytes
    // are 1d, 78 for "x", and 1d again.
    std::string keys = {LEAVE, 'x', LEAVE, 'y', '\n'};
    ASSERT_EQ(write(terminal, keys.data(), keys.size()), static_cast<ssize_t>(keys.size()));
    EXPECT_TRUE(wait_to_see(" 1d 78 1d")) << "both lone Ctrl-] reach the program\n" << seen;
    std::size_t first = seen.find(told);
    EXPECT_NE(first, std::string::npos) << seen;
    EXPECT_EQ(seen.find(told, first + 1), std::string::npos) << "told once\n" << seen;
    std::string leave = {LEAVE, LEAVE};
    ASSERT_EQ(write(terminal, leave.data(), leave.size()), 2);
    int status = 0;
    // Asked without blocking, so that a tyxemu that does not leave makes the test fail and not
    // hang.
    ASSERT_TRUE(tyxemu_test::wait_for([&] { return waitpid(child, &status, WNOHANG) == child; })) << seen;
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    close(terminal);
}

struct refusal_case {
    const char* name;
    const char* wrapper;  // runs tyxemu under a filter that forbids something
    int status;
    const char* line;
};

TEST(StartUp, SaysInOneLineWhatTheHostForbids) {
    // Root makes the namespaces itself; an ordinary user needs a user
    // namespace first, and that is what the filter refuses then.
    const char* no_namespaces = geteuid() == 0 ? "tyxemu: cannot make the machine's PID and mount namespaces"
                                               : "tyxemu: no user namespace can be made here";
    refusal_case cases[] = {
        {"ptrace", DENY_PTRACE_PATH, 3, "tyxemu: ptrace is not permitted here"},
        {"namespaces", DENY_NAMESPACES_PATH, 5, no_namespaces},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test_root root;
        root.add_program("/bin/echo_args", "echo_args");
        // The file lies beside the root, not in it, so it does not become part of what the machine
        // sees.
        std::string errors = root.path() + ".errors";
        pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            int out = open(errors.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            // Both outputs go to one file, so a second line on either of them breaks the check for
            // a single line.
            dup2(out, 1);
            dup2(out, 2);
            // The wrapper sets its filter, which stays in force across exec, and then becomes
            // tyxemu, so the status read below is tyxemu's own. If the wrapper fails to set the
            // filter it ends with 2, which neither row expects.
            execl(c.wrapper, c.wrapper, tyxemu_test::tyxemu_path().c_str(), "--root", root.path().c_str(), "--",
                  "/bin/echo_args", static_cast<char*>(nullptr));
            _exit(127);
        }
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), c.status);
        std::ifstream in(errors);
        std::string first, second;
        std::getline(in, first);
        // Only the beginning is compared, so the line may go on with details of the failure.
        EXPECT_EQ(first.rfind(c.line, 0), 0u) << first;
        EXPECT_FALSE(std::getline(in, second)) << "one line: " << second;
        unlink(errors.c_str());
    }
}

}  // namespace
