/*
 * Turns the text of one job file into one record of job_table. parse_job_file reads the text into
 * a shared buffer, resets the slot at job_count, feeds it line by line to parse_line, fills in
 * defaults and only then counts the record. Lines are cut up in place, so values are copied into
 * the record before the next file overwrites the buffer. argv and envp point into the record's own
 * text, so a copied record would still refer to the original.
 */
#include "supervisor/job_file.h"

#include "runtime.h"

job_spec job_table[MAX_JOBS];
// Records below this index are complete; the slot at it is scratch for the file being parsed. The
// directory loader lowers it again to drop a record whose label is taken.
int32_t job_count = 0;

// Holds the text of the file being parsed; each file overwrites it.
static char file_buffer[JOB_FILE_BUFFER_SIZE];

static bool is_space_or_tab(char c) { return c == ' ' || c == '\t'; }

static bool is_trailing_blank(char c) { return is_space_or_tab(c) || c == '\r' || c == '\n'; }

// Cuts the tail in place but skips leading blanks by moving the pointer, so callers must use the
// result. Line ends go only from the tail: "  Label \r" gives "Label".
char* trim_blanks(char* text) {
    int32_t length = text_len(text);
    while (length > 0 && is_trailing_blank(text[length - 1])) text[--length] = '\0';
    while (is_space_or_tab(*text)) text++;
    return text;
}

// Any other word, the empty one included, counts as 0.
int32_t parse_flag(const char* text) {
    const char* const true_words[] = {"yes", "true", "1", "on"};
    for (const char* word : true_words) {
        if (text_equal_nocase(text, word)) return 1;
    }
    return 0;
}

// "10s" gives 10; "-5" gives 0, which apply_defaults replaces when it is the throttle interval.
int32_t parse_decimal(const char* text) { return read_decimal(text); }

// The slot may hold leftovers of a rejected file. Clearing the first byte or pointer of each array
// is enough, since readers stop there.
void reset_job_spec(job_spec& job) {
    job.label[0] = '\0';
    job.program[0] = '\0';
    job.args_buf[0] = '\0';
    job.argv[0] = nullptr;
    job.env_count = 0;
    job.env_used = 0;
    job.envp[0] = nullptr;
    job.stdin_path[0] = '\0';
    job.stdout_path[0] = '\0';
    job.stderr_path[0] = '\0';
    job.section_path[0] = '\0';
    job.run_at_load = 0;
    job.keep_alive = 0;
    job.disabled = 0;
    job.controlling_terminal = 0;
    job.throttle_interval = DEFAULT_THROTTLE_INTERVAL;
    job.pid = 0;
    job.request_number = 0;
    job.start_time = 0;
    job.restart_pending = 0;
    job.restart_due = 0;
}

// Splits a private copy at blanks, with no quoting; a later Args line replaces an earlier one. "a
// b" becomes two NUL-terminated words with argv {a, b, null}. Words past MAX_JOB_ARGS are dropped,
// and argv needs one slot more than that for the null.
void set_job_args(job_spec& job, const char* value) {
    copy_text(job.args_buf, value, ARGS_BUFFER_SIZE);
    int32_t count = 0;
    char* position = job.args_buf;
    while (*position != '\0' && count < MAX_JOB_ARGS) {
        while (is_space_or_tab(*position)) position++;
        if (*position == '\0') break;
        job.argv[count++] = position;
        while (*position != '\0' && !is_space_or_tab(*position)) position++;
        if (*position != '\0') *position++ = '\0';
    }
    job.argv[count] = nullptr;
}

// Packs entries end to end: "A=1" takes bytes 0 to 3 and the next entry starts at 4. An entry that
// does not fit is dropped whole, never cut, and envp is null-terminated again after each addition.
void add_job_env(job_spec& job, const char* value) {
    if (job.env_count >= MAX_JOB_ENV) return;
    int32_t size = text_len(value) + 1;
    if (job.env_used + size > ENV_BUFFER_SIZE) return;
    char* entry = job.env_buf + job.env_used;
    copy_text(entry, value, size);
    job.envp[job.env_count++] = entry;
    job.envp[job.env_count] = nullptr;
    job.env_used += size;
}

// The keys whose value is copied into a text field as it stands.
static bool apply_text_key(job_spec& job, const char* key, const char* value) {
    struct text_key {
        const char* name;
        char* field;
        int32_t size;
    };
    const text_key keys[] = {
        {"Label", job.label, LABEL_SIZE},
        {"Program", job.program, PATH_SIZE},
        {"StandardIn", job.stdin_path, PATH_SIZE},
        {"StandardOut", job.stdout_path, PATH_SIZE},
        {"StandardError", job.stderr_path, PATH_SIZE},
    };
    for (const text_key& k : keys) {
        if (text_equal_nocase(key, k.name)) {
            copy_text(k.field, value, k.size);
            return true;
        }
    }
    return false;
}

static bool apply_flag_key(job_spec& job, const char* key, const char* value) {
    struct flag_key {
        const char* name;
        uint32_t* field;
    };
    const flag_key keys[] = {
        {"RunAtLoad", &job.run_at_load},
        {"KeepAlive", &job.keep_alive},
        {"Disabled", &job.disabled},
        {"ControllingTerminal", &job.controlling_terminal},
    };
    for (const flag_key& k : keys) {
        if (text_equal_nocase(key, k.name)) {
            *k.field = static_cast<uint32_t>(parse_flag(value));
            return true;
        }
    }
    return false;
}

