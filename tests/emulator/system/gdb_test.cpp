// --gdb: Debian's gdb, in batch mode, against the real tyxinit and
// tyxinitd under tyxemu; and a raw client for what gdb never sends.
// Every gdb run is bounded by timeout(1); every wait has a deadline.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <optional>
#include <cstdlib>
#include <regex>
#include <string>
#include <vector>

#include "host/unique_fd.h"
#include "shell_output.h"
#include "tyxemu_runner.h"

namespace {

using tyxemu_test::machine;
using tyxemu_test::machine_options;
using tyxemu_test::test_root;

constexpr int GDB_SECONDS = 60;
constexpr int SLOW_TICK_US = 20000;  // the supervisor's deadlines stay far off while gdb works

bool gdb_installed() { return test_support::run_shell("command -v gdb >/dev/null 2>&1").status == 0; }

#define SKIP_WITHOUT_GDB()                                                  \
    do {                                                                    \
        if (!gdb_installed()) {                                             \
            GTEST_SKIP() << "gdb is not installed here (apt-get install gdb)"; \
        }                                                                   \
    } while (false)

void fill_boot_root(test_root& root) {
    root.add_program("/sbin/tyxinit", "tyxinit");
    root.add_program("/bin/tyxinitd", "tyxinitd");
    root.add_program("/bin/sup_job", "sup_job");
    root.add_file("/etc/tyxinit/idle.job", "Label=idle\nProgram=/bin/sup_job\nArgs=sup_job idle 100000\nRunAtLoad=yes\n");
}

// The port tyxemu bound, from its line on standard error; 0 when none came.
int gdb_port(machine& m) {
    std::smatch found;
    std::string output;
    bool said = tyxemu_test::wait_for([&] {
        output = m.output();
        return std::regex_search(output, found, std::regex(R"(tyxemu: gdb listens on 127\.0\.0\.1:(\d+)\n)"));
    });
    return said ? std::stoi(found[1]) : 0;
}

bool wait_for_output(machine& m, const std::string& pattern) {
    return tyxemu_test::wait_for([&] { return std::regex_search(m.output(), std::regex(pattern)); });
}

// gdb -batch with these commands, against the program's symbols in build/bin.
std::string run_gdb(int port, const std::string& program, const std::vector<std::string>& commands) {
    std::string line = "timeout -k 5 " + std::to_string(GDB_SECONDS) + " gdb -batch -nx -ex 'set pagination off'" +
                       " -ex 'target remote 127.0.0.1:" + std::to_string(port) + "'";
    for (const auto& command : commands) line += " -ex '" + command + "'";
    line += " " + tyxemu_test::bin_dir() + "/" + program + " 2>&1";
    return test_support::run_shell(line).text;
}

int count_matches(const std::string& text, const std::string& pattern) {
    std::regex shape(pattern);
    return static_cast<int>(std::distance(std::sregex_iterator(text.begin(), text.end(), shape), std::sregex_iterator()));
}

std::vector<std::string> rip_values(const std::string& text) {
    std::vector<std::string> values;
    std::regex shape(R"(\nrip +(0x[0-9a-f]+))");
    for (auto it = std::sregex_iterator(text.begin(), text.end(), shape); it != std::sregex_iterator(); ++it)
        values.push_back((*it)[1]);
    return values;
}

machine_options gdb_options(const std::string& gdb_value, int tick_us = SLOW_TICK_US, bool trace = true) {
    machine_options opts;
    opts.tick_us = tick_us;
    opts.trace = trace;
    opts.extra_args = {"--gdb", gdb_value};
    return opts;
}

const std::string BREAKPOINT_HIT = R"(Breakpoint 1(\.\d+)?, (0x[0-9a-f]+ in )?main_loop_pass \(\))";

TEST(Gdb, ProcessOneWaitsAtItsFirstInstructionAndStopsInItsMainLoop) {
    SKIP_WITHOUT_GDB();
    test_root root;
    fill_boot_root(root);
    machine m(root, gdb_options("0"));
    int port = gdb_port(m);
    ASSERT_NE(port, 0) << m.output();
    ASSERT_TRUE(wait_for_output(m, R"(process 1 \(tyxinit\) waits for gdb on 127\.0\.0\.1:)")) << m.output();
    EXPECT_EQ(m.console(), "") << "held before its first instruction";
    // The supervisor is forked while a breakpoint sits in the stub its
    // child execs through: the child must not inherit it.
    std::string out = run_gdb(port, "tyxinit",
                              {"info registers rip", "break main_loop_pass", "break sys_exec", "continue", "bt",
                               "print process1.generation", "info registers rip", "stepi", "info registers rip",
                               "continue", "detach"});
    EXPECT_NE(out.find("in program_entry ()"), std::string::npos) << out;
    EXPECT_EQ(count_matches(out, BREAKPOINT_HIT), 2) << out;
    EXPECT_TRUE(std::regex_search(out, std::regex(R"(#1 .*main_loop \(\))"))) << out;
    EXPECT_TRUE(std::regex_search(out, std::regex(R"(#\d+ .*boot_sequence \()"))) << out;
    EXPECT_NE(out.find("$1 = 1\n"), std::string::npos) << out;
    auto rips = rip_values(out);
    ASSERT_EQ(rips.size(), 3u) << out;
    EXPECT_NE(rips[1], rips[0]);
    EXPECT_NE(rips[2], rips[1]) << "stepi moved on";
    EXPECT_NE(out.find("[Inferior 1 (Remote target) detached]"), std::string::npos) << out;
    // Let go, process 1 boots on.
    EXPECT_TRUE(m.wait_for_console("tyxinit: ready (pid 1)\n")) << m.console();
    EXPECT_TRUE(m.wait_for_console("tyxinitd: ready\n")) << m.console();
    EXPECT_EQ(m.console().find("supervisor died"), std::string::npos) << m.console();
    EXPECT_NE(m.output().find("tyxemu: gdb: disconnected; the process runs on\n"), std::string::npos);
}

// The supervisor is held while process 1 runs on; a breakpoint in a stub
// (a fast call's, patched to jump to the routine), the code the routine
// returns to (finish), and the stub's bytes, which come back as they were.
// With the trace on no call is fast, and every call of it is in the trace.
TEST(Gdb, TheSupervisorIsHeldWhileTheMachineRunsOnAndItsStubsStayWhole) {
    SKIP_WITHOUT_GDB();
    for (bool trace : {false, true}) {
        SCOPED_TRACE(trace ? "with the trace" : "with the fast path");
        test_root root;
    fill_boot_root(root);
        machine m(root, gdb_options("0:/bin/tyxinitd", SLOW_TICK_US, trace));
        int port = gdb_port(m);
        ASSERT_NE(port, 0) << m.output();
        ASSERT_TRUE(wait_for_output(m, R"(process \d+ \(tyxinitd\) waits for gdb)")) << m.output();
        EXPECT_TRUE(m.wait_for_console("tyxinit: ready (pid 1)\n")) << "process 1 runs on: " << m.console();
        std::string out = run_gdb(port, "tyxinitd",
                                  {"break supervisor_main", "continue", "bt", "print wedge_warned", "x/11xb sys_poll",
                                   "break sys_poll", "continue", "bt 2", "finish", "continue", "stepi", "stepi",
                                   "info registers rip", "delete", "x/11xb sys_poll", "detach"});
        EXPECT_TRUE(std::regex_search(out, std::regex(R"(Breakpoint 1, (0x[0-9a-f]+ in )?supervisor_main \(\))")))
            << out;
        EXPECT_TRUE(std::regex_search(out, std::regex(R"(#1 .*main \()"))) << out;
        EXPECT_NE(out.find("$1 = 0\n"), std::string::npos) << out;
        EXPECT_TRUE(std::regex_search(out, std::regex(R"(Breakpoint 2, 0x[0-9a-f]+ in sys_poll \(\))"))) << out;
        // finish: stopped where the routine returned to, in the caller.
        EXPECT_TRUE(std::regex_search(out, std::regex(R"(\n0x[0-9a-f]+ in read_job_file \()"))) << out;
        std::regex dump(R"(<sys_poll\+?\d*>:((\s+0x[0-9a-f]{2})+))");
        std::vector<std::string> dumps;
        for (auto it = std::sregex_iterator(out.begin(), out.end(), dump); it != std::sregex_iterator(); ++it)
            dumps.push_back((*it)[1]);
        ASSERT_EQ(dumps.size(), 4u) << out;  // two lines of each dump (8 and 3 bytes)
        EXPECT_EQ(dumps[0] + dumps[1], dumps[2] + dumps[3]) << "the stub as the fast path left it";
        // Two steps from the stub's start: past the jump, through the
        // routine, back in the caller, with no trap left to follow.
        auto rips = rip_values(out);
        ASSERT_EQ(rips.size(), 1u) << out;
        EXPECT_TRUE(std::regex_search(out, std::regex(rips[0] + R"( <[^>]*>\n)"))) << out;
        EXPECT_EQ(count_matches(out, R"(Breakpoint 2, 0x[0-9a-f]+ in sys_poll)"), 2) << out;
        EXPECT_EQ(out.find("SIGTRAP"), std::string::npos) << out;
        EXPECT_NE(out.find("detached]"), std::string::npos) << out;
        EXPECT_TRUE(m.wait_for_console("tyxinitd: ready\n")) << m.console();
        EXPECT_TRUE(m.wait_for_console("sup-job: idle start")) << m.console();
        EXPECT_EQ(m.console().find("supervisor died"), std::string::npos) << m.console();
        if (!trace) continue;
        int polls = 0;
        for (const auto& line : m.parsed_trace()) {
            EXPECT_EQ(line.note.find("no such call"), std::string::npos) << line.text;
            if (line.program == "tyxinitd" && line.call == "sys_poll") {
                polls++;
                EXPECT_TRUE(line.result.has_value()) << line.text;
            }
        }
        EXPECT_GE(polls, 1) << m.trace();
    }
}

TEST(Gdb, ACrashOfProcessOneReachesGdbAndItsNextIncarnationStopsAtTheBreakpoint) {
    SKIP_WITHOUT_GDB();
    test_root root;
    fill_boot_root(root);
    machine m(root, gdb_options("0"));
    int port = gdb_port(m);
    ASSERT_NE(port, 0) << m.output();
    std::string out = run_gdb(port, "tyxinit",
                              {"break main_loop_pass", "continue", "print process1.generation",
                               "shell echo crash 1 > " + m.control_path(), "continue", "continue",
                               "print process1.generation", "detach"});
    EXPECT_NE(out.find("$1 = 1\n"), std::string::npos) << out;
    EXPECT_NE(out.find("Program received signal SIGSEGV"), std::string::npos) << out;
    EXPECT_EQ(count_matches(out, BREAKPOINT_HIT), 2) << out;
    EXPECT_NE(out.find("$2 = 2\n"), std::string::npos) << "the new incarnation's state: " << out;
    EXPECT_TRUE(m.wait_for_trace(" 1 tyxinit -- reincarnated as generation 2")) << m.trace();
    EXPECT_TRUE(m.wait_for_console("tyxinitd: ready\n")) << m.console();
}

// ---- a raw client: what gdb never sends ----

class raw_client {
public:
    explicit raw_client(int port) : fd_(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(static_cast<uint16_t>(port));
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (connect(fd_.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) fd_.reset();
    }

    bool ok() const { return fd_.valid(); }
    void hang_up() { fd_.reset(); }
    bool send_bytes(const std::string& bytes) {
        return fd_ && ::send(fd_.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
    }
    bool send_packet(const std::string& payload) { return send_bytes(framed(payload)); }
    static std::string framed(const std::string& payload) {
        unsigned sum = 0;
        for (char c : payload) sum += static_cast<unsigned char>(c);
        char digits[3];
        snprintf(digits, sizeof digits, "%02x", sum & 0xff);
        return "$" + payload + "#" + digits;
    }
    // The next reply's payload; acks before it are kept in acks().
    std::optional<std::string> reply() {
        std::smatch found;
        std::regex packet(R"(\$([^#]*)#[0-9a-f]{2})");
        if (!read_until([&] { return std::regex_search(buffer_, found, packet); })) return std::nullopt;
        std::string payload = found[1];
        acks_ += found.prefix();
        buffer_ = found.suffix();
        return payload;
    }
    // The next single byte (an ack or a nak).
    std::optional<char> byte() {
        if (!read_until([&] { return !buffer_.empty(); })) return std::nullopt;
        char c = buffer_[0];
        buffer_.erase(0, 1);
        return c;
    }
    // Whether the other end closed the connection (in time).
    bool closed() {
        bool eof = false;
        read_until([&] { return eof; }, &eof);
        return eof;
    }
    const std::string& acks() const { return acks_; }

private:
    template <typename Ready>
    bool read_until(Ready ready, bool* eof = nullptr) {
        auto give_up = std::chrono::steady_clock::now() + tyxemu_test::DEFAULT_DEADLINE;
        while (!ready()) {
            int left = static_cast<int>(
                std::chrono::duration_cast<std::chrono::milliseconds>(give_up - std::chrono::steady_clock::now()).count());
            if (!fd_ || left <= 0) return false;
            pollfd in{fd_.get(), POLLIN, 0};
            if (poll(&in, 1, left) <= 0) continue;
            char chunk[4096];
            ssize_t got = recv(fd_.get(), chunk, sizeof chunk, 0);
            if (got <= 0) {
                if (eof) *eof = true;
                return ready();
            }
            buffer_.append(chunk, static_cast<std::size_t>(got));
        }
        return true;
    }

    tyxos::unique_fd fd_;
    std::string buffer_;
    std::string acks_;
};

// Process 1 is held at first: "?" answers at once. Malformed packets get
// a nak or an error and leave the session working; a second client is
// shut out; a hang-up lets process 1 boot on; a new client stops it, and
// Ctrl-C stops it again once it runs.
TEST(Gdb, MalformedPacketsASecondClientAndAHangUpLeaveTheMachineWhole) {
    test_root root;
    fill_boot_root(root);
    machine m(root, gdb_options("0"));
    int port = gdb_port(m);
    ASSERT_NE(port, 0) << m.output();
    {
        raw_client gdb(port);
        ASSERT_TRUE(gdb.ok());
        ASSERT_TRUE(gdb.send_packet("?"));
        EXPECT_EQ(gdb.reply(), "T05thread:1;");
        const struct {
            const char* name;
            std::string bytes;
            std::optional<char> nak;          // the byte that answers it
            std::optional<std::string> reply;  // or the reply after the ack
        } cases[] = {
            {"wrong checksum", "$g#00", '-', std::nullopt},
            {"overlong", "$" + std::string(20000, 'A') + "#00", '-', std::nullopt},
            {"noise, then a bad address", "hello" + raw_client::framed("mzz,4"), std::nullopt, "E01"},
            {"unknown packet", raw_client::framed("qNoSuchThing"), std::nullopt, ""},
            {"memory where none is", raw_client::framed("m0,8"), std::nullopt, "E01"},
            {"a breakpoint nowhere", raw_client::framed("Z0,0,1"), std::nullopt, "E01"},
        };
        for (const auto& c : cases) {
            SCOPED_TRACE(c.name);
            ASSERT_TRUE(gdb.send_bytes(c.bytes));
            if (c.nak) {
                EXPECT_EQ(gdb.byte(), *c.nak);
            }
            if (c.reply) {
                EXPECT_EQ(gdb.reply(), *c.reply);
            }
        }
        // The session still works: the entry's first bytes can be read.
        ASSERT_TRUE(gdb.send_packet("m401170,1"));
        auto first = gdb.reply();
        ASSERT_TRUE(first && first->size() == 2) << first.value_or("(none)");
        // A breakpoint's int3 is never shown: gdb reads the byte it replaced.
        ASSERT_TRUE(gdb.send_packet("Z0,401170,1"));
        EXPECT_EQ(gdb.reply(), "OK");
        ASSERT_TRUE(gdb.send_packet("m401170,1"));
        EXPECT_EQ(gdb.reply(), first);

        raw_client second(port);
        ASSERT_TRUE(second.ok());
        EXPECT_TRUE(second.closed()) << "a second client is refused";
        EXPECT_TRUE(wait_for_output(m, "tyxemu: gdb: a second client was refused: one is connected\n"));
        ASSERT_TRUE(gdb.send_packet("?"));
        EXPECT_EQ(gdb.reply(), "T05thread:1;") << "the first is served as before";
    }
    // Hung up: process 1 is no longer held.
    EXPECT_TRUE(m.wait_for_console("tyxinitd: ready\n")) << m.console() << m.output();
    raw_client again(port);
    ASSERT_TRUE(again.ok());
    ASSERT_TRUE(again.send_packet("?"));
    EXPECT_EQ(again.reply(), "T05thread:1;") << "a new gdb stops the running process";
    ASSERT_TRUE(again.send_packet("c"));
    ASSERT_EQ(again.byte(), '+');
    ASSERT_TRUE(again.send_bytes("\x03"));
    EXPECT_EQ(again.reply(), "T02thread:1;") << "Ctrl-C";
    ASSERT_TRUE(again.send_packet("D"));
    EXPECT_EQ(again.reply(), "OK");
    again.hang_up();
    ASSERT_TRUE(m.control("kill 1"));  // process 1 is not held: it is reincarnated
    // Process 1's banner goes out in pieces that others' lines may split.
    EXPECT_TRUE(m.wait_for_trace(" 1 tyxinit -- reincarnated as generation 2")) << m.trace();
    EXPECT_EQ(m.stop(), 0);
}

// A supervisor held in gdb misses process 1's deadline as it would on
// TyxOS: it is replaced, and gdb hears that it was killed.
TEST(Gdb, ASupervisorHeldPastItsDeadlineIsReplacedAndGdbHearsItsEnd) {
    test_root root;
    fill_boot_root(root);
    machine m(root, gdb_options("0:/bin/tyxinitd", 1000));
    int port = gdb_port(m);
    ASSERT_NE(port, 0) << m.output();
    ASSERT_TRUE(wait_for_output(m, R"(process \d+ \(tyxinitd\) waits for gdb)")) << m.output();
    raw_client gdb(port);
    ASSERT_TRUE(gdb.ok());
    ASSERT_TRUE(gdb.send_packet("?"));
    auto stop = gdb.reply();
    ASSERT_TRUE(stop && stop->rfind("T05thread:", 0) == 0) << stop.value_or("(none)");
    EXPECT_TRUE(m.wait_for_console("tyxinit: supervisor stopped answering; replacing it\n")) << m.console();
    ASSERT_TRUE(gdb.send_packet("c"));
    EXPECT_EQ(gdb.reply(), "X09") << "killed by SIGKILL";
    EXPECT_TRUE(m.wait_for_console("tyxinitd: ready\n")) << "the new supervisor is not held: " << m.console();
}

}  // namespace
