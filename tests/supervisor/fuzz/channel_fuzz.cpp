// Fuzzes what the supervisor reads from process 1: the input is split into
// a state file and a run of channel messages, which the handshake, the
// start at load, the spawn waits of starts, restarts and retries, and the
// event loop all read. The supervisor must end only through exit_process,
// however the answers come, with every record's run state consistent.
#include <cstring>

#include "fuzz_kernel.h"
#include "native.h"
#include "supervisor/job_file.h"
#include "supervisor/spawn.h"
#include "supervisor/supervisor.h"

using fuzz_kernel::check;

namespace {

void load_table() {
    const char* const labels[] = {"a", "b", "c", "d"};
    job_count = 0;
    for (const char* label : labels) {
        job_spec& job = job_table[job_count++];
        reset_job_spec(job);
        std::strcpy(job.program, "/bin/x");
        std::strcpy(job.label, label);
        job.args_buf[0] = 'x';
        job.args_buf[1] = '\0';
        job.argv[0] = job.args_buf;
        job.argv[1] = nullptr;
        job.run_at_load = 1;
        job.keep_alive = job_count % 2;
        job.request_number = 0;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    size_t state_size = data[0] < size - 1 ? data[0] : size - 1;
    // The table stands as if loaded; the directory holds nothing more.
    load_table();
    next_request_number = 1;
    wedge_warned = 0;
    fuzz_kernel::reset_clock();
    fuzz_kernel::set_file("/proc/tyxinit", data + 1, state_size);
    fuzz_kernel::set_channel(data + 1 + state_size, size - 1 - state_size);
    try {
        supervisor_main();
    } catch (const fuzz_kernel::process_exit&) {
    }
    // A stopped record never keeps a request number that an exit could match.
    for (int32_t i = 0; i < job_count; i++) check(job_table[i].pid != 0 || job_table[i].request_number == 0);
    // Only a stopped KeepAlive job waits for a restart.
    for (int32_t i = 0; i < job_count; i++) {
        check(job_table[i].restart_pending == 0 || (job_table[i].pid == 0 && job_table[i].keep_alive != 0));
    }
    return 0;
}
