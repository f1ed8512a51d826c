/*
 * Translates between the bytes of gdb's protocol and plain values: packets, hex, registers,
 * signals and stop reports. Incoming bytes pass through packet_reader, which keeps its place
 * between calls; a packet's payload is then decoded by the hex and binary helpers, and a reply
 * takes the opposite way through to_hex and frame. The REGISTERS table is the one source for
 * register numbers, sizes and places: reading, writing, the whole-file forms and the XML
 * description all walk it, so they agree as long as changes are made there.
 */
#include "instruments/gdb_packets.h"

#include <csignal>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <type_traits>

#include "trace_format/hex_digits.h"

namespace tyxemu::gdb {

namespace {

constexpr char PACKET_START = '$';
constexpr char PACKET_END = '#';
constexpr char ESCAPE = '}';
constexpr char REPEAT = '*';
constexpr uint8_t ESCAPE_XOR = 0x20;
constexpr char ACK = '+';
constexpr char NAK = '-';
// Sixteen hex digits fill 64 bits exactly, so hex_number cannot overflow.
constexpr std::size_t MAX_HEX_DIGITS = 16;
using trace_format::HEX_DIGITS;
using trace_format::hex_digit_value;

}  // namespace

// ---- framing ----

std::vector<input> packet_reader::feed(std::string_view bytes) {
    // Takes one byte at a time and keeps the stage in the object, so a packet split over several
    // reads goes on where the last call stopped. One call may give no input or many.
    std::vector<input> out;
    for (char c : bytes) {
        switch (at_) {
        case stage::between:
            // Acks and the interrupt byte count only between packets; the same bytes inside a
            // payload are data.
            if (c == PACKET_START) {
                at_ = stage::payload;
                payload_.clear();
                overlong_ = false;
                sum_ = 0;
            } else if (c == INTERRUPT_BYTE) {
                out.push_back({input::kind::interrupt, {}});
            } else if (c == ACK) {
                out.push_back({input::kind::ack, {}});
            } else if (c == NAK) {
                out.push_back({input::kind::nak, {}});
            }
            break;
        case stage::payload:
            if (c == PACKET_END) {
                at_ = stage::checksum_high;
                break;
            }
            // A sender has to escape $ in its data, so a bare one can only be a new start. The
            // stage stays at payload and the new packet is read from here.
            if (c == PACKET_START) {  // a packet cut short by a new one
                out.push_back({input::kind::corrupt, {}});
                payload_.clear();
                overlong_ = false;
                sum_ = 0;
                break;
            }
            // The sum covers the bytes as sent, escapes included, modulo 256. Bytes beyond
            // MAX_PAYLOAD are no longer stored but still consumed, so that the reader finds the
            // closing # and is in step for the next packet.
            sum_ = static_cast<uint8_t>(sum_ + static_cast<uint8_t>(c));
            if (payload_.size() < MAX_PAYLOAD) payload_ += c;
            else overlong_ = true;
            break;
        case stage::checksum_high:
            // A character that is no hex digit gives a negative value. It is kept until the second
            // digit has been read as well, so that a bad checksum still uses up both of its
            // characters.
            sent_sum_ = hex_digit_value(c);
            at_ = stage::checksum_low;
            break;
        case stage::checksum_low: {
            int low = hex_digit_value(c);
            at_ = stage::between;
            // For the payload OK the sum is 0x4f + 0x4b = 0x9a. The digits 9 and a give 9 * 16 +
            // 10 = 154, the same number, and the packet is good.
            bool good = sent_sum_ >= 0 && low >= 0 && (sent_sum_ * 16 + low) == sum_ && !overlong_;
            if (good) out.push_back({input::kind::packet, std::move(payload_)});
            else out.push_back({input::kind::corrupt, {}});
            // A moved-from string has no certain content, so it is cleared explicitly.
            payload_.clear();
            break;
        }
        }
    }
    return out;
}

uint8_t checksum(std::string_view payload) {
    uint8_t sum = 0;
    // The cast to an unsigned byte comes first because char may be signed; the sum then wraps at
    // 256.
    for (char c : payload) sum = static_cast<uint8_t>(sum + static_cast<uint8_t>(c));
    return sum;
}

std::string frame(std::string_view payload) {
    std::string body;
    for (char c : payload) {
        // An escaped byte goes out as } and the byte with bit 0x20 flipped: # (0x23) becomes }
        // 0x03, and } itself (0x7d) becomes } 0x5d.
        if (c == PACKET_START || c == PACKET_END || c == ESCAPE || c == REPEAT) {
            body += ESCAPE;
            body += static_cast<char>(c ^ ESCAPE_XOR);
        } else {
            body += c;
        }
    }
    // The sum is taken after escaping, because the receiver adds up the bytes on the wire. An
    // empty payload gives $#00.
    uint8_t sum = checksum(body);
    return PACKET_START + body + PACKET_END + HEX_DIGITS[sum >> 4] + HEX_DIGITS[sum & 0xf];
}

// ---- encodings ----

std::string to_hex(const void* data, std::size_t size) {
    const auto* bytes = static_cast<const uint8_t*>(data);
    std::string out;
    out.reserve(size * 2);
    // High digit first within a byte, bytes in memory order. A 64-bit register holding 1 therefore
    // comes out as 0100000000000000, the little-endian form gdb expects for register contents.
    for (std::size_t i = 0; i < size; i++) {
        out += HEX_DIGITS[bytes[i] >> 4];
        out += HEX_DIGITS[bytes[i] & 0xf];
    }
    return out;
}

std::string to_hex(std::string_view bytes) { return to_hex(bytes.data(), bytes.size()); }

std::optional<std::vector<uint8_t>> from_hex(std::string_view text) {
    // Half a byte is refused. Empty text is valid and gives an empty vector, which callers must
    // tell apart from nullopt.
    if (text.size() % 2 != 0) return std::nullopt;
    std::vector<uint8_t> out;
    out.reserve(text.size() / 2);
    for (std::size_t i = 0; i < text.size(); i += 2) {
        int high = hex_digit_value(text[i]);
        int low = hex_digit_value(text[i + 1]);
        if (high < 0 || low < 0) return std::nullopt;
        out.push_back(static_cast<uint8_t>(high * 16 + low));
    }
    return out;
}

std::optional<uint64_t> hex_number(std::string_view text) {
    // Empty text is no number, so a missing field is not mistaken for zero.
    if (text.empty() || text.size() > MAX_HEX_DIGITS) return std::nullopt;
    uint64_t value = 0;
    for (char c : text) {
        int digit = hex_digit_value(c);
        if (digit < 0) return std::nullopt;
        value = value * 16 + static_cast<uint64_t>(digit);
    }
    return value;
}

std::optional<std::vector<uint8_t>> unescape_binary(std::string_view data) {
    std::vector<uint8_t> out;
    for (std::size_t i = 0; i < data.size(); i++) {
        if (data[i] != ESCAPE) {
            out.push_back(static_cast<uint8_t>(data[i]));
            continue;
        }
        // An escape as the last byte has nothing to act on, so the whole data is refused rather
        // than shortened.
        if (++i == data.size()) return std::nullopt;
        out.push_back(static_cast<uint8_t>(data[i] ^ ESCAPE_XOR));
    }
    return out;
}

// ---- registers ----

namespace {

// Where a register lives: in the general registers (user_regs_struct) or
// in the FXSAVE area, at which offset and how wide, and how wide gdb has
// it (a narrower field is zero-extended, a wider one cut).
enum class area : uint8_t { general, fpu, tag_word };
// The block of the target description that a register is listed in; feature_xml picks its rows by
// this.
enum class feature : uint8_t { core, sse };

// stored and wire differ for some rows: eflags takes 8 bytes in the general registers and 4 on the
// wire, fctrl 2 bytes in the FXSAVE area and 4 on the wire. offset counts from the start of the
// area that where names.
struct register_slot {
    const char* name;
    const char* type;
    const char* group;  // nullptr: gdb's default
    feature part;
    area where;
    uint16_t offset;
    uint8_t stored;
    uint8_t wire;
};

#define GENERAL(name, type) {#name, type, nullptr, feature::core, area::general, offsetof(registers, name), 8, 8}
#define SEGMENT(name, field) {#name, "int32", nullptr, feature::core, area::general, offsetof(registers, field), 8, 4}
// FXSAVE: fcw 0, fsw 2, abridged ftw 4, fop 6, fip 8 (selector at 12),
// fdp 16 (selector at 20), mxcsr 24, st0..st7 from 32 by 16, xmm from 160 by 16.
#define FPU(name, offset, stored) {#name, "int", "float", feature::core, area::fpu, offset, stored, 4}
// Each x87 slot takes 16 bytes, of which the 80-bit value fills the first 10. st1 is at 32 + 16 =
// 48.
#define STACK(n) {"st" #n, "i387_ext", nullptr, feature::core, area::fpu, 32 + 16 * (n), 10, 10}
// These are full 16-byte slots: xmm3 is at 160 + 48 = 208.
#define XMM(n) {"xmm" #n, "vec128", nullptr, feature::sse, area::fpu, 160 + 16 * (n), 16, 16}

// A row's position is its register number: rax 0, rip 16, st0 24, fctrl 32, xmm0 40, mxcsr 56.
// Moving or inserting a row renumbers those after it and changes the layout of the whole register
// file; RIP_NUMBER has to follow.
constexpr register_slot REGISTERS[] = {
    GENERAL(rax, "int64"), GENERAL(rbx, "int64"), GENERAL(rcx, "int64"), GENERAL(rdx, "int64"),
    GENERAL(rsi, "int64"), GENERAL(rdi, "int64"), GENERAL(rbp, "data_ptr"), GENERAL(rsp, "data_ptr"),
    GENERAL(r8, "int64"),  GENERAL(r9, "int64"),  GENERAL(r10, "int64"), GENERAL(r11, "int64"),
    GENERAL(r12, "int64"), GENERAL(r13, "int64"), GENERAL(r14, "int64"), GENERAL(r15, "int64"),
    GENERAL(rip, "code_ptr"),
    {"eflags", "i386_eflags", nullptr, feature::core, area::general, offsetof(registers, eflags), 8, 4},
    SEGMENT(cs, cs), SEGMENT(ss, ss), SEGMENT(ds, ds), SEGMENT(es, es), SEGMENT(fs, fs), SEGMENT(gs, gs),
    STACK(0), STACK(1), STACK(2), STACK(3), STACK(4), STACK(5), STACK(6), STACK(7),
    FPU(fctrl, 0, 2), FPU(fstat, 2, 2),
    {"ftag", "int", "float", feature::core, area::tag_word, 4, 2, 4},
    FPU(fiseg, 12, 2), FPU(fioff, 8, 4), FPU(foseg, 20, 2), FPU(fooff, 16, 4), FPU(fop, 6, 2),
    XMM(0), XMM(1), XMM(2),  XMM(3),  XMM(4),  XMM(5),  XMM(6),  XMM(7),
    XMM(8), XMM(9), XMM(10), XMM(11), XMM(12), XMM(13), XMM(14), XMM(15),
    {"mxcsr", "i386_mxcsr", "vector", feature::sse, area::fpu, 24, 4, 4},
};
constexpr std::size_t RIP_NUMBER = 16;
// The fixed offsets in the table hold only for the 512-byte FXSAVE layout.
static_assert(sizeof(fp_registers) == 512, "the FXSAVE area");

#undef GENERAL
#undef SEGMENT
#undef FPU
#undef STACK
#undef XMM

constexpr unsigned X87_REGISTERS = 8;
constexpr unsigned TOP_SHIFT = 11;
constexpr unsigned TOP_MASK = 7;
constexpr uint16_t EXPONENT_MASK = 0x7fff;
// The 80-bit format stores the leading 1 of the mantissa explicitly, and a normal number has it
// set.
constexpr uint64_t INTEGER_BIT = 1ull << 63;
enum x87_tag : unsigned { TAG_VALID = 0, TAG_ZERO = 1, TAG_SPECIAL = 2, TAG_EMPTY = 3 };

// FXSAVE keeps one bit per x87 register (in use or not); gdb shows the
// full tag word, two bits each, which the register's value decides.
uint16_t full_tag_word(const fp_registers& fpu) {
    // Bits 11 to 13 of the status word say which physical register is st0 at the moment.
    unsigned top = (fpu.swd >> TOP_SHIFT) & TOP_MASK;
    uint16_t word = 0;
    for (unsigned physical = 0; physical < X87_REGISTERS; physical++) {
        unsigned tag = TAG_EMPTY;
        if (fpu.ftw & (1u << physical)) {
            // ftw goes by physical register but st_space by stack position, so the index is turned
            // by top. With top 6, physical 7 is st1 and physical 0 is (0 - 6) & 7 = 2, st2.
            unsigned stack_index = (physical - top) & TOP_MASK;
            const auto* value = reinterpret_cast<const uint8_t*>(fpu.st_space) + 16 * stack_index;
            uint64_t mantissa = 0;
            uint16_t exponent = 0;
            std::memcpy(&mantissa, value, sizeof mantissa);
            std::memcpy(&exponent, value + sizeof mantissa, sizeof exponent);
            // This drops the sign bit, so that minus zero is tagged as zero too.
            exponent &= EXPONENT_MASK;
            // An exponent of all ones is an infinity or NaN. A zero exponent means zero or a
            // denormal, depending on the mantissa. Any other exponent is valid only with the
            // integer bit set.
            if (exponent == EXPONENT_MASK) tag = TAG_SPECIAL;
            else if (exponent == 0) tag = mantissa == 0 ? TAG_ZERO : TAG_SPECIAL;
            else tag = (mantissa & INTEGER_BIT) ? TAG_VALID : TAG_SPECIAL;
        }
        // Two bits for each register, physical 0 lowest: all eight empty give 0xffff, and only
        // physical 7 in use with a valid number gives 0x3fff.
        word = static_cast<uint16_t>(word | (tag << (2 * physical)));
    }
    return word;
}

// Only empty or not empty survives: 0x3fff becomes 0x80 and 0xffff becomes 0. The finer tags need
// no storing, as full_tag_word works them out from the values again.
uint16_t abridged_tag_word(uint16_t full) {
    uint16_t bits = 0;
    for (unsigned physical = 0; physical < X87_REGISTERS; physical++)
        if (((full >> (2 * physical)) & 3u) != TAG_EMPTY) bits = static_cast<uint16_t>(bits | (1u << physical));
    return bits;
}

// A const state gives a const pointer, so one template serves reading and writing. The tag word
// must be dealt with before calling this: its stored form is not what gdb sees, and any area but
// general is taken as the FXSAVE area.
template <typename State, typename Byte = std::conditional_t<std::is_const_v<State>, const uint8_t, uint8_t>>
Byte* field_of(State& cpu, const register_slot& slot) {
    Byte* base = slot.where == area::general ? reinterpret_cast<Byte*>(&cpu.general) : reinterpret_cast<Byte*>(&cpu.fpu);
    return base + slot.offset;
}

}  // namespace

std::size_t register_count() { return std::size(REGISTERS); }
std::size_t pc_register() { return RIP_NUMBER; }

std::optional<std::vector<uint8_t>> read_register(const cpu_state& cpu, std::size_t number) {
    if (number >= register_count()) return std::nullopt;
    const register_slot& slot = REGISTERS[number];
    // Starting from zeros is what extends a narrow field: a 2-byte fctrl fills the low half of its
    // 4 bytes.
    std::vector<uint8_t> value(slot.wire, 0);
    if (slot.where == area::tag_word) {
        uint16_t word = full_tag_word(cpu.fpu);
        std::memcpy(value.data(), &word, sizeof word);
        return value;
    }
    const uint8_t* field = field_of(cpu, slot);
    // The smaller size is copied. On little-endian amd64 these are the low bytes, so eflags loses
    // only its upper half.
    std::memcpy(value.data(), field, slot.stored < slot.wire ? slot.stored : slot.wire);
    return value;
}

bool write_register(cpu_state& cpu, std::size_t number, const std::vector<uint8_t>& value) {
    // The value must have exactly the wire width; a shorter or longer one changes nothing.
    if (number >= register_count() || value.size() != REGISTERS[number].wire) return false;
    const register_slot& slot = REGISTERS[number];
    if (slot.where == area::tag_word) {
        uint16_t word = 0;
        std::memcpy(&word, value.data(), sizeof word);
        cpu.fpu.ftw = abridged_tag_word(word);
        return true;
    }
    uint8_t* field = field_of(cpu, slot);
    std::memset(field, 0, slot.stored);  // a narrower wire value is zero-extended
    std::memcpy(field, value.data(), slot.stored < slot.wire ? slot.stored : slot.wire);
    return true;
}

std::vector<uint8_t> read_all_registers(const cpu_state& cpu) {
    std::vector<uint8_t> file;
    for (std::size_t n = 0; n < register_count(); n++) {
        // The value is used without a check because n stays below register_count. The file comes
        // to 536 bytes with the present table.
        auto value = read_register(cpu, n);
        file.insert(file.end(), value->begin(), value->end());
    }
    return file;
}

bool write_all_registers(cpu_state& cpu, const std::vector<uint8_t>& file) {
    std::size_t at = 0;
    // Changes go into a copy, so a file that turns out too short or too long leaves cpu as it was.
    cpu_state changed = cpu;
    for (std::size_t n = 0; n < register_count(); n++) {
        std::size_t size = REGISTERS[n].wire;
        if (at + size > file.size()) return false;
        if (!write_register(changed, n, std::vector<uint8_t>(file.begin() + static_cast<long>(at),
                                                            file.begin() + static_cast<long>(at + size))))
            return false;
        at += size;
    }
    if (at != file.size()) return false;
    cpu = changed;
    return true;
}

namespace {

// Types that the table names and gdb does not have built in must be defined inside the feature
// that uses them, as i386_eflags is here.
constexpr std::string_view CORE_TYPES = R"(    <flags id="i386_eflags" size="4">
      <field name="CF" start="0" end="0"/>
      <field name="PF" start="2" end="2"/>
      <field name="AF" start="4" end="4"/>
      <field name="ZF" start="6" end="6"/>
      <field name="SF" start="7" end="7"/>
      <field name="TF" start="8" end="8"/>
      <field name="IF" start="9" end="9"/>
      <field name="DF" start="10" end="10"/>
      <field name="OF" start="11" end="11"/>
      <field name="RF" start="16" end="16"/>
      <field name="AC" start="18" end="18"/>
      <field name="ID" start="21" end="21"/>
    </flags>
)";

// The vector types come before the union because gdb resolves a type name only against those it
// has already read.
constexpr std::string_view SSE_TYPES = R"(    <vector id="v4f" type="ieee_single" count="4"/>
    <vector id="v2d" type="ieee_double" count="2"/>
    <vector id="v16i8" type="int8" count="16"/>
    <vector id="v8i16" type="int16" count="8"/>
    <vector id="v4i32" type="int32" count="4"/>
    <vector id="v2i64" type="int64" count="2"/>
    <union id="vec128">
      <field name="v4_float" type="v4f"/>
      <field name="v2_double" type="v2d"/>
      <field name="v16_int8" type="v16i8"/>
      <field name="v8_int16" type="v8i16"/>
      <field name="v4_int32" type="v4i32"/>
      <field name="v2_int64" type="v2i64"/>
      <field name="uint128" type="uint128"/>
    </union>
    <flags id="i386_mxcsr" size="4">
      <field name="IE" start="0" end="0"/>
      <field name="DE" start="1" end="1"/>
      <field name="ZE" start="2" end="2"/>
      <field name="OE" start="3" end="3"/>
      <field name="UE" start="4" end="4"/>
      <field name="PE" start="5" end="5"/>
      <field name="DAZ" start="6" end="6"/>
      <field name="IM" start="7" end="7"/>
      <field name="DM" start="8" end="8"/>
      <field name="ZM" start="9" end="9"/>
      <field name="OM" start="10" end="10"/>
      <field name="UM" start="11" end="11"/>
      <field name="PM" start="12" end="12"/>
      <field name="FZ" start="15" end="15"/>
    </flags>
)";

