// Job definition files and the job table they fill.
//
// One file in /etc/tyxinit whose name ends in ".job" becomes one job_spec:
// LF-separated lines, "#" starts a comment, blanks around keys and values
// are stripped, "[" opens a section (an S-section when the next character
// is "S" or "s"), every other line is Key=Value with keys compared without
// regard to the case of A-Z. Texts too long for a field are cut silently.
#pragma once

#include <stdint.h>

#include "native.h"

constexpr int32_t MAX_JOBS = 32;

// The file is read with one read; whatever lies beyond is ignored.
constexpr int32_t JOB_FILE_BUFFER_SIZE = 4096;
constexpr int32_t JOB_FILE_READ_LIMIT = JOB_FILE_BUFFER_SIZE - 1;

constexpr int32_t MAX_JOB_ARGS = 16;
constexpr int32_t ARGS_BUFFER_SIZE = 256;
constexpr int32_t MAX_JOB_ENV = 16;
constexpr int32_t ENV_BUFFER_SIZE = 512;

// In steps of THROTTLE_SCALE ticks; a value of 0 or less becomes this.
constexpr int32_t DEFAULT_THROTTLE_INTERVAL = 1;

struct job_spec {
    // The definition: filled once from the file, never changed afterwards.
    char label[LABEL_SIZE];
    char program[PATH_SIZE];
    char* argv[MAX_JOB_ARGS + 1];  // into args_buf, null after the last
    char args_buf[ARGS_BUFFER_SIZE];
    char* envp[MAX_JOB_ENV + 1];   // into env_buf, null after the last
    char env_buf[ENV_BUFFER_SIZE];
    int32_t env_used;              // bytes of env_buf in use, NULs included
    int32_t env_count;
    char stdin_path[PATH_SIZE];
    char stdout_path[PATH_SIZE];
    char stderr_path[PATH_SIZE];
    uint32_t run_at_load;
    uint32_t keep_alive;
    uint32_t disabled;
    int32_t throttle_interval;     // at least 1 once parsed
    uint32_t controlling_terminal;
    char section_path[PATH_SIZE];  // stored only; nothing reads it
    // The run state: the job runs, as far as the supervisor knows, while pid
    // is not 0.
    int32_t pid;
    int32_t request_number;
    int32_t start_time;
    // A KeepAlive job waiting for its next start, due at that tick.
    uint32_t restart_pending;
    int32_t restart_due;
};
static_assert(sizeof(job_spec::label) == 64);
static_assert(sizeof(job_spec::program) == 128);
static_assert(sizeof(job_spec::argv) / sizeof(char*) == 17);
static_assert(sizeof(job_spec::args_buf) == 256);
static_assert(sizeof(job_spec::envp) / sizeof(char*) == 17);
static_assert(sizeof(job_spec::env_buf) == 512);
static_assert(sizeof(job_spec::stdin_path) == 128 && sizeof(job_spec::stdout_path) == 128 &&
              sizeof(job_spec::stderr_path) == 128 && sizeof(job_spec::section_path) == 128);
static_assert(sizeof(job_spec::env_used) == 4 && sizeof(job_spec::env_count) == 4 &&
              sizeof(job_spec::run_at_load) == 4 && sizeof(job_spec::keep_alive) == 4 &&
              sizeof(job_spec::disabled) == 4 && sizeof(job_spec::throttle_interval) == 4 &&
              sizeof(job_spec::controlling_terminal) == 4 && sizeof(job_spec::pid) == 4 &&
              sizeof(job_spec::request_number) == 4 && sizeof(job_spec::start_time) == 4 &&
              sizeof(job_spec::restart_pending) == 4 && sizeof(job_spec::restart_due) == 4);
// Every record's strings fit one spawn request's string area.
static_assert(ARGS_BUFFER_SIZE + ENV_BUFFER_SIZE <= SPAWN_STRINGS_SIZE);
static_assert(MAX_JOB_ARGS <= MAX_SPAWN_ARGS && MAX_JOB_ENV <= MAX_SPAWN_ENV);

// The valid records are the first job_count, in the order their files were
// parsed; that order is the order of starting and of matching.
extern job_spec job_table[MAX_JOBS];
extern int32_t job_count;

// 0 when a record was added, -1 when not.
int32_t parse_job_file(const char* path);

void reset_job_spec(job_spec& job);

// 1 for "yes", "true", "1" or "on" in any case of A-Z, else 0.
int32_t parse_flag(const char* text);

// Leading digits only, in wrapping 32-bit arithmetic; no sign, no blanks
// (the runtime's read_decimal).
int32_t parse_decimal(const char* text);

// Replaces the whole argument vector by the words of the value.
void set_job_args(job_spec& job, const char* value);

// Appends one entry, or does nothing when it does not fit.
void add_job_env(job_spec& job, const char* value);

// Returns the first character that is not a space or tab, and writes NULs
// over the spaces, tabs, CRs and LFs at the end.
char* trim_blanks(char* text);

// What parse_job_file made of one line that was not blank or a comment,
// for tyxjob, which builds this parser with JOB_FILE_OBSERVER and says why a
// line did nothing. Everywhere else the call is an empty inline function.
enum class job_line_outcome : int32_t {
    main_section_header,  // "[" not followed by S or s
    s_section_header,
    no_equals,
    applied,              // a main-section key, applied to job
    ignored,              // a main-section line whose key is not read there
    section_path,         // Path in an S-section, applied to job
    ignored_in_s_section, // any other key in an S-section
};
// offset: where the line begins in the file; key and value are trimmed
// (both null for a header or a line without "=").
#ifdef JOB_FILE_OBSERVER
void observe_job_line(job_line_outcome outcome, int32_t offset, const char* key, const char* value,
                      const job_spec& job);
#else
inline void observe_job_line(job_line_outcome, int32_t, const char*, const char*, const job_spec&) {}
#endif
