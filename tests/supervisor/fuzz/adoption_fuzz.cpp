// Fuzzes adoption: the input is the state file's text. Whatever it holds,
// an adopted record carries a pid, and no adopted request number lies above
// the number from which the supervisor goes on counting.
#include <cstring>

#include "fuzz_kernel.h"
#include "supervisor/adoption.h"
#include "supervisor/job_file.h"

using fuzz_kernel::check;

namespace {

const char* const LABELS[] = {"getty", "web", "1", "my job", "a b ", "getty", "", "x"};

void load_table() {
    job_count = 0;
    for (const char* label : LABELS) {
        job_spec& job = job_table[job_count++];
        reset_job_spec(job);
        std::strcpy(job.program, "/bin/x");
        std::strcpy(job.label, label);
        job.request_number = 0;
    }
    // A label of 63 characters, the longest a record holds.
    std::memset(job_table[job_count - 1].label, 'L', LABEL_SIZE - 1);
    job_table[job_count - 1].label[LABEL_SIZE - 1] = '\0';
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    load_table();
    fuzz_kernel::set_file(STATE_FILE_PATH, data, size);
    uint32_t highest = adopt_running_jobs();
    for (int32_t i = 0; i < job_count; i++) {
        const job_spec& job = job_table[i];
        if (job.pid == 0) continue;
        check(job.label[0] != '\0');
        check(static_cast<uint32_t>(job.request_number) <= highest);
        check(memmem(data, size, job.label, std::strlen(job.label)) != nullptr);
    }
    // Of two records with one label only the first can be adopted.
    check(job_table[5].pid == 0);
    return 0;
}