std::string feature_xml(feature part, const char* name, std::string_view types) {
    std::string xml = std::string("  <feature name=\"") + name + "\">\n" + std::string(types);
    for (std::size_t n = 0; n < register_count(); n++) {
        const register_slot& slot = REGISTERS[n];
        // Skipped rows still count in n, so regnum stays the table position: xmm0 is listed with
        // regnum 40 and bitsize 128.
        if (slot.part != part) continue;
        xml += std::string("    <reg name=\"") + slot.name + "\" bitsize=\"" + std::to_string(slot.wire * 8) +
               "\" type=\"" + slot.type + "\" regnum=\"" + std::to_string(n) + "\"";
        if (slot.group != nullptr) xml += std::string(" group=\"") + slot.group + "\"";
        xml += "/>\n";
    }
    return xml + "  </feature>\n";
}

}  // namespace

const std::string& target_xml() {
    // Built at the first call and kept until the program ends, so the returned reference stays
    // valid while gdb fetches the text in pieces.
    static const std::string xml = "<?xml version=\"1.0\"?>\n<!DOCTYPE target SYSTEM \"gdb-target.dtd\">\n<target>\n"
                                   "  <architecture>i386:x86-64</architecture>\n" +
                                   feature_xml(feature::core, "org.gnu.gdb.i386.core", CORE_TYPES) +
                                   feature_xml(feature::sse, "org.gnu.gdb.i386.sse", SSE_TYPES) + "</target>\n";
    return xml;
}

