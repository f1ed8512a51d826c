/*
 * Runs tyxemu as a child process on a root folder that the test has filled, watches it through the
 * logs it writes and steers it through a named pipe. The waits poll a log until a text shows, the
 * child has ended or the deadline passes. The child is reaped once and its end kept in status_, on
 * which running(), wait_exit() and stop() all rest. Trace text is parsed into lines, from which
 * the writes to descriptor 1 are joined into a program's output. Declare a root before its
 * machine, so that the child is gone when the root's folder is removed.
 */
#include "tyxemu_runner.h"

#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "temp_folder.h"
#include "trace_format/escapes.h"
#include "trace_format/hex_digits.h"

namespace tyxemu_test {

namespace {

namespace fs = std::filesystem;
constexpr milliseconds POLL_STEP{5};
constexpr milliseconds KILL_DEADLINE{5000};
constexpr int CANNOT_START = 127;  // as a shell says of a command it cannot run

// A file that cannot be opened reads as empty, so a log not yet created just looks like no output
// and the waits poll on.
std::string slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream all;
    all << in.rdbuf();
    return all.str();
}

template <typename Ready>
bool wait_until(milliseconds deadline, Ready ready) {
    // The condition is tried before the clock is read, so even a zero deadline gives it one try,
    // and it gets another after the last sleep.
    auto give_up = std::chrono::steady_clock::now() + deadline;
    for (;;) {
        if (ready()) return true;
        if (std::chrono::steady_clock::now() >= give_up) return false;
        std::this_thread::sleep_for(POLL_STEP);
    }
}

// A text as a control line's escapes write it (control.cpp's unescape).
std::string escaped(const std::string& text) {
    using trace_format::HEX_DIGITS;
    std::string out;
    // Unsigned, because a negative char would index HEX_DIGITS below its start: byte 0xe9 takes
    // digits 14 and 9. A raw newline must not pass either, since it would end the control line
    // early.
    for (unsigned char c : text) {
        if (c == '\\') out += "\\\\";
        else if (c == '\n') out += "\\n";
        else if (c == '\r') out += "\\r";
        else if (c < 0x20 || c >= 0x7f) {
            out += "\\x";
            out += HEX_DIGITS[c >> 4];
            out += HEX_DIGITS[c & 0xf];
        } else out += static_cast<char>(c);
    }
    return out;
}

// An exit status stays as it is and a death by signal becomes 128 plus its number, so SIGKILL
// gives 137.
int decode_status(int status) {
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
    return -1;
}

// Whether text is a decimal number and nothing else.
bool is_number(const std::string& text) {
    long value = 0;
    // The error check turns away empty and overflowing text; the end check turns away "12ab",
    // where parsing stops after the 2.
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    return error == std::errc() && end == text.data() + text.size();
}

// With ANY_PID, the writes of every process running the program are joined in trace order.
void add_write(std::string& output, const traced_write& write, const writer& who) {
    if (write.program != who.program || (who.pid != ANY_PID && write.pid != who.pid)) return;
    output += write.bytes;
    if (write.cut) output += TRACE_CUT;
}

// The search resumes behind each match, so "aa" is found twice in "aaaa", not three times. The
// text must not be empty, as the search moves on by its length.
std::size_t count_in(const std::string& all, const std::string& text) {
    std::size_t seen = 0;
    for (std::size_t at = all.find(text); at != std::string::npos; at = all.find(text, at + text.size())) seen++;
    return seen;
}

}  // namespace

// Stands in the joined output where bytes are missing, so that the text before a gap and the text
// after it do not match as one piece.
const std::string TRACE_CUT = std::string("\x01(cut by the trace)\x01");

std::optional<trace_line> parse_trace_line(const std::string& text) {
    auto fields = trace_format::parse_line(text);
    if (!fields) return std::nullopt;
    trace_line line;
    static_cast<trace_format::trace_line&>(line) = std::move(*fields);
    line.text = text;
    // The first argument that unquotes supplies bytes and cut; later quoted ones are not looked
    // at. With none, both keep their initial values.
    for (const auto& argument : line.arguments) {
        auto quoted = trace_format::unquote(argument);
        if (!quoted) continue;
        line.bytes = std::move(quoted->bytes);
        line.cut = quoted->cut;
        break;
    }
    return line;
}

std::vector<trace_line> parse_trace(const std::string& trace) {
    std::vector<trace_line> lines;
    std::size_t start = 0;
    // Only text ended by a newline is parsed, so a half-written tail is left out. Lines that the
    // parser rejects are dropped, so positions in the result can differ from line numbers in the
    // file.
    for (std::size_t end = trace.find('\n'); end != std::string::npos; end = trace.find('\n', start)) {
        if (auto line = parse_trace_line(trace.substr(start, end - start))) lines.push_back(std::move(*line));
        start = end + 1;
    }
    return lines;
}

