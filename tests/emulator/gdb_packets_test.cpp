// gdb's remote protocol without a socket: the framing of what gdb sends,
// the replies' escapes, the register file as gdb numbers it, and the
// session's answers to packets that gdb, or a confused client, sends.
#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <cstring>

#include "instruments/gdb_packets.h"
#include "instruments/gdb_server.h"

namespace {

using namespace tyxemu::gdb;

// The tests go from bytes to whole sessions: packet_reader turns a stream into inputs, frame and
// unescape_binary handle the other direction's escapes, then come hex, the register file and stop
// replies. A session is a gdb_server over a fake_target. reply_to hands it a bare payload and
// takes the framed answer, while the target's list of calls shows what reached the process. A
// resume is answered later, once the test reports the stop with stopped. Expected replies are
// built with frame as well, whose own output one test compares with literal bytes.
std::string framed(const std::string& payload) { return frame(payload); }

TEST(GdbFraming, PacketsComeOutWholeHoweverTheBytesArrive) {
    packet_reader reader;
    std::string stream = "+" + framed("qSupported:swbreak+") + std::string(1, INTERRUPT_BYTE) + "junk" + framed("g");
    std::vector<input> got;
    for (char c : stream) {  // one byte at a time: a socket may cut anywhere
        auto some = reader.feed(std::string_view(&c, 1));
        got.insert(got.end(), some.begin(), some.end());
    }
    // The four letters of junk lie outside a packet and give no input, not even a corrupt one.
    ASSERT_EQ(got.size(), 4u);
    EXPECT_EQ(got[0].what, input::kind::ack);
    EXPECT_EQ(got[1].what, input::kind::packet);
    EXPECT_EQ(got[1].payload, "qSupported:swbreak+");
    EXPECT_EQ(got[2].what, input::kind::interrupt);
    EXPECT_EQ(got[3].what, input::kind::packet);
    EXPECT_EQ(got[3].payload, "g");
}

TEST(GdbFraming, ABadChecksumACutPacketAndAnOverlongOneAreCorrupt) {
    const struct {
        const char* name;
        std::string bytes;
    } cases[] = {
        {"wrong checksum", "$g#00"},
        {"checksum not hex", "$g#zz"},
        {"cut by a new packet", "$mab$"},
        {"longer than the payload limit", "$" + std::string(MAX_PAYLOAD + 1, 'A') + "#00"},
    };
    for (const auto& c : cases) {
        // A new reader for each case, so that the state one broken packet leaves cannot affect the
        // next.
        packet_reader reader;
        auto got = reader.feed(c.bytes);
        ASSERT_FALSE(got.empty()) << c.name;
        EXPECT_EQ(got[0].what, input::kind::corrupt) << c.name;
        // The reader is not stuck: the next good packet comes through.
        auto after = reader.feed("#00" + framed("?"));
        // In the cut case the second dollar sign has opened another packet, and the leading #00
        // closes it as an empty one with a correct checksum. Inputs may thus come before the good
        // packet, which is why the last one is checked.
        ASSERT_FALSE(after.empty()) << c.name;
        EXPECT_EQ(after.back().what, input::kind::packet) << c.name;
        EXPECT_EQ(after.back().payload, "?") << c.name;
    }
}

TEST(GdbFraming, RepliesEscapeWhatGdbWouldMisread) {
    // The checksum is the sum of the payload's bytes modulo 256, in two hex digits: 0x4f + 0x4b =
    // 0x9a. An empty payload sums to 00.
    EXPECT_EQ(frame("OK"), "$OK#9a");
    EXPECT_EQ(frame(""), "$#00");
    // '*' would be a repeat count to gdb, '#' the end, '}' an escape.
    std::string escaped = frame("a*b#c}d$");
    // The last three characters, # and the checksum, are cut off. An escaped byte is sent as } and
    // the byte XOR 0x20, so * (0x2a) becomes 0x0a. The literals are split because a \x escape
    // takes in every hex digit that follows, and the letter b is one.
    EXPECT_EQ(escaped.substr(0, escaped.size() - 3), "$a}\x0a" "b}\x03" "c}\x5d" "d}\x04");
    auto back = unescape_binary("a}\x0a" "b}\x03" "c}\x5d" "d}\x04");
    ASSERT_TRUE(back);
    EXPECT_EQ(std::string(back->begin(), back->end()), "a*b#c}d$");
    // An escape with no byte after it makes the whole text invalid.
    EXPECT_FALSE(unescape_binary("ab}"));
}

TEST(GdbEncoding, HexNumbersAndBytes) {
    EXPECT_EQ(hex_number("402ca0"), 0x402ca0u);
    EXPECT_EQ(hex_number("FFFFFFFFFFFFFFFF"), ~0ull);
    EXPECT_FALSE(hex_number(""));
    EXPECT_FALSE(hex_number("12g"));
    // Sixteen hex digits fill 64 bits; this is 2^64, the first value that no longer fits.
    EXPECT_FALSE(hex_number("10000000000000000")) << "more than 64 bits";
    auto bytes = from_hex("00ff7f");
    ASSERT_TRUE(bytes);
    EXPECT_EQ(*bytes, (std::vector<uint8_t>{0x00, 0xff, 0x7f}));
    EXPECT_FALSE(from_hex("abc"));
    EXPECT_EQ(to_hex(std::string("\x01\xfe", 2)), "01fe");
}

cpu_state sample_cpu() {
    cpu_state cpu;
    // Eight different bytes, so that a wrong byte order or a shortened copy shows.
    cpu.general.rax = 0x1122334455667788;
    cpu.general.rip = 0x402ca0;
    cpu.general.rsp = 0x7ffe0000;
    cpu.general.eflags = 0x246;
    cpu.general.cs = 0x33;
    cpu.fpu.cwd = 0x37f;
    cpu.fpu.mxcsr = 0x1f80;
    // The space is an array of 32-bit words, four to a register, so xmm1 begins at index 4.
    cpu.fpu.xmm_space[4] = 0xdeadbeef;  // xmm1's first word
    return cpu;
}

TEST(GdbRegisters, TheFileFollowsTheTargetDescription) {
    cpu_state cpu = sample_cpu();
    auto rip = read_register(cpu, pc_register());
    ASSERT_TRUE(rip);
    ASSERT_EQ(rip->size(), 8u);
    uint64_t value = 0;
    std::memcpy(&value, rip->data(), sizeof value);
    EXPECT_EQ(value, 0x402ca0u);
    // rax first; eflags (17) and the segments are 4 bytes; xmm1 is 41.
    auto rax = read_register(cpu, 0);
    // Registers travel in the target's byte order, lowest byte first: 0x88 is the end of rax's
    // value as written.
    EXPECT_EQ((*rax)[0], 0x88);
    EXPECT_EQ(read_register(cpu, 17)->size(), 4u);
    // The numbers run on without gaps: 16 general registers, rip 16, eflags 17, six segment
    // registers to 23, st0 to st7 to 31, eight x87 control registers to 39, then xmm0 at 40.
    auto xmm1 = read_register(cpu, 41);
    ASSERT_EQ(xmm1->size(), 16u);
    EXPECT_EQ((*xmm1)[0], 0xef);
    // An empty x87 stack: every tag is 3 (empty).
    auto ftag = read_register(cpu, 34);
    EXPECT_EQ((*ftag)[0], 0xff);
    EXPECT_EQ((*ftag)[1], 0xff);
    // Numbers start at 0, so the count itself is the first one that names no register.
    EXPECT_FALSE(read_register(cpu, register_count()));

    const std::string& xml = target_xml();
    EXPECT_NE(xml.find("<architecture>i386:x86-64</architecture>"), std::string::npos);
    EXPECT_NE(xml.find("org.gnu.gdb.i386.core"), std::string::npos);
    for (const char* name : {"\"rax\"", "\"rip\"", "\"eflags\"", "\"st7\"", "\"fop\"", "\"xmm15\"", "\"mxcsr\""})
        EXPECT_NE(xml.find(std::string("name=") + name), std::string::npos) << name;
    // gdb goes by this number in its p and P packets, so it has to agree with the order
    // read_register uses.
    EXPECT_NE(xml.find("name=\"rip\" bitsize=\"64\" type=\"code_ptr\" regnum=\"16\""), std::string::npos);
}

TEST(GdbRegisters, WritingTheFileBackChangesOnlyWhatChanged) {
    cpu_state cpu = sample_cpu();
    auto file = read_all_registers(cpu);
    cpu_state copy = cpu;
    ASSERT_TRUE(write_all_registers(copy, file));
    // Whole structures are compared, so the write must also leave alone the fields that the
    // register file does not carry.
    EXPECT_EQ(std::memcmp(&copy.general, &cpu.general, sizeof cpu.general), 0);
    EXPECT_EQ(std::memcmp(&copy.fpu, &cpu.fpu, sizeof cpu.fpu), 0);
    // rip is bytes 128..135 of the file.
    file[128] = 0x42;
    ASSERT_TRUE(write_all_registers(copy, file));
    // Sixteen registers of 8 bytes come before rip, so byte 128 is its lowest: 0x402ca0 becomes
    // 0x402c42.
    EXPECT_EQ(copy.general.rip, 0x402c42u);
    EXPECT_EQ(copy.general.rax, cpu.general.rax);
    file.pop_back();
    EXPECT_FALSE(write_all_registers(copy, file)) << "a short file is refused whole";
    // rip still has the earlier value: the length is refused without a part of the file being
    // applied.
    EXPECT_EQ(copy.general.rip, 0x402c42u);
    EXPECT_FALSE(write_register(copy, pc_register(), {1, 2, 3})) << "a value of the wrong size";
}

TEST(GdbStops, RepliesCarrySignalThreadAndBreakpoint) {
    // The number after T is gdb's signal number in two hex digits, and the thread is in hex too,
    // so thread 26 is sent as 1a. For an exit the second field is the exit status instead of a
    // signal.
    EXPECT_EQ(stop_reply({stop_report::kind::signal, SIGTRAP, 1, true}), "T05swbreak:;thread:1;");
    EXPECT_EQ(stop_reply({stop_report::kind::signal, SIGSEGV, 2, false}), "T0bthread:2;");
    EXPECT_EQ(stop_reply({stop_report::kind::signal, SIGCHLD, 26, false}), "T14thread:1a;") << "gdb's SIGCHLD is 20";
    EXPECT_EQ(stop_reply({stop_report::kind::exited, 3, 2, false}), "W03");
    EXPECT_EQ(stop_reply({stop_report::kind::killed, SIGKILL, 2, false}), "X09");
    EXPECT_EQ(linux_signal(gdb_signal(SIGUSR1)), SIGUSR1);
    // The two numberings differ: SIGBUS is 7 on Linux, where 10 is SIGUSR1. An untranslated number
    // would name another signal.
    EXPECT_EQ(gdb_signal(SIGBUS), 10);
}

// A process that records what the session asks of it.
class fake_target : public gdb_target {
public:
    bool held = true;
    cpu_state cpu = sample_cpu();
    std::vector<std::string> calls;