// ---- signals and stops ----

namespace {

struct signal_pair {
    int linux_number;
    int gdb_number;
};

// gdb's numbering follows the traditional Unix one, which Linux leaves
// from SIGBUS on.
constexpr signal_pair SIGNALS[] = {
    {SIGHUP, 1},     {SIGINT, 2},     {SIGQUIT, 3},  {SIGILL, 4},    {SIGTRAP, 5},    {SIGABRT, 6},
    {SIGFPE, 8},     {SIGKILL, 9},    {SIGBUS, 10},  {SIGSEGV, 11},  {SIGSYS, 12},    {SIGPIPE, 13},
    {SIGALRM, 14},   {SIGTERM, 15},   {SIGURG, 16},  {SIGSTOP, 17},  {SIGTSTP, 18},   {SIGCONT, 19},
    {SIGCHLD, 20},   {SIGTTIN, 21},   {SIGTTOU, 22}, {SIGIO, 23},    {SIGXCPU, 24},   {SIGXFSZ, 25},
    {SIGVTALRM, 26}, {SIGPROF, 27},   {SIGWINCH, 28}, {SIGUSR1, 30}, {SIGUSR2, 31},   {SIGPWR, 32},
};

}  // namespace

// Linux's SIGBUS is 7 and becomes 10, while Linux's 10, SIGUSR1, becomes 30. Passing a number on
// untranslated would name a different signal.
int gdb_signal(int linux_number) {
    for (const auto& pair : SIGNALS)
        if (pair.linux_number == linux_number) return pair.gdb_number;
    return 0;
}