namespace {

// A write to descriptor 1 that wrote something: "sys_write(1, BUFFER,
// COUNT) = RESULT", where the BUFFER is quoted (perhaps cut), or an
// address the trace could not read.
std::optional<traced_write> write_of(const trace_line& line) {
    if (line.call != "sys_write" || line.arguments.size() != 3 || line.arguments[0] != "1") return std::nullopt;
    if (!is_number(line.arguments[2]) || !line.result || *line.result <= 0) return std::nullopt;
    traced_write write;
    write.program = line.program;
    write.pid = line.pid;
    // The result decides, not the count asked for. With "hello" quoted, a result of 3 gives "hel"
    // and 5 gives it whole; a result of 100 with 64 bytes quoted gives those 64, marked as cut. A
    // shortened quote is thus no cut if it still holds all that was written.
    std::size_t written = static_cast<std::size_t>(*line.result);
    if (line.arguments[1][0] != '"') {
        write.cut = true;  // a buffer the trace could not read
    } else if (written <= line.bytes.size()) {
        write.bytes = line.bytes.substr(0, written);  // a short write: only these went out
    } else {
        write.bytes = line.bytes;
        write.cut = true;
    }
    return write;
}

}  // namespace

std::optional<traced_write> write_in_trace_line(const std::string& text) {
    auto line = parse_trace_line(text);
    return line ? write_of(*line) : std::nullopt;
}

std::string output_in_trace(const std::string& trace, const writer& who) {
    std::string output;
    for (const auto& line : parse_trace(trace))
        if (auto write = write_of(line)) add_write(output, *write, who);
    return output;
}

bool wait_for(const std::function<bool()>& ready, milliseconds deadline) { return wait_until(deadline, ready); }

std::string bin_dir() { return TYXOS_BIN_DIR; }
std::string tyxemu_path() { return bin_dir() + "/tyxemu"; }

// ---- test_root ----

test_root::test_root() : path_(test_support::make_temp_folder("tyxos-root")) {}

test_root::~test_root() {
    std::error_code ignored;
    // tyxemu keeps a root's attributes beside it, in <root>.attrs.sqlite.
    std::string attributes = fs::weakly_canonical(path_, ignored).string() + ".attrs.sqlite";
    // Errors are ignored because a destructor must not throw, and either file may never have been
    // made. SQLite names its rollback journal after the database with "-journal" added.
    for (const char* suffix : {"", "-journal"}) fs::remove(attributes + suffix, ignored);
    fs::remove_all(path_, ignored);
}

std::string test_root::host_path(const std::string& tyxos_path) const {
    // The leading slash also joins the two parts: without it, "etc" would name a sibling of the
    // root's folder instead of something inside it.
    if (tyxos_path.empty() || tyxos_path[0] != '/') throw std::invalid_argument("TyxOS paths start with /: " + tyxos_path);
    return path_ + tyxos_path;
}

void test_root::add_program(const std::string& tyxos_path, const std::string& built) {
    std::string from = built.rfind('/', 0) == 0 ? built : bin_dir() + "/" + built;
    fs::create_directories(fs::path(host_path(tyxos_path)).parent_path());
    fs::copy_file(from, host_path(tyxos_path), fs::copy_options::overwrite_existing);
    fs::permissions(host_path(tyxos_path), fs::perms(0755));
}

void test_root::add_file(const std::string& tyxos_path, const std::string& content, int mode) {
    fs::create_directories(fs::path(host_path(tyxos_path)).parent_path());
    std::ofstream(host_path(tyxos_path), std::ios::binary) << content;
    // Set after writing, so a read-only mode such as 0444 does not block the content, and the
    // umask has no say in the result.
    fs::permissions(host_path(tyxos_path), fs::perms(mode));
}

void test_root::add_dir(const std::string& tyxos_path) { fs::create_directories(host_path(tyxos_path)); }

void test_root::add_symlink(const std::string& tyxos_path, const std::string& target) {
    fs::create_directories(fs::path(host_path(tyxos_path)).parent_path());
    // The target is stored as given, not moved under the root, and need not exist. An existing
    // file of the link's name makes this throw.
    fs::create_symlink(target, host_path(tyxos_path));
}

void test_root::add_fifo(const std::string& tyxos_path) {
    fs::create_directories(fs::path(host_path(tyxos_path)).parent_path());
    if (mkfifo(host_path(tyxos_path).c_str(), 0600) != 0) throw std::runtime_error("mkfifo failed");
}

bool test_root::exists(const std::string& tyxos_path) const {
    std::error_code ignored;
    // Looks at the link itself, so a dangling symbolic link counts as existing.
    return fs::exists(fs::symlink_status(host_path(tyxos_path), ignored));
}

