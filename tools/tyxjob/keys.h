// The keys of a job file as tyxjob talks about them: their spelling, the
// record field each fills and how. The parser has its own tables; the tests
// check that the parser reads every key named here, in the section named.
#pragma once

#include <cstdint>
#include <string_view>

#include "supervisor/job_file.h"

namespace tyxjob {

enum class key_kind { text, flag, args, throttle, environment, section_path };

struct key_info {
    std::string_view name;
    key_kind kind;
    char (job_spec::*text)[PATH_SIZE] = nullptr;  // text keys of path size
    uint32_t job_spec::*flag = nullptr;
};

// Every key of the main section, then Path, the S-section's one key.
inline constexpr key_info KEYS[] = {
    {"Label", key_kind::text},
    {"Program", key_kind::text, &job_spec::program},
    {"StandardIn", key_kind::text, &job_spec::stdin_path},
    {"StandardOut", key_kind::text, &job_spec::stdout_path},
    {"StandardError", key_kind::text, &job_spec::stderr_path},
    {"RunAtLoad", key_kind::flag, nullptr, &job_spec::run_at_load},
    {"KeepAlive", key_kind::flag, nullptr, &job_spec::keep_alive},
    {"Disabled", key_kind::flag, nullptr, &job_spec::disabled},
    {"ControllingTerminal", key_kind::flag, nullptr, &job_spec::controlling_terminal},
    {"Args", key_kind::args},
    {"ThrottleInterval", key_kind::throttle},
    {"Environment", key_kind::environment},
    {"Path", key_kind::section_path, &job_spec::section_path},
};

// The key of that name in any case of A-Z, or null.
const key_info* find_key(std::string_view name);

// The key nearest to a misspelt name (at most two edits away), or null.
const key_info* nearest_key(std::string_view name);

// The text a text key fills (Label's is shorter than the paths).
const char* text_field(const key_info& key, const job_spec& job);

}  // namespace tyxjob
