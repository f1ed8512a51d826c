/*
 * Checks job files by running the supervisor's own loader or parser over them and printing
 * warnings with file and line. check_paths sends each path to check_folder or check_file, which
 * build the file states, set up the shared host_kernel and run check_run. While parse runs, the
 * kernel's open hook sets current, and observe_job_line adds warnings to that file as the parser
 * reports its lines. finish needs the completed load, since it reads the console text and
 * job_table; report then sorts and prints. The kernel, the job table and current are globals, so
 * runs must follow one another and not overlap.
 */
#include "tools/tyxjob/check.h"

#include <dirent.h>
#include <errno.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>

#include "runtime.h"
#include "supervisor/job_directory.h"
#include "supervisor/job_file.h"
#include "tools/tyxjob/host_kernel.h"
#include "tools/tyxjob/keys.h"

namespace tyxjob {

namespace {

constexpr int FIRST_LINE = 1;

struct diagnostic {
    int line;
    std::string text;
};

// One file as the check follows it through the parser.
struct file_state {
    std::string shown;    // the path as the user gave it
    std::string guest;    // its TyxOS path under /etc/tyxinit
    std::string host;
    std::string name;     // the directory entry's name
    bool opened = false;
    int32_t open_result = -1;
    // job_count at the moment this file was opened. It is the index its record gets if the file
    // loads, and comparing it with the next opened file's value shows whether it did.
    int32_t jobs_before = 0;
    bool loaded = false;
    std::string text;     // the whole file, to tell lines from offsets
    std::vector<diagnostic> diagnostics;
    std::map<std::string, int> assigned;  // key (as spelt in KEYS) -> last line
    int s_section_line = 0;               // header of the S-section we are in, 0 in the main section
    // The job's env_count after the last Environment line; if the next such line leaves the count
    // the same, its entry was dropped.
    int32_t env_count_seen = 0;

