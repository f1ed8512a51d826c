// Test helpers for tyxinitd's modules on the fake kernel: a clean supervisor
// state, job directories served by sys_getdents, and a scripted process 1
// on the far end of the channel.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <string>
#include <vector>

#include "fake_kernel.h"
#include "native.h"
#include "supervisor/job_file.h"

namespace supervisor_test {

// Empties the job table and sets every run-time variable to its start value.
void reset_supervisor();

// The text of a valid job file: its Program line, then the extra lines.
std::string job_text(const std::string& program, const std::string& extra = "");

// One directory record: a name and the entry type of byte 18 (a regular
// file unless said otherwise); a name of "" stands for a record whose
// d_reclen is 0.
struct directory_entry {
    std::string name;
    uint8_t type = ENTRY_TYPE_REGULAR;
    directory_entry(const char* n) : name(n) {}
    directory_entry(std::string n) : name(std::move(n)) {}
    directory_entry(std::string n, uint8_t t) : name(std::move(n)), type(t) {}
};
// One sys_getdents batch: the records in order.
using directory_batch = std::vector<directory_entry>;
std::string dirent_bytes(const directory_batch& names);

// Serves "/etc/tyxinit" as a directory whose sys_getdents calls return the
// batches in turn, then 0.
void serve_directory(fake::kernel& k, std::vector<directory_batch> batches);

channel_message message(uint32_t kind, int32_t a = 0, int32_t b = 0, int32_t c = 0);
channel_message ping(int32_t generation = 1);
channel_message spawned(int32_t request_number, int32_t pid);
channel_message exited(int32_t request_number, int32_t pid, int32_t status = 0);

// Process 1 as the supervisor sees it through descriptor 3. Descriptor 1 and
// files still go to the fake kernel's model.
class fake_pid1 {
public:
    enum class kind { message, silence, failure, end_of_channel };
    struct inbound {
        kind what = kind::message;
        std::string bytes;    // message
        int32_t ticks = 0;    // silence: quiet ticks before the next entry
        int16_t revents = 0;  // failure: the bits every poll reports
    };

    explicit fake_pid1(fake::kernel& k);

    // What the supervisor reads next, in order.
    void send(const channel_message& m);
    void send_bytes(const std::string& bytes);
    // As long as that many full poll time-outs (ticks_per_timeout each); a
    // poll with a shorter time-out waits only its share of it.
    void silence(int32_t polls);
    void quiet(int32_t ticks);
    // From here on every poll reports these bits (with or without POLLIN);
    // a read passes over them. A supervisor that polls such a channel more
    // than FAILURE_POLL_LIMIT times is spinning: the test fails and ends.
    void fail_channel(int16_t revents);
    static constexpr int32_t FAILURE_POLL_LIMIT = 3;
    void close_channel();
    // From now on, what is sent waits until the supervisor writes
    // "tyxinitd: ready" (after the answers of its start at load).
    void hold_until_ready();

    // Called for every spawn request written; the default answers it at the
    // end of the queue with the pid 100 + its request number.
    std::function<void(const spawn_request&)> on_spawn;
    void answer_in_order(const spawn_request& request);

    // Ticks that pass during a poll time-out of SUPERVISOR_POLL_TIMEOUT; a
    // shorter one lasts its share. 100 is the kernel's own reckoning.
    int32_t ticks_per_timeout = 100;
    // Result of the supervisor's next writes to the channel (0: full size).
    std::deque<int32_t> write_results;

    std::vector<spawn_request> spawns;
    std::vector<int32_t> spawn_times;      // clock when each request was written
    std::vector<channel_message> controls; // channel_messages written
    std::vector<int32_t> poll_timeouts;    // of each poll of the channel
    // The story: "spawn <n> <label>", "hello", "pong", "console: <line>",
    // "read <kind>" for each message the supervisor reads.
    std::vector<std::string> events;
    int32_t channel_reads = 0;

private:
    int64_t on_read(fake::call_record& r);
    int64_t on_write(fake::call_record& r);
    int64_t on_poll(fake::call_record& r);
    void skip_silence();

    fake::kernel& k_;
    void enqueue(inbound entry);

    std::deque<inbound> inbox_;
    std::deque<inbound> held_;
    bool holding_ = false;
    std::string console_line_;
    int32_t failure_polls_ = 0;
};

// The console output cut into lines (each without its "\n").
std::vector<std::string> console_lines(const fake::kernel& k);

// Runs supervisor_main until it exits, as it must, and returns normally.
void run_supervisor();

}  // namespace supervisor_test