int linux_signal(int gdb_number) {
    for (const auto& pair : SIGNALS)
        if (pair.gdb_number == gdb_number) return pair.linux_number;
    // As a signal to resume with, 0 means that none is delivered.
    return 0;
}

// An exit gives W and the status, a death by signal X and the signal. A stop gives T with its
// details, such as T05swbreak:;thread:1a; for a breakpoint in process 26.
std::string stop_reply(const stop_report& stop) {
    auto two_digits = [](int value) {
        uint8_t byte = static_cast<uint8_t>(value);
        return to_hex(&byte, 1);
    };
    switch (stop.what) {
    case stop_report::kind::exited:
        return "W" + two_digits(stop.value);
    case stop_report::kind::killed:
        return "X" + two_digits(gdb_signal(stop.value));
    case stop_report::kind::signal:
        break;
    }
    std::string reply = "T" + two_digits(gdb_signal(stop.value));
    // This tells gdb that the pc already points at the breakpoint, so it does not move it back
    // itself.
    if (stop.breakpoint) reply += "swbreak:;";
    uint32_t thread = static_cast<uint32_t>(stop.thread);
    // Eight hex digits for 32 bits and the closing null.
    char digits[sizeof thread * 2 + 1];
    snprintf(digits, sizeof digits, "%x", thread);
    return reply + "thread:" + digits + ";";
}

}  // namespace tyxemu::gdb