    int line_of(int32_t offset) const {
        auto end = text.begin() + std::min<size_t>(static_cast<size_t>(offset), text.size());
        return FIRST_LINE + static_cast<int>(std::count(text.begin(), end, '\n'));
    }
    void warn(int line, std::string message) { diagnostics.push_back({line, std::move(message)}); }
};

// The file whose lines the parser is reading. The open hook in check_run::parse sets it and parse
// resets it to null at the end; it points into the caller's files and owns nothing.
file_state* current = nullptr;

std::string quoted(std::string_view text) { return "\"" + std::string(text) + "\""; }

bool is_blank(char c) { return c == ' ' || c == '\t'; }

// Counts the steps from blank to non-blank, so leading, trailing and repeated blanks add nothing:
// "  -a   b " has 2 words.
int32_t count_words(std::string_view text) {
    int32_t words = 0;
    bool in_word = false;
    for (char c : text) {
        if (!is_blank(c) && !in_word) words++;
        in_word = !is_blank(c);
    }
    return words;
}

// text_equal_nocase takes C strings and a view need not end in a NUL, hence the copies.
bool equal_nocase(std::string_view a, std::string_view b) {
    return a.size() == b.size() && text_equal_nocase(std::string(a).c_str(), std::string(b).c_str()) == 1;
}

// Values that plainly mean no. check_applied stays quiet for these when a flag reads as 0, so
// "Off" passes while "y" gets a warning.
bool reads_as_intended_no(std::string_view value) {
    for (std::string_view word : {"no", "false", "0", "off"})
        if (equal_nocase(value, word)) return true;
    return false;
}

// Counts up to the null that ends argv; the bound stops the scan after index MAX_JOB_ARGS if no
// null turns up.
int32_t argument_count(const job_spec& job) {
    int32_t count = 0;
    while (count <= MAX_JOB_ARGS && job.argv[count] != nullptr) count++;
    return count;
}

// Warns when the number in use differs from the one written. The comparison is made on digits as
// text, so a value too long for an integer can still be compared.
void check_throttle(file_state& f, int line, std::string_view value, const job_spec& job) {
    const int32_t raw = job.throttle_interval;  // the defaults come only at the end of the file
    // Zero or less stands for the default here, so a written "0" is reported as reading as the
    // default.
    const int32_t used = raw <= 0 ? DEFAULT_THROTTLE_INTERVAL : raw;
    // all_of is true for an empty range, so the empty value needs its own test to count as not
    // plain.
    const bool plain = !value.empty() && std::all_of(value.begin(), value.end(), [](char c) { return c >= '0' && c <= '9'; });
    const std::string reads = "reads as " + std::to_string(used);
    if (!plain) {
        f.warn(line, "ThrottleInterval " + quoted(value) + " is not a plain number; it " + reads);
        return;
    }
    // Leading zeros are no difference: "007" becomes "7" and matches a stored 7. For a value of
    // zeros alone the search gives npos, which min turns into the size, because substr would throw
    // beyond it.
    std::string digits(value.substr(std::min(value.find_first_not_of('0'), value.size())));
    if (digits.empty()) digits = "0";
    if (digits != std::to_string(used)) f.warn(line, "ThrottleInterval " + quoted(value) + " " + reads);
}

// The parser reports the line but not whether the entry was stored, so a drop is seen from
// env_count standing still. A full table is tested first; otherwise the lack of buffer space is
// given as the cause.
void check_environment(file_state& f, int line, std::string_view value, const job_spec& job) {
    if (job.env_count == f.env_count_seen) {
        if (f.env_count_seen >= MAX_JOB_ENV) {
            f.warn(line, "Environment entry dropped: a job holds at most " + std::to_string(MAX_JOB_ENV) + " entries");
        } else {
            // An entry takes one byte more than its text: "A=1" needs 4.
            f.warn(line, "Environment entry dropped: its " + std::to_string(value.size() + 1) +
                             " bytes (with the terminator) do not fit the " +
                             std::to_string(ENV_BUFFER_SIZE - job.env_used) + " left of " +
                             std::to_string(ENV_BUFFER_SIZE));
        }
    }
    // Must be updated on each Environment line, or a later drop would look like a stored entry.
    f.env_count_seen = job.env_count;
}

// Compares the written value with argv in two stages, the byte cut first and the word limit
// second.
void check_args(file_state& f, int line, std::string_view value, const job_spec& job) {
    // One byte of the buffer is left for the terminator.
    const size_t kept_bytes = std::min<size_t>(value.size(), ARGS_BUFFER_SIZE - 1);
    if (value.size() > kept_bytes)
        f.warn(line, "Args cut to its first " + std::to_string(kept_bytes) + " bytes (the value has " +
                         std::to_string(value.size()) + ")");
    // Words are counted in the kept bytes alone, so those lost to the cut are not reported again
    // as over the word limit.
    const int32_t words = count_words(value.substr(0, kept_bytes));
    const int32_t kept = argument_count(job);
    if (words > kept)
        f.warn(line, "Args has " + std::to_string(words) + " words; only the first " + std::to_string(kept) +
                         " are kept");
    if (kept == 0) f.warn(line, "Args has no words; the arguments will be the program path alone");
}

// Runs after the parser has stored the value, and finds losses by comparing the text of the line
// with what job now holds.
void check_applied(file_state& f, int line, const key_info& key, std::string_view value, const job_spec& job) {
    const std::string name(key.name);
    // Environment lines add up instead of replacing one another, so a repeated one is no
    // duplicate.
    if (key.kind != key_kind::environment) {
        if (auto earlier = f.assigned.find(name); earlier != f.assigned.end())
            f.warn(line, name + " replaces the value given on line " + std::to_string(earlier->second));
        // Holds the latest line, so a third assignment names the second, not the first.
        // check_program and label_line also look lines up here.
        f.assigned[name] = line;
    }
    switch (key.kind) {
    case key_kind::text:
    case key_kind::section_path: {
        // The stored text is measured up to its NUL; a length below that of the written value
        // means it was cut.
        const size_t kept = std::strlen(text_field(key, job));
        if (kept < value.size())
            f.warn(line, name + " cut to its first " + std::to_string(kept) + " bytes (the value has " +
                             std::to_string(value.size()) + ")");
        break;
    }
    case key_kind::flag:
        if (job.*key.flag == 0 && !reads_as_intended_no(value))
            f.warn(line, name + " " + quoted(value) + " reads as no (only yes, true, 1 and on, in any case, read as yes)");
        break;
    case key_kind::args: check_args(f, line, value, job); break;
    case key_kind::throttle: check_throttle(f, line, value, job); break;
    case key_kind::environment: check_environment(f, line, value, job); break;
    }
}

void warn_unknown(file_state& f, int line, std::string_view key) {
    if (key.empty()) {
        f.warn(line, "\"=\" without a key; the line is ignored");
        return;
    }
    std::string message = "unknown key " + quoted(key) + ", ignored";
    // nearest_key may find nothing close enough, and then the message goes without a suggestion.
    if (const key_info* near = nearest_key(key)) message += " (did you mean " + quoted(near->name) + "?)";
    f.warn(line, message);
}

}  // namespace

}  // namespace tyxjob

