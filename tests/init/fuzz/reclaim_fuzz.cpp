// Fuzzes reclaim_running_jobs' reading of the state file: any bytes as the
// file's content. What it takes back must be well-formed entries, and the
// text that write_state_file makes of them must read back as the same
// entries (when no number in them is negative, which the grammar cannot
// carry). The fake kernel of the unit tests answers, without GoogleTest.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "fake_kernel.h"
#include "init/job_table.h"
#include "init/process_state.h"
#include "init/state_file.h"

namespace {

constexpr int32_t STATE_FD = 3;

std::string content;  // what the next read of the state file returns
std::string written;  // what the last write of it carried

void check(bool ok) {
    if (!ok) std::abort();
}

bool same_tables(const running_job_table& a, const running_job_table& b) {
    for (int i = 0; i < MAX_RUNNING_JOBS; i++) {
        const running_job& x = a.entries[i];
        const running_job& y = b.entries[i];
        if (x.pid != y.pid) return false;
        if (x.pid == 0) continue;
        if (x.request_number != y.request_number || x.start_time != y.start_time) return false;
        if (std::strcmp(x.label, y.label) != 0) return false;
    }
    return true;
}

bool has_negative_number(const running_job_table& table) {
    for (const running_job& job : table.entries) {
        if (job.pid != 0 && (job.request_number < 0 || job.start_time < 0)) return true;
    }
    return false;
}

// The calls reclaim and write_state_file make, each checked; any other
// call is the fake kernel's misuse, which aborts.
void answer_state_file_calls(fake::kernel& k) {
    namespace nc = native_call;
    k.on(nc::open, [](fake::call_record& call) -> int64_t {
        check(call.texts[0] == STATE_FILE_PATH);
        return STATE_FD;
    });
    k.on(nc::read, [](fake::call_record& call) -> int64_t {
        check(call.args[0] == STATE_FD && call.args[2] == RECLAIM_READ_LIMIT);
        size_t n = std::min(content.size(), static_cast<size_t>(call.args[2]));
        std::memcpy(reinterpret_cast<void*>(call.args[1]), content.data(), n);
        return static_cast<int64_t>(n);
    });
    k.on(nc::write, [](fake::call_record& call) -> int64_t {
        if (call.args[0] == STATE_FD) {
            check(call.args[2] <= STATE_TEXT_LONGEST);
            written = call.bytes;
        }
        return call.args[2];
    });
    k.on(nc::close, [](fake::call_record&) -> int64_t { return 0; });
    k.on(nc::uptime, [](fake::call_record&) -> int64_t { std::abort(); });  // reclaim keeps the old start times
    k.on(nc::wait, [](fake::call_record& call) -> int64_t {
        check(call.args[0] > 0);
        return 0;  // every reclaimed job still runs
    });
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // Set up once, its record of calls emptied for each input: a kernel
    // made afresh each time would halve the fuzzer's pace.
    static fake::kernel k;
    static const bool answering = [] {
        answer_state_file_calls(k);
        return true;
    }();
    check(answering);
    k.calls.clear();
    process1 = {};
    running_jobs = {};
    content.assign(reinterpret_cast<const char*>(data), size);
    reclaim_running_jobs();

    int used = 0;
    for (const running_job& job : running_jobs.entries) {
        if (job.pid == 0) continue;
        check(job.pid > 0);
        size_t length = std::strlen(job.label);
        check(length > 0 && length < LABEL_SIZE);
        check(job.label[0] != ' ' && std::strchr(job.label, '\n') == nullptr);
        used++;
    }
    // Entries are filled from index 0 without gaps.
    for (int i = 0; i < MAX_RUNNING_JOBS; i++) check((running_jobs.entries[i].pid != 0) == (i < used));

    write_state_file();
    if (has_negative_number(running_jobs)) return 0;
    running_job_table first = running_jobs;
    running_jobs = {};
    content = written;
    reclaim_running_jobs();
    check(same_tables(first, running_jobs));
    return 0;
}
