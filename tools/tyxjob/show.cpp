/*
 * Runs the supervisor's parser on one file and prints the record it fills, or the reason there is
 * none. show_file first resets the shared host kernel and the job table, since both are global
 * state that the parser works on. Text fields then pass through quoted, and the argument and
 * environment vectors through vector_text, so that odd bytes stay visible.
 */
#include "tools/tyxjob/show.h"

#include <cstdio>

#include "supervisor/job_directory.h"
#include "supervisor/job_file.h"
#include "tools/tyxjob/host_kernel.h"

namespace tyxjob {

namespace {

constexpr unsigned char FIRST_PRINTABLE = 0x20;
constexpr unsigned char LAST_PRINTABLE = 0x7e;
// Five bytes: the four characters of the escape and the closing NUL.
constexpr size_t HEX_ESCAPE_SIZE = sizeof "\\xff";

// C escapes for what does not print, so that blanks and NULs show.
std::string quoted(const char* bytes, size_t length) {
    std::string out = "\"";
    for (size_t i = 0; i < length; i++) {
        // Where char is signed, byte 0xe9 would be negative and print as ffffffe9; unsigned, it
        // gives \xe9.
        const auto c = static_cast<unsigned char>(bytes[i]);
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c == '\t') {
            out += "\\t";
        } else if (c == '\0') {
            out += "\\0";
        } else if (c < FIRST_PRINTABLE || c > LAST_PRINTABLE) {
            char escape[HEX_ESCAPE_SIZE];
            std::snprintf(escape, sizeof escape, "\\x%02x", c);
            out += escape;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out + "\"";
}

// Stops at the first NUL, so buffers that hold several words need the overload with a length.
std::string quoted(const char* text) { return quoted(text, std::char_traits<char>::length(text)); }

// Each entry after a space; nothing at all for an empty vector.
std::string vector_text(char* const* vector, int32_t limit) {
    std::string out;
    // The limit is tested before the entry is read, so a full vector without a closing null is not
    // overrun.
    for (int32_t i = 0; i < limit && vector[i] != nullptr; i++) out += " " + quoted(vector[i]);
    return out;
}

// The bytes of args_buf that the argument vector uses: up to the end of its
// last word.
size_t args_used(const job_spec& job) {
    size_t used = 0;
    for (int32_t i = 0; i < MAX_JOB_ARGS && job.argv[i] != nullptr; i++) {
        // Offset of the word in args_buf plus its length. With "ls" at 0 and "-l" at 3 the ends
        // are 2 and 5, so five bytes are shown, including the NUL between the words but not the
        // last one.
        size_t end = static_cast<size_t>(job.argv[i] - job.args_buf) + std::char_traits<char>::length(job.argv[i]);
        if (end > used) used = end;
    }
    return used;
}

}  // namespace

int show_file(const std::string& path, std::ostream& out) {
    const size_t slash = path.rfind('/');
    // Only the last path component is kept: "jobs/web" is shown to the parser as "web" in the job
    // directory.
    const std::string guest = JOB_DIRECTORY_PREFIX + (slash == std::string::npos ? path : path.substr(slash + 1));
    host_kernel& k = kernel();
    k.clear();
    // After clear no host folder is set, so this file is the only one the parser can open.
    k.files[guest] = path;
    // Must come before the parse, as the record is read from slot 0 below.
    job_count = 0;
    if (parse_job_file(guest.c_str()) != 0) {
        out << (k.console.empty() ? "tyxjob: " + path + ": empty or unreadable; the supervisor skips it\n"
                                  : k.console);
        return 1;
    }
    const job_spec& j = job_table[0];
    out << "label " << quoted(j.label) << "\n"
        << "program " << quoted(j.program) << "\n"
        << "argv" << vector_text(j.argv, MAX_JOB_ARGS) << "\n"
        << "args_buf " << quoted(j.args_buf, args_used(j)) << "\n"
        << "envp" << vector_text(j.envp, MAX_JOB_ENV) << "\n"
        << "env_buf " << quoted(j.env_buf, static_cast<size_t>(j.env_used)) << "\n"
        << "env_used " << j.env_used << "\n"
        << "env_count " << j.env_count << "\n"
        << "stdin_path " << quoted(j.stdin_path) << "\n"
        << "stdout_path " << quoted(j.stdout_path) << "\n"
        << "stderr_path " << quoted(j.stderr_path) << "\n"
        << "run_at_load " << j.run_at_load << "\n"
        << "keep_alive " << j.keep_alive << "\n"
        << "disabled " << j.disabled << "\n"
        << "throttle_interval " << j.throttle_interval << "\n"
        << "controlling_terminal " << j.controlling_terminal << "\n"
        << "section_path " << quoted(j.section_path) << "\n"
        << "pid " << j.pid << "\n"
        << "request_number " << j.request_number << "\n"
        << "start_time " << j.start_time << "\n";
    return 0;
}

}  // namespace tyxjob