// The parser's report of each line, while it parses the current file.
void observe_job_line(job_line_outcome outcome, int32_t offset, const char* key, const char* value,
                      const job_spec& job) {
    using namespace tyxjob;
    // Outside a check run there is no file to credit, so the report is dropped.
    if (current == nullptr) return;
    file_state& f = *current;
    const int line = f.line_of(offset);
    switch (outcome) {
    case job_line_outcome::main_section_header: f.s_section_line = 0; break;
    // Kept so that a main key ignored further down can name the header that put it in this
    // section.
    case job_line_outcome::s_section_header: f.s_section_line = line; break;
    case job_line_outcome::no_equals: f.warn(line, "line without \"=\", ignored"); break;
    case job_line_outcome::applied:
    case job_line_outcome::section_path:
        if (const key_info* k = find_key(key)) check_applied(f, line, *k, value, job);
        break;
    case job_line_outcome::ignored: {
        // A key the table knows can still be ignored because of where it stands; Path in the main
        // section gets its own explanation instead of a spelling hint.
        const key_info* k = find_key(key);
        if (k != nullptr && k->kind == key_kind::section_path)
            f.warn(line, "Path is read only in an S-section (after a header such as [Service]); ignored here");
        else
            warn_unknown(f, line, key);
        break;
    }
    case job_line_outcome::ignored_in_s_section: {
        const key_info* k = find_key(key);
        if (k != nullptr)
            f.warn(line, std::string(k->name) + " is ignored in the S-section opened on line " +
                             std::to_string(f.s_section_line) +
                             ", which reads only Path; [Job] returns to the main section");
        else
            warn_unknown(f, line, key);
        break;
    }
    }
}

