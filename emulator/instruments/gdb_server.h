// --gdb: gdb's remote serial protocol on a TCP port of 127.0.0.1, for one
// process of the machine at a time and one gdb at a time. The server owns
// the socket and the session (acks, the packets gdb sends, the stop
// replies); what it asks of the process goes through gdb_target, which
// machine/gdb_adapter.cpp implements over ptrace. Nothing here blocks: the
// machine's loop polls the descriptors and calls serve().
#pragma once

#include <poll.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "core/unique_fd.h"
#include "instruments/gdb_packets.h"

namespace tyxemu::gdb {

// The process gdb debugs, as the server sees it. Every call but resume,
// interrupt and attach needs the process held (stopped for gdb); a call
// that cannot be done answers false or nothing.
class gdb_target {
public:
    virtual ~gdb_target() = default;
    virtual bool read_cpu(cpu_state& cpu) = 0;
    virtual bool write_cpu(const cpu_state& cpu) = 0;
    // The bytes readable from address on, at most size of them.
    virtual std::vector<uint8_t> read_memory(uint64_t address, std::size_t size) = 0;
    virtual bool write_memory(uint64_t address, const std::vector<uint8_t>& bytes) = 0;
    virtual bool insert_breakpoint(uint64_t address) = 0;
    virtual bool remove_breakpoint(uint64_t address) = 0;
    // Lets the process go on (one instruction when step), with a Linux
    // signal or 0; the server hears of its next stop through stopped().
    virtual void resume(bool step, int signal) = 0;
    virtual void interrupt() = 0;  // Ctrl-C in gdb
    virtual void attach() = 0;     // a gdb came: the process is to stop for it
    virtual void detach() = 0;     // gdb is gone: the process runs on as if none had come
    virtual void kill() = 0;
    virtual int32_t thread() const = 0;  // the process's TyxOS pid
};

class gdb_server {
public:
    explicit gdb_server(gdb_target& target) : target_(target) {}
    gdb_server(const gdb_server&) = delete;
    gdb_server& operator=(const gdb_server&) = delete;
    ~gdb_server();

    // Listens on 127.0.0.1:port (0: a free port); why not, when it cannot.
    std::optional<std::string> listen(uint16_t port);
    uint16_t port() const { return port_; }
    bool connected() const { return static_cast<bool>(client_); }

    // The descriptors to poll (at most MAX_POLL_FDS), and what poll saw of them.
    static constexpr std::size_t MAX_POLL_FDS = 2;
    std::size_t poll_fds(pollfd* out) const;
    void serve(const pollfd* fds, std::size_t count);

    // The process stopped for gdb, or ended: gdb hears of it now if it
    // waits for a stop, otherwise when it asks.
    void stopped(const stop_report& stop);

    // One packet's payload, as if gdb had sent it (the session's heart;
    // public for its unit test). Replies go out on the connection.
    void on_packet(const std::string& payload);
    // What went out since the last call (for the unit test), framed.
    std::string take_sent();

private:
    void accept_client();
    void read_client();
    void flush();
    void disconnect();
    void send(const std::string& payload);
    void send_raw(const std::string& bytes);
    void answer_stop();
    // Each false when the packet is malformed or the target refuses it.
    bool on_registers(char kind, const std::string& rest);
    bool on_memory(char kind, const std::string& rest);
    bool on_breakpoint(char kind, const std::string& rest);
    bool on_resume(char kind, const std::string& rest);
    void on_v(const std::string& rest);
    void resume(bool step, int signal, std::optional<uint64_t> address);
    void on_vcont(const std::string& actions);
    std::string on_query(const std::string& payload);

    gdb_target& target_;
    unique_fd listener_;
    unique_fd client_;
    uint16_t port_ = 0;
    packet_reader reader_;
    bool acks_ = true;          // until QStartNoAckMode
    std::string last_frame_;    // sent again on a '-'
    std::string outgoing_;      // not yet taken by the socket
    std::string sent_log_;      // for take_sent
    bool waiting_for_stop_ = false;
    std::optional<stop_report> stop_;  // the last stop, while the process stays stopped
    bool ended_ = false;               // the process is gone: stop_ tells how
};

}  // namespace tyxemu::gdb
