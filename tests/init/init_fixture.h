// A fixture for process 1's modules on the fake kernel: process 1's state
// starts from its initial values in every test, and a few small fakes stand
// in for the channel, the children and the calls that only need an answer.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <deque>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "fake_kernel.h"
#include "native.h"
#include "init/job_table.h"
#include "init/process_state.h"
#include "init/reports.h"
#include "init/spawn.h"

namespace nc = native_call;

// Thrown by a fake to leave one of process 1's endless loops.
struct leave_loop {};

struct child_end {
    int32_t pid;
    int32_t status;
};

// Everything a test of process 1 needs, usable as a fixture (init_test) or
// on its own, one per row of a table of cases.
struct init_harness {
    static constexpr int32_t CHANNEL = 7;
    static constexpr int32_t SUPERVISOR = 40;
    // The pair that every socketpair hands out unless a test says otherwise:
    // a job's gate, seen from process 1 and from the child.
    static constexpr int32_t GATE = 3;
    static constexpr int32_t GATE_CHILD = 4;

    init_harness() {
        process1 = {};
        running_jobs = {};
        forget_owed_answers();
        k.add_file("/proc/tyxinit", "");
        k.on(nc::wait, [this](fake::call_record& r) { return next_child_end(r); });
        k.on(nc::read, [this](fake::call_record& r) { return read(r); });
        // The channel and the gates take every write whole.
        k.on(nc::write, [this](fake::call_record& r) {
            if (k.descriptor(static_cast<int32_t>(r.args[0])) == nullptr) return r.args[2];
            return k.model(r);
        });
        socket_pair(GATE, GATE_CHILD);
        // Calls whose result only matters where a test scripts a failure.
        for (int32_t number : {nc::mkdir, nc::mount, nc::mknod, nc::setsid, nc::ioctl, nc::kill}) answer(number, 0);
        answer(nc::exec, -1);
    }

    // The two descriptors that the next socketpairs hand out; reads of the
    // second are a gate's, from the child's side.
    void socket_pair(int32_t first, int32_t second) {
        gate_child = second;
        k.on(nc::socketpair, [first, second](fake::call_record& r) {
            auto* pair = reinterpret_cast<int32_t*>(r.args[3]);
            pair[0] = first;
            pair[1] = second;
            return int64_t{0};
        });
    }

    // Reads of the current channel return what send() queued, one message a
    // read, and 0 once nothing is left (the supervisor closed its end).
    void serve_channel() { serving_channel = true; }

    // Answers every call of a number with one result.
    void answer(int32_t number, int64_t result) {
        k.on(number, [result](fake::call_record&) { return result; });
    }

    // Process 1 connected to a supervisor on CHANNEL that has adopted what
    // the state file lists (it has spoken since its hello).
    void connect(int32_t now = 0) {
        process1.channel_fd = CHANNEL;
        process1.supervisor_pid = SUPERVISOR;
        process1.last_ping_time = now;
        process1.last_pong_time = now;
        process1.supervisor_listening = 1;
        k.now = now;
        serve_channel();
    }

    // One write of the supervisor: the next read of the channel returns it.
    void send(const void* bytes, size_t size) {
        incoming.emplace_back(static_cast<const char*>(bytes), size);
    }
    void send(const channel_message& message) { send(&message, sizeof message); }
    void send(const spawn_request& request) { send(&request, sizeof request); }

    // Every channel_message that process 1 wrote to the channel.
    std::vector<channel_message> sent(int32_t fd = CHANNEL) const {
        std::vector<channel_message> out;
        for (const auto& c : k.calls_of(nc::write)) {
            if (c.args[0] != fd) continue;
            EXPECT_EQ(c.bytes.size(), sizeof(channel_message));
            channel_message m{};
            std::memcpy(&m, c.bytes.data(), std::min(c.bytes.size(), sizeof m));
            out.push_back(m);
        }
        return out;
    }

    // The text of each write_state_file, in order.
    std::vector<std::string> state_texts() const {
        std::vector<std::string> out;
        int64_t state_fd = -1;
        for (const auto& c : k.calls) {
            if (c.number == nc::open && c.texts[0] == "/proc/tyxinit" && c.args[1] == OPEN_WRITE) {
                state_fd = c.result;
            } else if (c.number == nc::write && state_fd >= 0 && c.args[0] == state_fd) {
                out.push_back(c.bytes);
            } else if (c.number == nc::close && c.args[0] == state_fd) {
                state_fd = -1;
            }
        }
        return out;
    }