namespace tyxjob {

namespace {

// Binary mode keeps the bytes unchanged, so the parser's offsets fit this text. A file that cannot
// be opened gives an empty string.
std::string read_whole(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

constexpr char NOT_A_REGULAR_FILE[] = "not a regular file; the supervisor cannot read it";

// What the supervisor makes of a link that leads to no file, or "" when
// the entry is no link or leads to a file or a folder.
std::string link_reason(const file_state& f) {
    struct stat link{}, info{};
    if (lstat(f.host.c_str(), &link) != 0 || !S_ISLNK(link.st_mode)) return "";
    // A link whose target is missing returns "" here, and unread_reason then reports it as a file
    // that cannot be opened.
    if (stat(f.host.c_str(), &info) != 0)
        return errno == ELOOP ? "a loop of links; the supervisor cannot open it and skips it" : "";
    if (S_ISFIFO(info.st_mode)) return "a link to a FIFO, which the kernel does not open; the supervisor skips it";
    if (S_ISSOCK(info.st_mode)) return "a link to a socket, which the kernel does not open; the supervisor skips it";
    if (S_ISCHR(info.st_mode) || S_ISBLK(info.st_mode))
        return "a link to a device; the supervisor reads it only when it has bytes waiting, and skips it otherwise";
    return "";
}

// Why an opened file gave the parser nothing to read, or "" when it did.
std::string unread_reason(const file_state& f) {
    // The link's reason comes first because it is more exact than the general ones below, which
    // would call a link to a FIFO just not a regular file.
    if (std::string why = link_reason(f); !why.empty()) return why;
    struct stat info{};
    if (stat(f.host.c_str(), &info) != 0 || (S_ISREG(info.st_mode) && f.open_result < 0))
        return "cannot be opened; the supervisor skips it";
    if (!S_ISREG(info.st_mode)) return NOT_A_REGULAR_FILE;
    if (f.text.empty()) return "empty file; the supervisor skips it without a message";
    return "";
}

// The loader passes a FIFO, socket or device by its directory entry's type,
// unopened; a link's entry is of type link, so it is opened (link_reason).
bool passed_by_type(const file_state& f) {
    struct stat info{};
    // lstat looks at the entry itself, as the loader does; stat would follow a link and give the
    // type of its target.
    if (lstat(f.host.c_str(), &info) != 0) return false;
    return S_ISFIFO(info.st_mode) || S_ISCHR(info.st_mode) || S_ISBLK(info.st_mode) || S_ISSOCK(info.st_mode);
}

// Why the loader passes this name by, or "" when it reads it (or when the
// name is plainly not meant as a job file).
std::string skipped_name(const std::string& name, bool alone) {
    const std::string suffix = JOB_FILE_SUFFIX;
    // Two tests tell a wrong ending from wrong case: "a.JOB" passes the first and fails the
    // second, and gets the message about lower case.
    const bool ends_nocase = name.size() >= suffix.size() && equal_nocase(name.substr(name.size() - suffix.size()), suffix);
    const bool ends_exact = ends_nocase && name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0;
    // Other files in a folder, such as a README, are passed without a word; a file the user named
    // gets the reason.
    if (!ends_nocase)
        return alone ? "the name does not end in \".job\"; the loader reads only names that do" : "";
    if (!ends_exact)
        return "the name ends in " + quoted(name.substr(name.size() - suffix.size())) +
               "; the loader reads only names ending in \".job\", in lower case";
    if (name[0] == '.') return "the name begins with \".\"; the loader skips it";
    if (static_cast<int32_t>(name.size()) > MAX_JOB_NAME_LENGTH)
        return "the name has " + std::to_string(name.size()) + " characters; the loader skips names over " +
               std::to_string(MAX_JOB_NAME_LENGTH) + " (paths over " + std::to_string(JOB_PATH_SIZE - 1) + ")";
    return "";
}

// Reports the one point where reading ends. A NUL before the limit ends the text first, so the
// limit is not mentioned then; a NUL at or beyond the limit has no effect.
void check_text_extent(file_state& f) {
    const size_t limit = JOB_FILE_READ_LIMIT;
    const size_t nul = f.text.find('\0');
    if (nul != std::string::npos && nul < limit) {
        f.warn(f.line_of(static_cast<int32_t>(nul)), "a NUL byte ends the text here; nothing after it is read");
        return;
    }
    if (f.text.size() > limit)
        f.warn(f.line_of(static_cast<int32_t>(limit)),
               "only the first " + std::to_string(limit) + " bytes are read: the text is cut here and the " +
                   std::to_string(f.text.size() - limit) + " bytes after it are never read");
}

// Where a path inside the machine lies on the host. The machine sees the
// host's /usr at /usr, and the host's /lib and /lib64 where the root has
// none of its own; everything else is the root's. ".." stops at the top,
// and a link is followed as the machine follows it: an absolute target
// starts again from the machine's top, never from the host's.
constexpr int MAX_LINKS_FOLLOWED = 40;

// An empty top means the host's own tree. With root "/r", usr/bin/sh gives "/usr/bin/sh" and etc/x
// gives "/r/etc/x"; lib/x gives "/lib/x" unless "/r/lib" exists. lstat makes even a dangling link
// at "/r/lib" count as existing.
std::string host_place(const std::string& root, const std::vector<std::string>& parts) {
    std::string top = root;
    if (!parts.empty()) {
        struct stat info{};
        const bool host_usr = parts[0] == "usr";
        const bool host_lib =
            (parts[0] == "lib" || parts[0] == "lib64") && lstat((root + "/" + parts[0]).c_str(), &info) != 0;
        if (host_usr || host_lib) top = "";
    }
    std::string host = top;
    for (const auto& part : parts) host += "/" + part;
    return host.empty() ? "/" : host;
}

// Leading and doubled slashes give empty parts: "/usr//bin" splits into "", "usr", "" and "bin".
// program_in_machine skips the empty ones.
std::vector<std::string> parts_of(const std::string& path) {
    std::vector<std::string> parts;
    std::stringstream in(path);
    for (std::string part; std::getline(in, part, '/');) parts.push_back(part);
    return parts;
}

// The host path of a Program as the machine resolves it; empty when a loop
// of links never ends.
std::string program_in_machine(const std::string& root, const std::string& program) {
    // done is the path resolved so far and left is a stack of parts still to walk, reversed so
    // that the next one is at the back. With root "/r" and "/r/bin" linking to "usr/bin",
    // "/bin/sh" first puts bin in done, then swaps it for usr and bin, and ends as the host's
    // "/usr/bin/sh" if no more links are met.
    std::vector<std::string> done;
    std::vector<std::string> left = parts_of(program);
    std::reverse(left.begin(), left.end());
    int links = 0;
    while (!left.empty()) {
        std::string part = left.back();
        left.pop_back();
        if (part.empty() || part == ".") continue;
        if (part == "..") {
            if (!done.empty()) done.pop_back();
            continue;
        }
        done.push_back(part);
        char target[PATH_MAX];
        const std::string host = host_place(root, done);
        ssize_t size = readlink(host.c_str(), target, sizeof target - 1);
        // readlink fails for a part that is no link and also for one that does not exist; either
        // way the part stays, and check_program finds out later whether the path exists.
        if (size < 0) continue;
        if (++links > MAX_LINKS_FOLLOWED) return "";
        // The link's own name goes, so a relative target continues from the directory that holds
        // the link.
        done.pop_back();
        // readlink writes no terminator, so the length has to come from its result.
        std::string link(target, static_cast<size_t>(size));
        if (!link.empty() && link[0] == '/') done.clear();
        std::vector<std::string> more = parts_of(link);
        // Pushed in reverse, the target's parts are walked before what was left of the original
        // path.
        for (auto it = more.rbegin(); it != more.rend(); ++it) left.push_back(*it);
    }
    return host_place(root, done);
}

void check_program(file_state& f, const job_spec& job, const std::string& root) {
    const int line = f.assigned.count("Program") != 0 ? f.assigned["Program"] : FIRST_LINE;
    // The links are already resolved the machine's way, so lstat below suffices, and the host
    // never follows one by its own rules.
    const std::string host = program_in_machine(root, job.program);
    struct stat info{};
    const std::string where = " in " + root;
    if (host.empty())
        f.warn(line, "Program " + quoted(job.program) + " is a loop of links" + where);
    else if (lstat(host.c_str(), &info) != 0)
        f.warn(line, "Program " + quoted(job.program) + " does not exist" + where);
    else if (!S_ISREG(info.st_mode))
        f.warn(line, "Program " + quoted(job.program) + " is not a regular file" + where);
    else if (access(host.c_str(), X_OK) != 0)
        f.warn(line, "Program " + quoted(job.program) + " is not executable" + where);
}

// Runs the loader (a folder) or the parser (one file) on the states, which
// are in directory order, then adds what only the whole load shows.
class check_run {
public:
    // Both arguments are kept as references, so the caller's vector and options must outlive this
    // object.
    check_run(std::vector<std::unique_ptr<file_state>>& files, const check_options& options)
        : files_(files), options_(options) {}

    // Runs the load with the open hook in place, then works out from the job counts which files
    // produced a record. Must come before finish.
    void parse(bool folder) {
        host_kernel& k = kernel();
        k.on_open = [this](const std::string& guest, const std::string&, int32_t result) {
            file_state* f = by_guest(guest);
            // An open of a path outside the checked files leaves the state untouched.
            if (f == nullptr) return;
            f->opened = true;
            f->open_result = result;
            f->jobs_before = job_count;
            // Read at open time because line_of needs the text as soon as the parser reports a
            // line.
            if (result >= 0) f->text = read_whole(f->host);  // never a FIFO: the kernel does not open one
            opened_.push_back(f);
            current = f;
        };
        // Starts the table afresh, so that record indices belong to this run alone.
        job_count = 0;
        if (folder) {
            load_job_directory();
        } else {
            for (auto& f : files_) parse_job_file(f->guest.c_str());
        }
        current = nullptr;
        // The hook captures this and the kernel outlives the run, so it must not stay installed.
        k.on_open = nullptr;
        for (size_t i = 0; i < opened_.size(); i++) {
            // A file loaded if the count rose before the next one was opened. With counts 0, 1, 1
            // at the opens and 2 at the end, the first file has record 0, the second has none and
            // the third has record 1.
            const int32_t after = i + 1 < opened_.size() ? opened_[i + 1]->jobs_before : job_count;
            opened_[i]->loaded = after > opened_[i]->jobs_before;
            if (opened_[i]->loaded) record_of_[opened_[i]->jobs_before] = opened_[i];
        }
    }

    // Adds the warnings that need the whole load. Their order here matters only within one line
    // number, since report sorts by line and keeps ties as added.
    void finish(bool folder) {
        attribute_console();
        for (auto& f : files_) {
            // A file named alone is parsed whatever its name; the loader would not.
            if (!folder || !f->opened)
                if (std::string why = skipped_name(f->name, !folder); !why.empty()) f->warn(FIRST_LINE, why);
            if (!f->opened) {
                if (folder && passed_by_type(*f)) f->warn(FIRST_LINE, NOT_A_REGULAR_FILE);
                continue;
            }
            check_text_extent(*f);
            // A file that produced a record was evidently read, so a reason for not reading it is
            // sought only for the others.
            if (!f->loaded)
                if (std::string why = unread_reason(*f); !why.empty()) f->warn(FIRST_LINE, why);
        }
        // Without a root there is no machine to look in. Files that gave no record have no Program
        // to check and are not in the map.
        if (!options_.root.empty())
            for (auto& [index, f] : record_of_) check_program(*f, job_table[index], options_.root);
    }

private:
    file_state* by_guest(const std::string& guest) {
        for (auto& f : files_)
            if (f->guest == guest) return f.get();
        return nullptr;
    }

    // Each line that the parser or the loader wrote goes to the file it
    // names first (the longest path where two begin at one place); a line
    // that names none goes to the first file.
    void attribute_console() {
        std::stringstream lines(kernel().console);
        for (std::string line; std::getline(lines, line);) {
            file_state* owner = nullptr;
            size_t owner_at = std::string::npos, owner_length = 0;
            for (auto& f : files_) {
                const size_t at = line.find(f->guest);
                if (at == std::string::npos) continue;
                // With "a.job" and "a.job.job" in one folder, a message about the second contains
                // both paths at the same place; the longer match gives it to the right file.
                if (owner == nullptr || at < owner_at || (at == owner_at && f->guest.size() > owner_length)) {
                    owner = f.get();
                    owner_at = at;
                    owner_length = f->guest.size();
                }
            }
            if (owner == nullptr && !files_.empty()) owner = files_.front().get();
            if (owner == nullptr) continue;
            // These tests match the wording of the supervisor's messages; if that wording changes,
            // the line is still shown but loses its explanation.
            if (line.find("too many jobs") != std::string::npos) {
                owner->warn(FIRST_LINE, line + " (the supervisor holds " + std::to_string(MAX_JOBS) +
                                            " jobs; this one is left out)");
            } else if (line.find(" has the label of ") != std::string::npos) {
                owner->warn(label_line(*owner), line + " (after a supervisor restart the two could not be told apart)");
            } else {
                owner->warn(FIRST_LINE, line);
            }
        }
    }

    // Where a file gives its label: its Label line, or its Program line for
    // a label taken from the program path.
    static int label_line(file_state& f) {
        if (f.assigned.count("Label") != 0) return f.assigned["Label"];
        if (f.assigned.count("Program") != 0) return f.assigned["Program"];
        return FIRST_LINE;
    }

    std::vector<std::unique_ptr<file_state>>& files_;
    const check_options& options_;
    // In the order of opening, on which the count comparison in parse depends.
    std::vector<file_state*> opened_;
    // From an index in job_table to the file that filled it.
    std::map<int32_t, file_state*> record_of_;
};

// The guest path is built from the bare name, so it matches what the kernel is asked to open.
// Holding states by unique_ptr keeps their addresses fixed for current and the maps while the
// vector grows.
std::unique_ptr<file_state> state_for(const std::string& shown, const std::string& host, const std::string& name) {
    auto f = std::make_unique<file_state>();
    f->shown = shown;
    f->host = host;
    f->name = name;
    f->guest = JOB_DIRECTORY_PREFIX + name;
    return f;
}

// Sorts each file's warnings by line, stably, and returns how many were printed. The files
// themselves stay in the order given.
int report(const std::vector<std::unique_ptr<file_state>>& files, std::ostream& out) {
    int count = 0;
    for (const auto& f : files) {
        std::stable_sort(f->diagnostics.begin(), f->diagnostics.end(),
                         [](const diagnostic& a, const diagnostic& b) { return a.line < b.line; });
        for (const auto& d : f->diagnostics) {
            out << f->shown << ":" << d.line << ": warning: " << d.text << "\n";
            count++;
        }
    }
    return count;
}

int check_folder(const std::string& path, const check_options& options, std::ostream& out) {
    std::vector<std::unique_ptr<file_state>> files;
    DIR* folder = opendir(path.c_str());
    if (folder == nullptr) {
        out << path << ":" << FIRST_LINE << ": warning: cannot read the folder; the supervisor would say "
            << quoted("tyxinit: no /etc/tyxinit") << "\n";
        return 1;
    }
    while (dirent* entry = readdir(folder)) {
        const std::string name = entry->d_name;
        if (name == "." || name == "..") continue;
        // Entries of any name or type are kept, so that finish can say why the loader passed one
        // by.
        files.push_back(state_for(path + "/" + name, path + "/" + name, name));
    }
    closedir(folder);
    host_kernel& k = kernel();
    // The kernel is shared by all paths of a call, and console text left from the previous one
    // would be credited to these files.
    k.clear();
    k.directory = path;
    check_run run(files, options);
    run.parse(true);
    run.finish(true);
    return report(files, out);
}

// The parser is called on the file directly, so the loader's name rules do not stop it; finish
// adds them as a warning.
int check_file(const std::string& path, const check_options& options, std::ostream& out) {
    std::vector<std::unique_ptr<file_state>> files;
    const size_t slash = path.rfind('/');
    const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    files.push_back(state_for(path, path, name));
    host_kernel& k = kernel();
    k.clear();
    // Maps the one guest path to the host file, where check_folder maps the whole directory.
    k.files[files[0]->guest] = path;
    check_run run(files, options);
    run.parse(false);
    run.finish(false);
    return report(files, out);
}

}  // namespace

// Returns the total number of warnings, a missing path counting as one. stat follows links, so a
// link to a folder is checked as a folder.
int check_paths(const std::vector<std::string>& paths, const check_options& options, std::ostream& out) {
    int warnings = 0;
    for (const auto& path : paths) {
        struct stat info{};
        if (stat(path.c_str(), &info) != 0) {
            out << path << ":" << FIRST_LINE << ": warning: no such file or folder\n";
            warnings++;
        } else if (S_ISDIR(info.st_mode)) {
            warnings += check_folder(path, options, out);
        } else {
            warnings += check_file(path, options, out);
        }
    }
    return warnings;
}

}  // namespace tyxjob
