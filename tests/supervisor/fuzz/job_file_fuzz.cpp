// Fuzzes the job-file parser: the input is one file's bytes, and its length
// chooses how many records the table already holds (so that a job file as
// it stands is an input). A record that loads
// must keep every rule of the format, and its spawn request must carry the
// same vectors back to process 1's reader.
#include <cstring>

#include "fuzz_kernel.h"
#include "native.h"
#include "supervisor/job_file.h"
#include "supervisor/spawn.h"

using fuzz_kernel::check;

namespace {

constexpr char PATH[] = "/etc/tyxinit/fuzz.job";

void check_text(const char* field, size_t size) { check(std::memchr(field, '\0', size) != nullptr); }

bool inside(const char* p, const char* buffer, size_t size) { return p >= buffer && p < buffer + size; }

void check_vector(char* const* vector, int32_t count, const char* buffer, size_t size) {
    for (int32_t i = 0; i < count; i++) {
        check(vector[i] != nullptr && inside(vector[i], buffer, size));
        check(std::memchr(vector[i], '\0', buffer + size - vector[i]) != nullptr);
    }
    check(vector[count] == nullptr);
}

int32_t count_of(char* const* vector) {
    int32_t n = 0;
    while (vector[n] != nullptr) n++;
    return n;
}

void check_record(const job_spec& job) {
    check_text(job.label, sizeof job.label);
    check_text(job.program, sizeof job.program);
    check_text(job.stdin_path, sizeof job.stdin_path);
    check_text(job.stdout_path, sizeof job.stdout_path);
    check_text(job.stderr_path, sizeof job.stderr_path);
    check_text(job.section_path, sizeof job.section_path);
    check(job.program[0] != '\0' && job.label[0] != '\0');
    check(job.throttle_interval >= 1);
    check(job.run_at_load <= 1 && job.keep_alive <= 1 && job.disabled <= 1 && job.controlling_terminal <= 1);
    check(job.pid == 0 && job.start_time == 0);

    int32_t args = count_of(job.argv);
    check(args >= 1 && args <= MAX_JOB_ARGS);
    check_vector(job.argv, args, job.args_buf, sizeof job.args_buf);
    // Without Args the program path is the one argument, blanks and all;
    // words split from Args carry none.
    bool path_alone = args == 1 && std::strcmp(job.argv[0], job.program) == 0;
    for (int32_t i = 0; i < args && !path_alone; i++) {
        check(job.argv[i][0] != '\0' && std::strpbrk(job.argv[i], " \t") == nullptr);
    }
    check(job.env_count >= 0 && job.env_count <= MAX_JOB_ENV);
    check_vector(job.envp, job.env_count, job.env_buf, sizeof job.env_buf);
    int32_t used = 0;
    for (int32_t i = 0; i < job.env_count; i++) used += static_cast<int32_t>(std::strlen(job.envp[i])) + 1;
    check(used == job.env_used && used <= ENV_BUFFER_SIZE);
}

void check_round_trip(const job_spec& job) {
    spawn_request request;
    check(build_spawn_request(request, job, 1) == 0);
    spawn_vectors vectors;
    read_spawn_request(request, vectors);
    check(std::strcmp(request.label, job.label) == 0);
    check(std::strcmp(request.program, job.program) == 0);
    check(static_cast<int32_t>(vectors.arg_count) == count_of(job.argv));
    for (uint32_t i = 0; i < vectors.arg_count; i++) check(std::strcmp(vectors.argv[i], job.argv[i]) == 0);
    check(static_cast<int32_t>(vectors.env_count) == job.env_count);
    for (uint32_t i = 0; i < vectors.env_count; i++) check(std::strcmp(vectors.envp[i], job.envp[i]) == 0);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    job_count = static_cast<int32_t>(size % (MAX_JOBS + 1));
    if (job_count < MAX_JOBS) std::memset(&job_table[job_count], 0xa5, sizeof(job_spec));  // a refused file's leftovers
    int32_t before = job_count;
    fuzz_kernel::set_file(PATH, data, size);
    int32_t result = parse_job_file(PATH);
    check(result == 0 || result == -1);
    check(job_count == before + (result == 0 ? 1 : 0));
    if (result == 0) {
        check_record(job_table[before]);
        check_round_trip(job_table[before]);
    }
    return 0;
}