    bool read_cpu(cpu_state& out) override {
        out = cpu;
        return held;
    }
    bool write_cpu(const cpu_state& in) override {
        cpu = in;
        return held;
    }
    std::vector<uint8_t> read_memory(uint64_t address, std::size_t size) override {
        std::vector<uint8_t> bytes;
        // Each byte is the low byte of its own address, which lets a reply show where it was read.
        // Reading stops at END, so 8 bytes from 0x100e give only 0e 0f, and a start past END gives
        // an empty vector.
        for (std::size_t i = 0; i < size && address + i < END; i++) bytes.push_back(static_cast<uint8_t>(address + i));
        return bytes;
    }
    bool write_memory(uint64_t address, const std::vector<uint8_t>& bytes) override {
        // The write is recorded but not stored, so later reads are unaffected. Addresses are
        // recorded in decimal: 0x1000 appears as 4096.
        calls.push_back("write " + std::to_string(address) + " " + std::string(bytes.begin(), bytes.end()));
        return true;
    }
    bool insert_breakpoint(uint64_t address) override {
        calls.push_back("insert " + std::to_string(address));
        return true;
    }
    bool remove_breakpoint(uint64_t address) override {
        calls.push_back("remove " + std::to_string(address));
        return true;
    }
    void resume(bool step, int signal) override {
        calls.push_back(std::string(step ? "step " : "continue ") + std::to_string(signal));
    }
    void interrupt() override { calls.push_back("interrupt"); }
    void attach() override { calls.push_back("attach"); }
    void detach() override { calls.push_back("detach"); }
    void kill() override { calls.push_back("kill"); }
    int32_t thread() const override { return 1; }