std::string test_root::read_file(const std::string& tyxos_path) const { return slurp(host_path(tyxos_path)); }

// ---- machine ----

machine::machine(const test_root& root, const machine_options& opts) : work_(test_support::make_temp_folder("tyxemu-run")) {
    console_path_ = work_ + "/console.log";
    trace_path_ = work_ + "/trace.log";
    control_path_ = work_ + "/control";
    output_path_ = work_ + "/output.log";
    if (mkfifo(control_path_.c_str(), 0600) != 0) throw std::runtime_error("mkfifo failed");
    std::string tyxemu = tyxemu_path();
    if (opts.user) {
        if (chown(work_.c_str(), *opts.user, *opts.user) != 0 ||
            chown(control_path_.c_str(), *opts.user, *opts.user) != 0)
            throw std::runtime_error("cannot hand the run's folder to the user");
        // The build may lie where the user cannot pass (a clone in /root,
        // mode 0700): a copy in the run's folder, which the user may reach.
        tyxemu = work_ + "/tyxemu";
        fs::copy_file(tyxemu_path(), tyxemu);
    }

    std::vector<std::string> args{tyxemu, "--root", root.path(), "--tick-us", std::to_string(opts.tick_us),
                                  "--console-log", console_path_, "--control", control_path_, "--quiet",
                                  "--timeout", std::to_string(opts.timeout_seconds)};
    if (opts.trace) args.insert(args.end(), {"--trace", trace_path_});
    for (const auto& rule : opts.faults) args.insert(args.end(), {"--fault", rule});
    if (opts.reincarnate) args.push_back("--reincarnate");
    if (!opts.until.empty()) args.insert(args.end(), {"--until", opts.until});
    args.insert(args.end(), opts.extra_args.begin(), opts.extra_args.end());
    // TYXEMU_RUNNER_ARGS: options for every machine, to rerun tests in another mode.
    if (const char* more = getenv("TYXEMU_RUNNER_ARGS")) {
        // Words are split at white space alone; quotes do not group them. They must come before
        // the "--" below, behind which everything belongs to the program.
        std::istringstream words(more);
        for (std::string word; words >> word;) args.push_back(word);
    }
    if (!opts.program.empty()) {
        args.push_back("--");
        args.insert(args.end(), opts.program.begin(), opts.program.end());
    }
    child_ = fork();
    if (child_ < 0) throw std::runtime_error("fork failed");
    if (child_ == 0) {
        // Parent and child both set the group, so it exists whichever runs first, and
        // kill_everything() can signal it as a whole. The parent's call may fail once the child
        // has called exec, but by then the child has done it.
        setpgid(0, 0);
        int null = open("/dev/null", O_RDONLY);
        int out = open(output_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        dup2(null, 0);
        dup2(out, 1);
        dup2(out, 2);
        // tyxemu makes its state folder under TMPDIR. In the run's own
        // folder it goes with it, even when tyxemu is killed too hard to
        // remove it itself.
        setenv("TMPDIR", work_.c_str(), 1);
        // The user id goes last: once it is given up, the process may no longer change its groups.
        if (opts.user && (setgroups(0, nullptr) != 0 || setgid(*opts.user) != 0 || setuid(*opts.user) != 0)) {
            dprintf(2, "runner: cannot become user %d: %s\n", static_cast<int>(*opts.user), strerror(errno));
            // Unlike exit(), _exit() neither runs the test process's exit handlers nor flushes its
            // copied stdio buffers a second time.
            _exit(CANNOT_START);
        }
        std::vector<char*> argv;
        for (auto& arg : args) argv.push_back(arg.data());
        argv.push_back(nullptr);
        execvp(argv[0], argv.data());
        dprintf(2, "runner: cannot run %s as user %d: %s\n", argv[0], static_cast<int>(getuid()), strerror(errno));
        _exit(CANNOT_START);
    }
    setpgid(child_, child_);
}

machine::~machine() {
    // The child must be gone before its work folder is removed, as it still writes there.
    if (running()) stop();
    kill_everything();
    std::error_code ignored;
    fs::remove_all(work_, ignored);
}

void machine::kill_everything() {
    if (child_ <= 0) return;
    // Once reaped, the child's pid may belong to another process, so no signal is sent when
    // status_ is set.
    if (!status_) {
        kill(-child_, SIGKILL);
        kill(child_, SIGKILL);
        int status = 0;
        if (waitpid(child_, &status, 0) == child_) status_ = decode_status(status);
    }
}

bool machine::running() {
    if (status_ || child_ <= 0) return false;
    int status = 0;
    // This reaps the child, so the status has to be kept: a second waitpid would no longer find
    // it.
    if (waitpid(child_, &status, WNOHANG) == child_) {
        status_ = decode_status(status);
        return false;
    }
    return true;
}

// Once tyxemu has ended, its logs are whole: a text not in them now never
// comes, so the wait ends there (a host that cannot run a machine fails
// each test at once, with tyxemu's reason in output()).
bool machine::wait_on_machine(milliseconds deadline, const std::function<bool()>& ready) {
    bool ended = false;
    bool done = wait_until(deadline, [&] {
        if (ready()) return true;
        ended = !running();
        return ended;
    });
    // The text may have been written between the last look and the child's end, so the logs are
    // read once more before giving up.
    return done && (!ended || ready());
}

bool machine::wait_for_console(const std::string& text, milliseconds deadline) {
    return wait_for_console_count(text, 1, deadline);
}

bool machine::wait_for_console_count(const std::string& text, int count, milliseconds deadline) {
    return wait_on_machine(deadline, [&] { return count_in(console(), text) >= static_cast<std::size_t>(count); });
}

bool machine::wait_for_trace(const std::string& text, milliseconds deadline) {
    return wait_on_machine(deadline, [&] { return trace().find(text) != std::string::npos; });
}

bool machine::wait_for_output(const writer& who, const std::string& text, milliseconds deadline) {
    return wait_for_output_count(who, text, 1, deadline);
}

bool machine::wait_for_output_count(const writer& who, const std::string& text, int count, milliseconds deadline) {
    return wait_on_machine(deadline, [&] { return count_in(output_of(who), text) >= static_cast<std::size_t>(count); });
}

// Reads the trace on from the last complete line seen; a line that tyxemu
// is still writing waits for the next look.
void machine::read_new_lines() const {
    std::ifstream in(trace_path_, std::ios::binary);
    // trace_read_ counts the bytes of complete lines taken so far. If it is 100 and 30 more bytes
    // hold their last newline as the 20th, those 20 are parsed, it becomes 120, and the other 10
    // are read again next time.
    in.seekg(static_cast<std::streamoff>(trace_read_));
    std::stringstream rest;
    rest << in.rdbuf();
    std::string text = rest.str();
    std::size_t whole = text.rfind('\n');
    if (whole == std::string::npos) return;
    text.resize(whole + 1);
    for (auto& line : parse_trace(text)) lines_.push_back(std::move(line));
    trace_read_ += text.size();
}

std::vector<trace_line> machine::parsed_trace() const {
    read_new_lines();
    return lines_;
}

std::vector<trace_line> machine::parsed_trace_from(std::size_t first) const {
    read_new_lines();
    // A position past the end gives an empty list. Passing the size of an earlier parsed_trace()
    // yields just the lines added since.
    auto from = lines_.begin() + static_cast<std::ptrdiff_t>(std::min(first, lines_.size()));
    return {from, lines_.end()};
}

std::string machine::output_of(const writer& who) const {
    read_new_lines();
    std::string output;
    for (const auto& line : lines_)
        if (auto write = write_of(line)) add_write(output, *write, who);
    return output;
}

std::string machine::console() const { return slurp(console_path_); }
std::string machine::trace() const { return slurp(trace_path_); }
std::string machine::output() const { return slurp(output_path_); }

// Keeps lines that the parser would reject, and an unfinished last one, unlike parsed_trace().
std::vector<std::string> machine::trace_lines() const {
    std::vector<std::string> lines;
    std::istringstream in(trace());
    std::string line;
    while (std::getline(in, line)) lines.push_back(line);
    return lines;
}

bool machine::control(const std::string& line) {
    int fd = -1;
    bool opened = wait_until(DEFAULT_DEADLINE, [&] {
        // Opening a pipe for writing with O_NONBLOCK fails while nobody reads it, hence the
        // retries; a blocking open would hang if tyxemu ended before opening its side.
        fd = open(control_path_.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        return fd >= 0 || !running();
    });
    if (!opened || fd < 0) return false;
    std::string whole = line + "\n";
    bool sent = write(fd, whole.data(), whole.size()) == static_cast<ssize_t>(whole.size());
    close(fd);
    return sent;
}

bool machine::type(const std::string& text) { return control("type " + escaped(text)); }

std::optional<int> machine::wait_exit(milliseconds deadline) {
    if (wait_until(deadline, [&] { return !running(); })) return status_;
    return std::nullopt;
}

std::optional<int> machine::stop(milliseconds deadline) {
    if (running()) control("stop");
    auto status = wait_exit(deadline);
    // No value is returned when the child had to be killed, which tells a forced end from an
    // orderly one. status_ is still set, so a later wait_exit() reports 137.
    if (!status) {
        kill_everything();
        wait_exit(KILL_DEADLINE);
    }
    return status;
}

// running() comes first so that the signal goes only to a child not yet reaped, whose pid is still
// its own.
bool machine::signal_tyxemu(int signal) { return running() && kill(child_, signal) == 0; }

}  // namespace tyxemu_test
