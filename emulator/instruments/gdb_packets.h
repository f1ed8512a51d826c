// gdb's remote serial protocol, the parts that need no socket and no
// process: the framing of packets ($payload#checksum, acks, the interrupt
// byte), hex and binary encodings, the amd64 register file as gdb numbers
// it (the target description tyxemu hands gdb), signal numbers, and the
// stop replies. gdb_server.cpp puts them on a socket.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/tracee.h"

namespace tyxemu::gdb {

// The largest payload tyxemu takes or sends, as told to gdb in qSupported.
constexpr std::size_t MAX_PAYLOAD = 16384;
constexpr char INTERRUPT_BYTE = 0x03;  // Ctrl-C in gdb, outside any packet

// ---- framing ----

struct input {
    enum class kind { packet, interrupt, ack, nak, corrupt };
    kind what = kind::packet;
    std::string payload;  // packet: as sent, escapes still in it
};

// Cuts a byte stream from gdb into packets. Bytes outside a packet that
// mean nothing are dropped; a packet with a wrong checksum, or longer
// than MAX_PAYLOAD, comes out as corrupt.
class packet_reader {
public:
    std::vector<input> feed(std::string_view bytes);

private:
    enum class stage { between, payload, checksum_high, checksum_low };
    stage at_ = stage::between;
    std::string payload_;
    bool overlong_ = false;
    uint8_t sum_ = 0;
    int sent_sum_ = 0;
};

uint8_t checksum(std::string_view payload);
// "$payload#xx", with $ # } * escaped (gdb would take * for a repeat).
std::string frame(std::string_view payload);

// ---- encodings ----

std::string to_hex(const void* data, std::size_t size);
std::string to_hex(std::string_view bytes);
std::optional<std::vector<uint8_t>> from_hex(std::string_view text);
// A hex number of at most 16 digits, nothing else.
std::optional<uint64_t> hex_number(std::string_view text);
// The binary data of an X packet: "}" escapes the byte after it (xor 0x20).
std::optional<std::vector<uint8_t>> unescape_binary(std::string_view data);

// ---- registers ----

// What one stop of a process gives gdb: the general registers and the FXSAVE area.
struct cpu_state {
    registers general{};
    fp_registers fpu{};
};

// gdb's numbering, in the order of the target description.
std::size_t register_count();
std::optional<std::vector<uint8_t>> read_register(const cpu_state& cpu, std::size_t number);
bool write_register(cpu_state& cpu, std::size_t number, const std::vector<uint8_t>& value);
// The whole file, register after register, as 'g' answers and 'G' takes.
std::vector<uint8_t> read_all_registers(const cpu_state& cpu);
bool write_all_registers(cpu_state& cpu, const std::vector<uint8_t>& file);
// The number of rip, which a stop reply may carry.
std::size_t pc_register();

// The target description (qXfer:features:read:target.xml).
const std::string& target_xml();

// ---- signals and stops ----

// gdb's own signal numbers differ from Linux's above 9; 0 for one gdb has
// no number for.
int gdb_signal(int linux_signal);
int linux_signal(int gdb_number);

struct stop_report {
    enum class kind { signal, exited, killed };
    kind what = kind::signal;
    int value = 0;             // the Linux signal, or the exit status
    int32_t thread = 1;
    bool breakpoint = false;   // a software breakpoint: the pc is back at it
};
std::string stop_reply(const stop_report& stop);

}  // namespace tyxemu::gdb