// False when the key is not one of the main section's.
static bool apply_main_key(job_spec& job, const char* key, const char* value) {
    if (apply_text_key(job, key, value) || apply_flag_key(job, key, value)) return true;
    if (text_equal_nocase(key, "Args")) {
        set_job_args(job, value);
    } else if (text_equal_nocase(key, "ThrottleInterval")) {
        job.throttle_interval = parse_decimal(value);
    } else if (text_equal_nocase(key, "Environment")) {
        add_job_env(job, value);
    } else {
        return false;
    }
    return true;
}

// A '#' starts a comment anywhere, even inside a value: "Program=/bin/a#b" keeps only "/bin/a".
static void strip_comment(char* line) {
    while (*line != '\0' && *line != '#') line++;
    *line = '\0';
}

static char* find_equals(char* text) {
    while (*text != '\0' && *text != '=') text++;
    return *text == '=' ? text : nullptr;
}

// One line of the file; in_s_section carries the current section.
static void parse_line(job_spec& job, char* line, bool& in_s_section) {
    // Taken before trimming moves line, so it marks where the raw line starts in the buffer.
    const auto offset = static_cast<int32_t>(line - file_buffer);
    strip_comment(line);
    line = trim_blanks(line);
    if (*line == '\0') return;
    if (*line == '[') {
        // Only the letter after '[' matters; a header with any other letter switches back to the
        // main section.
        in_s_section = line[1] == 'S' || line[1] == 's';
        observe_job_line(in_s_section ? job_line_outcome::s_section_header : job_line_outcome::main_section_header,
                         offset, nullptr, nullptr, job);
        return;
    }
    // The first '=' splits, so "Environment=A=1" gives the key "Environment" and the value "A=1".
    char* equals = find_equals(line);
    if (equals == nullptr) {
        observe_job_line(job_line_outcome::no_equals, offset, nullptr, nullptr, job);
        return;
    }
    *equals = '\0';
    const char* key = trim_blanks(line);
    const char* value = trim_blanks(equals + 1);
    if (in_s_section) {
        // Main keys are not looked up here, so a Label in this section cannot change the job's
        // own.
        bool is_path = text_equal_nocase(key, "Path");
        if (is_path) copy_text(job.section_path, value, PATH_SIZE);
        observe_job_line(is_path ? job_line_outcome::section_path : job_line_outcome::ignored_in_s_section, offset,
                         key, value, job);
        return;
    }
    bool applied = apply_main_key(job, key, value);
    observe_job_line(applied ? job_line_outcome::applied : job_line_outcome::ignored, offset, key, value, job);
}

static void apply_defaults(job_spec& job) {
    if (job.label[0] == '\0') copy_text(job.label, job.program, LABEL_SIZE);
    // Also true when Args held no words. The program path then becomes a single argument, unsplit
    // even if it contains blanks.
    if (job.argv[0] == nullptr) {
        copy_text(job.args_buf, job.program, ARGS_BUFFER_SIZE);
        job.argv[0] = job.args_buf;
        job.argv[1] = nullptr;
    }
    if (job.throttle_interval <= 0) job.throttle_interval = DEFAULT_THROTTLE_INTERVAL;
}

// The file's text into file_buffer with a NUL after it; false when there is
// nothing to parse.
// A file whose text is not there at once (a link to the console, say) is
// passed by: its read would hold up the supervisor until someone types.
static bool read_job_file(const char* path) {
    int32_t fd = sys_open(path, OPEN_READ);
    if (fd < 0) return false;
    pollfd file = {fd, POLLIN, 0};
    // A timeout of 0 makes the poll return at once. The POLLIN test is needed as well, because
    // poll also counts a descriptor that reports only an error or hangup.
    if (sys_poll(&file, 1, 0) <= 0 || (file.revents & POLLIN) == 0) {
        sys_close(fd);
        return false;
    }
    // A single read, so text beyond the limit is not parsed; the limit must stay below the buffer
    // size to leave room for the NUL.
    int32_t count = sys_read(fd, file_buffer, JOB_FILE_READ_LIMIT);
    sys_close(fd);
    if (count <= 0) return false;
    if (count > JOB_FILE_READ_LIMIT) count = JOB_FILE_READ_LIMIT;  // never past the buffer
    file_buffer[count] = '\0';
    return true;
}

int32_t parse_job_file(const char* path) {
    // Must come before the slot is referenced: at MAX_JOBS it would lie past the table.
    if (job_count >= MAX_JOBS) {
        print_text("tyxinit: too many jobs, ignoring ");
        print_text(path);
        print_text("\n");
        return -1;
    }
    if (!read_job_file(path)) return -1;
    job_spec& job = job_table[job_count];
    reset_job_spec(job);
    bool in_s_section = false;
    char* cursor = file_buffer;
    while (char* line = next_line(cursor)) parse_line(job, line, in_s_section);
    // Checked after the last line, since Program may stand anywhere, and before the defaults,
    // which copy it. Returning here leaves job_count alone, so the next file reuses the slot.
    if (job.program[0] == '\0') {
        print_text("tyxinit: ");
        print_text(path);
        print_text(": no Program, ignoring\n");
        return -1;
    }
    apply_defaults(job);
    job_count++;
    return 0;
}