    // Everything written to descriptor 1, whatever file it stands for.
    std::string fd1_text() const {
        std::string out;
        for (const auto& c : k.calls_of(nc::write)) {
            if (c.args[0] == 1) out += c.bytes;
        }
        return out;
    }

    // The calls made, one readable line each, from the index given.
    std::vector<std::string> trace(size_t from = 0) const;

    fake::kernel k;
    std::deque<std::string> incoming;   // what the channel's next reads return
    std::deque<child_end> ended;        // what the next non-blocking waits reap
    bool serving_channel = false;
    int32_t gate_child = GATE_CHILD;
    // What the child's next reads of its gate return; once it is used up, the
    // gate has closed (0). By default process 1 told the pid and opened it.
    std::deque<std::string> gate_messages = {std::string(GATE_PID_SIZE, '\x15'),
                                             std::string(1, GATE_OPEN)};
    // Answers to a wait for one pid: its status and pid when it has ended,
    // -1 when it is no child; a pid not named here still runs (0).
    std::map<int32_t, child_end> ended_pids;
    std::map<int32_t, bool> not_children;

    int64_t read(fake::call_record& r) {
        if (r.args[0] == gate_child) return read_gate(r);
        if (serving_channel) return read_channel(r);
        return k.model(r);
    }

    int64_t read_gate(fake::call_record& r) {
        if (gate_messages.empty()) return 0;
        std::string message = gate_messages.front();
        gate_messages.pop_front();
        size_t count = std::min<size_t>(message.size(), static_cast<size_t>(r.args[2]));
        std::memcpy(reinterpret_cast<void*>(r.args[1]), message.data(), count);
        return static_cast<int64_t>(count);
    }

    int64_t read_channel(fake::call_record& r) {
        if (r.args[0] != process1.channel_fd || process1.channel_fd < 0) {
            ADD_FAILURE() << "read of descriptor " << r.args[0] << " that is not the channel";
            return -1;
        }
        if (incoming.empty()) return 0;  // the supervisor closed its end
        std::string message = incoming.front();
        incoming.pop_front();
        size_t count = std::min<size_t>(message.size(), static_cast<size_t>(r.args[2]));
        std::memcpy(reinterpret_cast<void*>(r.args[1]), message.data(), count);
        return static_cast<int64_t>(count);
    }

    int64_t next_child_end(fake::call_record& r) {
        EXPECT_EQ(r.args[2], WAIT_NO_HANG) << "process 1 must never block in sys_wait";
        if (r.args[0] != WAIT_ANY_CHILD) return wait_for_pid(r);
        if (ended.empty()) return 0;
        child_end end = ended.front();
        ended.pop_front();
        *reinterpret_cast<int32_t*>(r.args[1]) = end.status;
        return end.pid;
    }

    int64_t wait_for_pid(fake::call_record& r) {
        auto pid = static_cast<int32_t>(r.args[0]);
        if (not_children.count(pid) != 0) return -1;
        auto found = ended_pids.find(pid);
        if (found == ended_pids.end()) return 0;
        *reinterpret_cast<int32_t*>(r.args[1]) = found->second.status;
        ended_pids.erase(found);
        not_children[pid] = true;  // reaped now
        return pid;
    }
};

class init_test : public ::testing::Test, protected init_harness {};

inline channel_message message(uint32_t kind, int32_t a = 0, int32_t b = 0, int32_t c = 0) {
    return channel_message{kind, a, b, c};
}

// Beside the message type, where GoogleTest's lookup finds them.
namespace tyxos {
inline bool operator==(const channel_message& x, const channel_message& y) {
    return x.kind == y.kind && x.a == y.a && x.b == y.b && x.c == y.c;
}

inline std::ostream& operator<<(std::ostream& out, const channel_message& m) {
    return out << "{" << m.kind << ", " << m.a << ", " << m.b << ", " << m.c << "}";
}
}  // namespace tyxos

// A request as the supervisor packs one: strings back to back from offset 0.
spawn_request make_request(int32_t request_number, const std::string& label, const std::string& program,
                           const std::vector<std::string>& args = {}, const std::vector<std::string>& env = {});