    static constexpr uint64_t END = 0x1010;  // memory ends here
};

// The packet is the bare payload, without dollar sign or checksum. An empty result means that the
// server sent nothing, not that it sent an empty reply, which would be $#00.
std::string reply_to(gdb_server& server, const std::string& packet) {
    server.on_packet(packet);
    return server.take_sent();
}

TEST(GdbSession, AnswersWhatGdbAsksAndRefusesTheMalformed) {
    fake_target target;
    gdb_server server(target);
    const struct {
        const char* packet;
        std::string reply;
    } cases[] = {
        {"qAttached", framed("1")},
        {"qC", framed("QC1")},
        {"qfThreadInfo", framed("m1")},
        {"qsThreadInfo", framed("l")},
        {"vCont?", framed("vCont;c;C;s;S")},
        {"Hg0", framed("OK")},
        {"T1", framed("OK")},
        {"T2", framed("E01")},
        {"m1000,4", framed("00010203")},
        {"m100e,8", framed("0e0f")},  // what is readable before the end
        {"m2000,4", framed("E01")},
        {"mzz,4", framed("E01")},
        {"m1000", framed("E01")},
        {"M1000,2:4142", framed("OK")},
        {"M1000,3:4142", framed("E01")},  // the length and the data disagree
        {"X1000,1:}\x03", framed("OK")},
        {"Z0,401000,1", framed("OK")},
        {"z0,401000,1", framed("OK")},
        {"Z1,401000,1", framed("")},  // no hardware breakpoints: gdb does without
        {"Z0,zz", framed("E01")},
        {"p10", framed("a02c400000000000")},
        {"p99", framed("E01")},
        {"P0=0100000000000000", framed("OK")},
        {"P0=01", framed("E01")},
        {"qXfer:features:read:other.xml:0,10", framed("E00")},
        {"vMustReplyEmpty", framed("")},
        {"qNoSuchThing", framed("")},
        {"", framed("")},
    };
    // One server takes all the packets in order, so their effects add up in target. Register
    // numbers are hex: p10 asks for 16, rip, whose 0x402ca0 comes back as a0 2c 40 and five zero
    // bytes. In the X packet }\x03 stands for a single #, which makes the length of 1 correct.
    for (const auto& c : cases) EXPECT_EQ(reply_to(server, c.packet), c.reply) << c.packet;
    EXPECT_EQ(target.cpu.general.rax, 1u) << "P0 wrote rax";
    // Exactly these four calls: the refused packets, such as the M with 3 announced bytes and 2
    // sent, must not reach the process.
    EXPECT_EQ(target.calls, (std::vector<std::string>{"write 4096 AB", "write 4096 #", "insert 4198400",
                                                       "remove 4198400"}));
}

TEST(GdbSession, TheTargetDescriptionComesInPieces) {
    fake_target target;
    gdb_server server(target);
    std::string whole;
    for (std::size_t offset = 0;;) {
        char packet[64];
        // Offset and length are hex, so each request is for up to 256 bytes.
        snprintf(packet, sizeof packet, "qXfer:features:read:target.xml:%zx,100", offset);
        std::string reply = reply_to(server, packet);
        ASSERT_GE(reply.size(), 5u);
        char more = reply[1];
        ASSERT_TRUE(more == 'm' || more == 'l') << reply;
        // Two characters go from the front, the dollar sign and m or l, and three from the back, #
        // and the checksum; hence the minimum of 5. The next offset follows from what arrived and
        // not from what was asked for.
        std::string piece = reply.substr(2, reply.size() - 5);
        whole += piece;
        offset += piece.size();
        if (more == 'l') break;
    }
    EXPECT_EQ(whole, target_xml());
}

TEST(GdbSession, ResumesAnswerWhenTheProcessStops) {
    fake_target target;
    gdb_server server(target);
    // No resume is waiting for this stop, so nothing is sent yet; the question mark packet then
    // gets it exactly once.
    server.stopped({stop_report::kind::signal, SIGTRAP, 1, false});
    EXPECT_EQ(reply_to(server, "?"), framed("T05thread:1;"));
    EXPECT_EQ(reply_to(server, "vCont;s:2;c"), "") << "no reply until the process stops";
    server.stopped({stop_report::kind::signal, SIGTRAP, 1, true});
    EXPECT_EQ(server.take_sent(), framed("T05swbreak:;thread:1;"));
    // The signal is hex in gdb's numbering: 0b is 11, and the target receives the Linux number,
    // which is also 11 for SIGSEGV.
    EXPECT_EQ(reply_to(server, "vCont;S0b:1"), "");
    EXPECT_EQ(reply_to(server, "C0b"), "");
    server.stopped({stop_report::kind::exited, 0, 1, false});
    EXPECT_EQ(server.take_sent(), framed("W00"));
    EXPECT_EQ(reply_to(server, "c"), framed("W00")) << "the end is told again, nothing resumed";
    EXPECT_EQ(target.calls, (std::vector<std::string>{"continue 0", "step 11", "continue 11"}))
        << "vCont's action for another thread is not this one's; gdb's 0b is SIGSEGV";
}

}  // namespace
