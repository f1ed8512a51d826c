/*
 * Serves one gdb at a time over a loopback socket without blocking the caller's poll loop.
 * poll_fds names the descriptors to wait for and serve acts on the ready ones: bytes go through
 * reader_ to on_packet, whose handlers act on target_ and send the reply. Stops arrive from the
 * other side through stopped. waiting_for_stop_ says that gdb is owed a stop reply, and stop_
 * holds the latest stop until the process resumes; ended_ marks a stop that is final.
 */
#include "instruments/gdb_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <utility>
#include <vector>

#include "core/say.h"

namespace tyxemu::gdb {

namespace {

constexpr std::size_t READ_CHUNK = 4096;
// A gdb that takes no replies is dropped rather than let grow tyxemu.
constexpr std::size_t MAX_OUTGOING = 1 << 20;
const std::string OK = "OK";
const std::string ERROR_REPLY = "E01";
const std::string UNSUPPORTED;  // the empty reply: gdb takes the packet as unknown here
constexpr char ACK = '+';
constexpr char NAK = '-';
const std::string ANY_THREAD = "-1";
const std::string TARGET_XML = "target.xml";

// Plain hex without leading zeros, as the protocol writes numbers. to_hex is for contents instead,
// byte by byte in memory order.
std::string hex_of(uint64_t value) {
    char digits[2 * sizeof value + 1];
    snprintf(digits, sizeof digits, "%llx", static_cast<unsigned long long>(value));
    return digits;
}

// rfind from position 0 can match only at the start, so the rest of the text is not searched.
bool starts_with(const std::string& text, const std::string& prefix) { return text.rfind(prefix, 0) == 0; }

// "A,B" as two hex numbers.
std::optional<std::pair<uint64_t, uint64_t>> hex_pair(const std::string& text) {
    // Both halves are hex, lengths too: 401000,10 asks for 16 bytes. A second comma ends up in the
    // second half and makes it invalid.
    std::size_t comma = text.find(',');
    if (comma == std::string::npos) return std::nullopt;
    auto first = hex_number(std::string_view(text).substr(0, comma));
    auto second = hex_number(std::string_view(text).substr(comma + 1));
    if (!first || !second) return std::nullopt;
    return std::make_pair(*first, *second);
}

}  // namespace

gdb_server::~gdb_server() {
    // A gdb that waits for the process hears that it is gone with the machine.
    if (client_ && waiting_for_stop_ && !ended_) {
        // SIGKILL goes out as X09.
        send(stop_reply({stop_report::kind::killed, SIGKILL, target_.thread(), false}));
        flush();
    }
}

// Returns nullopt once the socket listens, otherwise the error text.
std::optional<std::string> gdb_server::listen(uint16_t port) {
    listener_.reset(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!listener_) return std::string("cannot make a socket for gdb: ") + std::strerror(errno);
    int on = 1;
    // Lets a restarted emulator bind the same port while old connections on it are still in
    // TIME_WAIT.
    setsockopt(listener_.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    // Only programs on this machine can connect.
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(listener_.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listener_.get(), 1) != 0)
        return "cannot listen for gdb on 127.0.0.1:" + std::to_string(port) + ": " + std::strerror(errno);
    // With port 0 the kernel picks a free one, so the real number is read back from the socket.
    socklen_t size = sizeof address;
    if (getsockname(listener_.get(), reinterpret_cast<sockaddr*>(&address), &size) != 0)
        return std::string("cannot name the gdb socket: ") + std::strerror(errno);
    port_ = ntohs(address.sin_port);
    return std::nullopt;
}

// out needs room for two entries.
std::size_t gdb_server::poll_fds(pollfd* out) const {
    std::size_t count = 0;
    if (listener_) out[count++] = {listener_.get(), POLLIN, 0};
    // POLLOUT is asked for only while bytes are waiting. An idle socket is nearly always writable,
    // and poll would return at once each time.
    if (client_) out[count++] = {client_.get(), static_cast<short>(POLLIN | (outgoing_.empty() ? 0 : POLLOUT)), 0};
    return count;
}

void gdb_server::serve(const pollfd* fds, std::size_t count) {
    for (std::size_t i = 0; i < count; i++) {
        if (fds[i].revents == 0) continue;
        // Entries are matched by descriptor and not by position, because either socket may be
        // absent from the list.
        if (listener_ && fds[i].fd == listener_.get()) accept_client();
        else if (client_ && fds[i].fd == client_.get()) {
            if (fds[i].revents & POLLOUT) flush();
            // client_ is checked again because flush may have dropped it. A hangup or error goes
            // to read_client too, where recv reports it and the connection is closed.
            if (client_ && (fds[i].revents & (POLLIN | POLLHUP | POLLERR))) read_client();
        }
    }
}

void gdb_server::accept_client() {
    unique_fd incoming(accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
    // Nothing to accept is no error on a non-blocking socket: the caller may have gone again since
    // poll returned.
    if (!incoming) return;
    if (client_) {
        say("gdb: a second client was refused: one is connected");
        return;  // closed as it goes out of scope
    }
    client_ = std::move(incoming);
    // Nothing of an earlier connection may carry over: half a packet, the no-ack mode or a resend
    // of its last frame. Acks are on because the protocol starts that way.
    reader_ = packet_reader{};
    acks_ = true;
    last_frame_.clear();
    outgoing_.clear();
    waiting_for_stop_ = false;
    say("gdb: connected");
    // Attaching comes last, when the connection's state is ready for a stop report.
    target_.attach();
}

void gdb_server::read_client() {
    char buffer[READ_CHUNK];
    // One read for each call; whatever is left makes poll report the socket again.
    ssize_t got = recv(client_.get(), buffer, sizeof buffer, MSG_DONTWAIT);
    if (got < 0 && (errno == EAGAIN || errno == EINTR)) return;
    if (got <= 0) {
        disconnect();
        return;
    }
    for (auto& in : reader_.feed(std::string_view(buffer, static_cast<std::size_t>(got)))) {
        // Handling one input can drop the client, for instance when its reply cannot be sent. The
        // remaining inputs of this read are then left alone.
        if (!client_) return;
        switch (in.what) {
        case input::kind::packet:
            // The ack goes out ahead of the reply that on_packet sends.
            if (acks_) send_raw(std::string(1, ACK));
            on_packet(in.payload);
            break;
        case input::kind::corrupt:
            if (acks_) send_raw(std::string(1, NAK));
            break;
        case input::kind::nak:
            // gdb received the last reply damaged; the stored frame is sent again without running
            // the packet a second time.
            if (!last_frame_.empty()) send_raw(last_frame_);
            break;
        case input::kind::interrupt:
            // An interrupt makes sense only while gdb waits for a stop, as its effect is reported
            // by that stop's reply.
            if (waiting_for_stop_) target_.interrupt();
            break;
        case input::kind::ack:
            break;
        }
    }
}

void gdb_server::send_raw(const std::string& bytes) {
    // Without a client the bytes gather in sent_log_, where take_sent picks them up.
    if (!client_) {
        sent_log_ += bytes;
        return;
    }
    outgoing_ += bytes;
    flush();
}

void gdb_server::flush() {
    while (client_ && !outgoing_.empty()) {
        // MSG_NOSIGNAL turns a write to a closed connection into an error return instead of a
        // SIGPIPE, which would end the whole emulator.
        ssize_t put = ::send(client_.get(), outgoing_.data(), outgoing_.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
        if (put < 0 && errno == EINTR) continue;
        // The socket's buffer is full. The rest stays in outgoing_, which makes poll_fds ask for
        // POLLOUT.
        if (put < 0 && errno == EAGAIN) break;
        if (put <= 0) {
            disconnect();
            return;
        }
        outgoing_.erase(0, static_cast<std::size_t>(put));
    }
    // Checked after the loop, so only bytes the socket would not take count towards the limit.
    if (outgoing_.size() > MAX_OUTGOING) disconnect();
}

void gdb_server::disconnect() {
    // Several paths can lead here for one connection; the target is detached only by the first.
    if (!client_) return;
    client_.reset();
    outgoing_.clear();
    waiting_for_stop_ = false;
    say("gdb: disconnected; the process runs on");
    target_.detach();
    // The process runs on, so its last stop is out of date. A final one is kept, and the next
    // client can still be told how the process ended.
    if (!ended_) stop_.reset();
}

void gdb_server::send(const std::string& payload) {
    // Kept whole, so that a nak can be answered with the same bytes.
    last_frame_ = frame(payload);
    send_raw(last_frame_);
}

std::string gdb_server::take_sent() { return std::exchange(sent_log_, {}); }

void gdb_server::stopped(const stop_report& stop) {
    // Stored in either case: if gdb is not waiting now, a later ? packet gets it.
    stop_ = stop;
    if (stop.what != stop_report::kind::signal) ended_ = true;
    if (waiting_for_stop_) answer_stop();
}

void gdb_server::answer_stop() {
    // stop_ must be set here. The flag is cleared first, so one stop is answered once.
    waiting_for_stop_ = false;
    send(stop_reply(*stop_));
}

void gdb_server::resume(bool step, int signal, std::optional<uint64_t> address) {
    // There is no process left to run, so gdb gets the final report again.
    if (ended_) {
        answer_stop();
        return;
    }
    if (address) {
        // rip can be changed only by reading the whole register state and writing it back.
        cpu_state cpu;
        if (!target_.read_cpu(cpu)) {
            send(ERROR_REPLY);
            return;
        }
        cpu.general.rip = *address;
        target_.write_cpu(cpu);
    }
    // The old stop must not answer a ? once the process is running.
    stop_.reset();
    waiting_for_stop_ = true;  // before: the target may stop again at once
    target_.resume(step, signal);
}

// vCont;ACTION[:THREAD]...: the first action for this process (or for
// any thread) is the one taken.
void gdb_server::on_vcont(const std::string& actions) {
    std::size_t at = 0;
    // Using <= lets an empty text through as one empty piece, and at passes the end after the last
    // piece. For thread 1a, s:1a;c takes the step; for another thread the first piece is skipped
    // and c applies.
    while (at <= actions.size()) {
        std::size_t end = actions.find(';', at);
        if (end == std::string::npos) end = actions.size();
        std::string action = actions.substr(at, end - at);
        at = end + 1;
        std::size_t colon = action.find(':');
        // The thread is taken out before the next line cuts action down to what precedes the
        // colon.
        std::string thread = colon == std::string::npos ? "" : action.substr(colon + 1);
        action = action.substr(0, colon);
        if (!thread.empty() && thread != ANY_THREAD) {
            auto number = hex_number(thread);
            if (!number || *number != static_cast<uint64_t>(target_.thread())) continue;
        }
        if (action.empty()) continue;
        char verb = action[0];
        int signal = 0;
        if (verb == 'C' || verb == 'S') {
            auto number = hex_number(action.substr(1));
            if (!number) break;
            signal = linux_signal(static_cast<int>(*number));
        }
        if (verb == 'c' || verb == 'C' || verb == 's' || verb == 'S') {
            // Nothing is sent on success here; the reply is the stop report that follows later.
            resume(verb == 's' || verb == 'S', signal, std::nullopt);
            return;
        }
    }
    // Reached when no action fits this process, or when a signal number cannot be read.
    send(ERROR_REPLY);
}

void gdb_server::on_packet(const std::string& payload) {
    if (payload.empty()) {
        send(UNSUPPORTED);
        return;
    }
    const char kind = payload[0];
    const std::string rest = payload.substr(1);
    // A handler returns false only before it has sent anything, so the error at the end is the
    // packet's single reply. One that has sent its own reply returns true.
    bool well_formed = true;  // else the reply is an error
    switch (kind) {
    case '?':
        if (stop_) answer_stop();
        else waiting_for_stop_ = true;  // answered when the process stops for gdb
        break;
    case 'g':
    case 'G':
    case 'p':
    case 'P':
        well_formed = on_registers(kind, rest);
        break;
    case 'm':
    case 'M':
    case 'X':
        well_formed = on_memory(kind, rest);
        break;
    case 'Z':
    case 'z':
        well_formed = on_breakpoint(kind, rest);
        break;
    case 'c':
    case 's':
    case 'C':
    case 'S':
        well_formed = on_resume(kind, rest);
        break;
    case 'v':
        on_v(rest);
        break;
    case 'D':
        // The reply goes out before the process is let go, and the stop state is cleared because
        // gdb no longer follows the process.
        send(OK);
        waiting_for_stop_ = false;
        if (!ended_) stop_.reset();
        target_.detach();
        break;
    case 'k':
        target_.kill();  // no reply: gdb closes the connection
        break;
    case 'H':
        // There is one thread to choose, so the choice is accepted unread.
        send(OK);
        break;
    case 'T': {
        auto number = hex_number(rest);
        // A thread counts as alive until the process ends; -1 asks about any thread.
        bool alive = !ended_ && (rest == ANY_THREAD || (number && *number == static_cast<uint64_t>(target_.thread())));
        send(alive ? OK : ERROR_REPLY);
        break;
    }
    case 'q':
    case 'Q':
        send(on_query(payload));
        if (payload == "QStartNoAckMode") acks_ = false;  // from the packet after this one's reply
        break;
    default:
        send(UNSUPPORTED);
        break;
    }
    if (!well_formed) send(ERROR_REPLY);
}

// g, G: the whole register file; p, P: one register.
bool gdb_server::on_registers(char kind, const std::string& rest) {
    // Writes start from the current state too: P changes one register in it, and parts of the
    // FXSAVE area outside the register table keep their values under G.
    cpu_state cpu;
    if (!target_.read_cpu(cpu)) return false;
    if (kind == 'g') {
        auto file = read_all_registers(cpu);
        send(to_hex(file.data(), file.size()));
        return true;
    }
    if (kind == 'G') {
        auto file = from_hex(rest);
        // The order matters: the process is written to only after the text has been decoded and
        // has fitted the register file.
        if (!file || !write_all_registers(cpu, *file) || !target_.write_cpu(cpu)) return false;
        send(OK);
        return true;
    }
    if (kind == 'p') {
        auto number = hex_number(rest);
        auto value = number ? read_register(cpu, *number) : std::nullopt;
        if (!value) return false;
        send(to_hex(value->data(), value->size()));
        return true;
    }
    // What remains is P, as NUMBER=VALUE: 10=0010400000000000 sets register 16, rip, to 0x401000,
    // lowest byte first.
    std::size_t equals = rest.find('=');
    if (equals == std::string::npos) return false;
    auto number = hex_number(rest.substr(0, equals));
    auto value = from_hex(rest.substr(equals + 1));
    if (!number || !value || !write_register(cpu, *number, *value) || !target_.write_cpu(cpu)) return false;
    send(OK);
    return true;
}

// m: read; M: write hex; X: write binary.
bool gdb_server::on_memory(char kind, const std::string& rest) {
    if (kind == 'm') {
        auto range = hex_pair(rest);
        if (!range) return false;
        // A byte takes two hex digits, so 8192 bytes fill a reply of 16384. A longer request gets
        // a shorter answer, and gdb asks for the rest.
        std::size_t size = range->second < MAX_PAYLOAD / 2 ? range->second : MAX_PAYLOAD / 2;
        auto bytes = target_.read_memory(range->first, size);
        // No bytes at all is an error; a read that got only part of the range is answered with
        // that part.
        if (bytes.empty() && size > 0) return false;
        send(to_hex(bytes.data(), bytes.size()));
        return true;
    }
    // The first colon ends the address and length. Binary data after it may contain further
    // colons.
    std::size_t colon = rest.find(':');
    if (colon == std::string::npos) return false;
    auto range = hex_pair(rest.substr(0, colon));
    auto data = kind == 'M' ? from_hex(rest.substr(colon + 1)) : unescape_binary(rest.substr(colon + 1));
    // The length counts the decoded bytes, so it is compared after the escapes are undone.
    if (!range || !data || data->size() != range->second) return false;
    // gdb tests whether X is understood by writing zero bytes; that gets OK without touching the
    // process.
    if (!data->empty() && !target_.write_memory(range->first, *data)) return false;
    send(OK);
    return true;
}

// Z, z: software breakpoints only; gdb falls back on its own for the rest.
bool gdb_server::on_breakpoint(char kind, const std::string& rest) {
    if (!starts_with(rest, "0,")) {
        send(UNSUPPORTED);
        return true;
    }
    // After the type comes ADDRESS,KIND. The kind must be a valid number but is not used.
    auto range = hex_pair(rest.substr(2));
    if (!range) return false;
    bool done = kind == 'Z' ? target_.insert_breakpoint(range->first) : target_.remove_breakpoint(range->first);
    if (!done) return false;
    send(OK);
    return true;
}

// c, s: [ADDRESS]; C, S: SIGNAL[;ADDRESS].
bool gdb_server::on_resume(char kind, const std::string& rest) {
    const bool step = kind == 's' || kind == 'S';
    std::optional<uint64_t> address;
    if (kind == 'c' || kind == 's') {
        // The assignment inside the condition is meant: it stores the address and tests it at
        // once. Without an address the process goes on from its present pc.
        if (!rest.empty() && !(address = hex_number(rest))) return false;
        resume(step, 0, address);
        return true;
    }
    std::size_t semicolon = rest.find(';');
    // Without a semicolon substr takes the whole text. C0b gives 11, gdb's number for SIGSEGV.
    auto number = hex_number(rest.substr(0, semicolon));
    if (!number || (semicolon != std::string::npos && !(address = hex_number(rest.substr(semicolon + 1))))) return false;
    resume(step, linux_signal(static_cast<int>(*number)), address);
    return true;
}

void gdb_server::on_v(const std::string& rest) {
    if (rest == "Cont?") {
        // The actions on_vcont carries out; gdb uses vCont only if the answer suits it.
        send("vCont;c;C;s;S");
    } else if (starts_with(rest, "Cont;")) {
        on_vcont(rest.substr(5));
    } else if (starts_with(rest, "Kill")) {
        // Unlike k, this form expects a reply, and it is sent before the process dies.
        send(OK);
        target_.kill();
    } else {
        send(UNSUPPORTED);
    }
}

std::string gdb_server::on_query(const std::string& payload) {
    if (payload == "qSupported" || starts_with(payload, "qSupported:"))
        return "PacketSize=" + hex_of(MAX_PAYLOAD) + ";qXfer:features:read+;swbreak+;QStartNoAckMode+;vContSupported+";
    if (payload == "QStartNoAckMode") return OK;
    const std::string features = "qXfer:features:read:";
    if (starts_with(payload, features)) {
        std::string annex_and_range = payload.substr(features.size());
        std::size_t colon = annex_and_range.find(':');
        if (colon == std::string::npos || annex_and_range.substr(0, colon) != TARGET_XML) return "E00";
        auto range = hex_pair(annex_and_range.substr(colon + 1));
        if (!range) return ERROR_REPLY;
        const std::string& xml = target_xml();
        if (range->first >= xml.size()) return "l";
        std::size_t size = range->second < MAX_PAYLOAD - 1 ? range->second : MAX_PAYLOAD - 1;
        std::string piece = xml.substr(range->first, size);
        return (range->first + piece.size() >= xml.size() ? "l" : "m") + piece;
    }
    if (payload == "qAttached") return "1";  // gdb's quit then detaches and leaves the process be
    if (payload == "qC") return "QC" + hex_of(static_cast<uint32_t>(target_.thread()));
    if (payload == "qfThreadInfo") return "m" + hex_of(static_cast<uint32_t>(target_.thread()));
    if (payload == "qsThreadInfo") return "l";
    if (starts_with(payload, "qSymbol")) return OK;
    return UNSUPPORTED;
}

}  // namespace tyxemu::gdb
