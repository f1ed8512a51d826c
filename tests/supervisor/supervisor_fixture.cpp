/*
 * Plays process 1 and the job directory for a supervisor that runs inside the test process, by
 * answering its read, write, poll and getdents calls on the fake kernel. A test resets the
 * supervisor's globals, queues what process 1 is to say, then runs supervisor_main until its exit
 * arrives as an exception. Reads and polls draw on one queue of messages, quiet stretches and
 * failures, while writes are decoded, recorded and may queue answers. Quiet stretches move the
 * fake clock forward.
 */
#include "supervisor_fixture.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>

#include "runtime.h"
#include "supervisor/adoption.h"
#include "supervisor/job_directory.h"
#include "supervisor/spawn.h"
#include "supervisor/supervisor.h"

namespace supervisor_test {

// These are globals that outlast a test, so whatever one test leaves in them would reach the next.
void reset_supervisor() {
    std::memset(job_table, 0, sizeof(job_table));
    job_count = 0;
    next_request_number = 1;
    last_ping_heard = 0;
    wedge_warned = 0;
}

std::string job_text(const std::string& program, const std::string& extra) {
    return "Program=" + program + "\n" + extra;
}

std::string dirent_bytes(const directory_batch& names) {
    std::string out;
    for (const directory_entry& entry : names) {
        const std::string& name = entry.name;
        // Records are 8-aligned, as Linux lays them out.
        size_t length = name.empty() ? DIRENT_NAME_OFFSET + 1 : (DIRENT_NAME_OFFSET + name.size() + 1 + 7) / 8 * 8;
        std::string record(length, '\0');
        // A record for an empty name still has bytes, but claims a length of 0, which a reader
        // that steps by d_reclen could never get past.
        uint16_t reclen = name.empty() ? 0 : static_cast<uint16_t>(length);
        std::memcpy(&record[__builtin_offsetof(linux_dirent64, d_reclen)], &reclen, sizeof reclen);
        record[__builtin_offsetof(linux_dirent64, d_type)] = static_cast<char>(entry.type);
        std::memcpy(&record[DIRENT_NAME_OFFSET], name.data(), name.size());
        out += record;
    }
    return out;
}

// An empty batch yields 0 bytes, which a caller reads as the end of the directory even when more
// batches follow.
void serve_directory(fake::kernel& k, std::vector<directory_batch> batches) {
    k.add_file(JOB_DIRECTORY, "");
    // The handler outlives this call, so it shares ownership of the queue; copies of the handler
    // also drain the same one.
    auto remaining = std::make_shared<std::deque<directory_batch>>(batches.begin(), batches.end());
    k.on(native_call::getdents, [remaining](fake::call_record& r) -> int64_t {
        if (remaining->empty()) return 0;
        std::string bytes = dirent_bytes(remaining->front());
        remaining->pop_front();
        EXPECT_LE(static_cast<int64_t>(bytes.size()), r.args[2]) << "a batch larger than the buffer";
        std::memcpy(reinterpret_cast<void*>(r.args[1]), bytes.data(), bytes.size());
        return static_cast<int64_t>(bytes.size());
    });
}

channel_message message(uint32_t kind, int32_t a, int32_t b, int32_t c) { return channel_message{kind, a, b, c}; }
channel_message ping(int32_t generation) { return message(MSG_PING, PROTOCOL_VERSION, generation); }
channel_message spawned(int32_t request_number, int32_t pid) { return message(MSG_SPAWNED, request_number, pid); }
channel_message exited(int32_t request_number, int32_t pid, int32_t status) {
    return message(MSG_EXITED, request_number, pid, status);
}

// The handlers capture this, so the object must stay in place for as long as the kernel may call
// them.
fake_pid1::fake_pid1(fake::kernel& k) : k_(k) {
    // Descriptor 3 is the channel from the start, so files open above it.
    EXPECT_FALSE(k.is_open(SUPERVISOR_CHANNEL_FD));
    k.add_file("(channel)", "");
    fake::call_record open_channel;
    open_channel.number = native_call::open;
    open_channel.texts = {"(channel)"};
    // Goes to the model directly, which must hand out the channel's number as the next free
    // descriptor.
    EXPECT_EQ(k.model(open_channel), SUPERVISOR_CHANNEL_FD);
    on_spawn = [this](const spawn_request& request) { answer_in_order(request); };
    k.on(native_call::read, [this](fake::call_record& r) { return on_read(r); });
    k.on(native_call::write, [this](fake::call_record& r) { return on_write(r); });
    k.on(native_call::poll, [this](fake::call_record& r) { return on_poll(r); });
}

void fake_pid1::send(const channel_message& m) {
    send_bytes(std::string(reinterpret_cast<const char*>(&m), sizeof m));
}
// Every kind of entry passes through here, so a hold delays silences, failures and the close as
// well as messages, and keeps their order.
void fake_pid1::enqueue(inbound entry) { (holding_ ? held_ : inbox_).push_back(std::move(entry)); }
void fake_pid1::send_bytes(const std::string& bytes) { enqueue({kind::message, bytes, 0, 0}); }
// Converted when queued: a later change of ticks_per_timeout does not alter stretches already
// waiting.
void fake_pid1::silence(int32_t polls) { quiet(polls * ticks_per_timeout); }
void fake_pid1::quiet(int32_t ticks) { enqueue({kind::silence, {}, ticks, 0}); }
void fake_pid1::fail_channel(int16_t revents) { enqueue({kind::failure, {}, 0, revents}); }
void fake_pid1::close_channel() { enqueue({kind::end_of_channel, {}, 0, 0}); }
void fake_pid1::hold_until_ready() { holding_ = true; }

void fake_pid1::answer_in_order(const spawn_request& request) {
    send(spawned(request.request_number, 100 + request.request_number));
}

static std::string kind_name(uint32_t kind) {
    switch (kind) {
    case MSG_WELCOME: return "welcome";
    case MSG_SPAWNED: return "spawned";
    case MSG_EXITED: return "exited";
    case MSG_PING: return "ping";
    }
    return "kind " + std::to_string(kind);
}

// A blocking read does not see the quiet stretches; they only pass time.
void fake_pid1::skip_silence() {
    while (!inbox_.empty() && inbox_.front().what == kind::silence) {
        k_.now += inbox_.front().ticks;
        inbox_.pop_front();
    }
}

int64_t fake_pid1::on_read(fake::call_record& r) {
    if (r.args[0] != SUPERVISOR_CHANNEL_FD) return k_.model(r);
    channel_reads++;
    skip_silence();
    // The failure is taken off the queue, so a message right behind it can still be read.
    if (!inbox_.empty() && inbox_.front().what == kind::failure) inbox_.pop_front();
    // Anything but a message reads as end of file. An end_of_channel entry stays at the front, so
    // later reads return 0 too.
    if (inbox_.empty() || inbox_.front().what != kind::message) return 0;
    std::string bytes = inbox_.front().bytes;
    inbox_.pop_front();
    // A message longer than the buffer is cut and its rest dropped, since the whole entry has
    // already left the queue.
    size_t count = std::min<size_t>(bytes.size(), static_cast<size_t>(r.args[2]));
    std::memcpy(reinterpret_cast<void*>(r.args[1]), bytes.data(), count);
    uint32_t kind = 0;
    std::memcpy(&kind, bytes.data(), std::min<size_t>(bytes.size(), sizeof kind));
    events.push_back("read " + kind_name(kind));
    return static_cast<int64_t>(count);
}

int64_t fake_pid1::on_write(fake::call_record& r) {
    if (r.args[0] == CONSOLE_FD) {
        // The supervisor may write a line in pieces, so text collects here until its newline
        // comes.
        console_line_ += r.bytes;
        for (size_t end; (end = console_line_.find('\n')) != std::string::npos;) {
            events.push_back("console: " + console_line_.substr(0, end));
            if (holding_ && console_line_.substr(0, end) == "tyxinitd: ready") {
                holding_ = false;
                // Held entries go behind what is already queued, so answers to earlier spawn
                // requests are still read first.
                while (!held_.empty()) {
                    inbox_.push_back(std::move(held_.front()));
                    held_.pop_front();
                }
            }
            console_line_.erase(0, end + 1);
        }
    }
    if (r.args[0] != SUPERVISOR_CHANNEL_FD) return k_.model(r);
    int32_t result = static_cast<int32_t>(r.bytes.size());
    if (!write_results.empty()) {
        // A 0 stands for the full size. With {0, -11} queued, the first channel write succeeds and
        // the second returns -11.
        if (write_results.front() != 0) result = write_results.front();
        write_results.pop_front();
    }
    // A failed or short write never reached process 1, so it is neither recorded nor answered.
    if (result != static_cast<int32_t>(r.bytes.size())) return result;
    // The size alone tells a spawn request from a control message, so the two structures must
    // differ in size.
    if (r.bytes.size() == sizeof(spawn_request)) {
        spawn_request request;
        std::memcpy(&request, r.bytes.data(), sizeof request);
        spawns.push_back(request);
        spawn_times.push_back(k_.now);
        events.push_back("spawn " + std::to_string(request.request_number) + " " + request.label);
        // Process 1 answers at once, whatever the test holds back.
        bool was_holding = holding_;
        holding_ = false;
        on_spawn(request);
        holding_ = was_holding;
    } else if (r.bytes.size() == sizeof(channel_message)) {
        channel_message m;
        std::memcpy(&m, r.bytes.data(), sizeof m);
        controls.push_back(m);
        events.push_back(m.kind == MSG_HELLO ? "hello" : m.kind == MSG_PONG ? "pong" : "kind " + std::to_string(m.kind));
    } else {
        ADD_FAILURE() << "a channel write of " << r.bytes.size() << " bytes";
    }
    return result;
}

int64_t fake_pid1::on_poll(fake::call_record& r) {
    auto* fds = reinterpret_cast<pollfd*>(r.args[0]);
    EXPECT_EQ(r.args[1], 1);
    if (fds[0].fd != SUPERVISOR_CHANNEL_FD) return k_.model(r);
    EXPECT_EQ(fds[0].events, POLLIN);
    EXPECT_GE(r.args[2], 0);
    EXPECT_LE(r.args[2], SUPERVISOR_POLL_TIMEOUT);
    poll_timeouts.push_back(static_cast<int32_t>(r.args[2]));
    fds[0].revents = 0;
    // The quiet stretches ahead pass until the time-out or the next entry.
    const int32_t wait = static_cast<int32_t>(r.args[2] * ticks_per_timeout / SUPERVISOR_POLL_TIMEOUT);
    int32_t waited = 0;
    while (!inbox_.empty() && inbox_.front().what == kind::silence) {
        int32_t& quiet = inbox_.front().ticks;
        // With a wait of 100 and stretches of 30 and 80, the first passes whole and the second
        // gives 70, keeping 10 for the next poll. A stretch used up exactly stays as 0 ticks; the
        // test for more than 0 lets the next poll drop it, where a poll with no wait would
        // otherwise time out on it forever.
        if (quiet > 0 && quiet >= wait - waited) {  // a stretch that lasts the time-out out
            quiet -= wait - waited;
            k_.now += wait - waited;
            return 0;
        }
        k_.now += quiet;
        waited += quiet;
        inbox_.pop_front();
    }
    if (inbox_.empty()) {
        // A script that has run out looks like a hang-up, so the supervisor is not left waiting
        // for messages that will never come.
        fds[0].revents = POLLHUP;
    } else if (inbox_.front().what == kind::failure) {
        // Counts over the object's whole life; the fourth such poll fails the test and throws the
        // exit that run_supervisor expects, which breaks the loop.
        if (++failure_polls_ > FAILURE_POLL_LIMIT) {
            ADD_FAILURE() << "the supervisor keeps polling a channel that reports " << inbox_.front().revents;
            throw fake::process_exit{};
        }
        fds[0].revents = inbox_.front().revents;
    } else {
        fds[0].revents = POLLIN;
    }
    return 1;
}

std::vector<std::string> console_lines(const fake::kernel& k) {
    std::vector<std::string> lines;
    std::string text = k.console();
    size_t start = 0;
    for (size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
        lines.push_back(text.substr(start, end - start));
    }
    // Text after the last newline is kept as a line of its own.
    if (start < text.size()) lines.push_back(text.substr(start));
    return lines;
}

// The fake kernel turns the exit into an exception; a plain return from supervisor_main fails the
// test.
void run_supervisor() { EXPECT_THROW(supervisor_main(), fake::process_exit); }

}  // namespace supervisor_test
