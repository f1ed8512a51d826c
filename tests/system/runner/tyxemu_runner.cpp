#include "tyxemu_runner.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace tyxemu_test {

namespace {

namespace fs = std::filesystem;
constexpr milliseconds POLL_STEP{5};
constexpr milliseconds KILL_DEADLINE{5000};
constexpr char NAMESPACE_SCRIPT[] =
    // The namespace's process 1 is this shell, so that tyxemu keeps its
    // ordinary signal handling; its status is handed on.
    "\"$@\" & echo $! > \"$TYXEMU_PID_FILE\"; wait $!; exit $?";

std::string make_temp_dir(const std::string& prefix) {
    const char* base = getenv("TMPDIR");
    std::string pattern = std::string(base ? base : "/tmp") + "/" + prefix + ".XXXXXX";
    std::vector<char> name(pattern.begin(), pattern.end());
    name.push_back('\0');
    if (mkdtemp(name.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    return name.data();
}

std::string slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream all;
    all << in.rdbuf();
    return all.str();
}

template <typename Ready>
bool wait_until(milliseconds deadline, Ready ready) {
    auto give_up = std::chrono::steady_clock::now() + deadline;
    for (;;) {
        if (ready()) return true;
        if (std::chrono::steady_clock::now() >= give_up) return false;
        std::this_thread::sleep_for(POLL_STEP);
    }
}

std::string escaped(const std::string& text) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (unsigned char c : text) {
        if (c == '\\') out += "\\\\";
        else if (c == '\n') out += "\\n";
        else if (c == '\r') out += "\\r";
        else if (c < 0x20 || c >= 0x7f) {
            out += "\\x";
            out += digits[c >> 4];
            out += digits[c & 0xf];
        } else out += static_cast<char>(c);
    }
    return out;
}

int decode_status(int status) {
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
    return -1;
}

std::vector<pid_t> children_of(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) + "/children");
    std::vector<pid_t> out;
    pid_t child = 0;
    while (in >> child) out.push_back(child);
    return out;
}

int run_quietly(const std::vector<std::string>& args) {
    pid_t child = fork();
    if (child == 0) {
        int null = open("/dev/null", O_RDWR);
        dup2(null, 0);
        dup2(null, 1);
        dup2(null, 2);
        std::vector<char*> argv;
        for (auto& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
        argv.push_back(nullptr);
        execvp(argv[0], argv.data());
        _exit(127);
    }
    int status = 0;
    waitpid(child, &status, 0);
    return decode_status(status);
}

int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Decodes the quoted text that starts at text[at] (a '"') as tyxemu's
// quote_bytes wrote it; at is left after the closing quote. Nothing when
// the text is not a whole quoted string.
std::optional<std::string> unquote(const std::string& text, std::size_t& at) {
    if (at >= text.size() || text[at] != '"') return std::nullopt;
    std::string out;
    for (at++; at < text.size(); at++) {
        char c = text[at];
        if (c == '"') {
            at++;
            return out;
        }
        if (c != '\\') {
            out += c;
            continue;
        }
        if (++at >= text.size()) return std::nullopt;
        switch (text[at]) {
        case 'n': out += '\n'; break;
        case 'r': out += '\r'; break;
        case 't': out += '\t'; break;
        case '"': out += '"'; break;
        case '\\': out += '\\'; break;
        case 'x': {
            int high = at + 2 < text.size() ? hex_digit(text[at + 1]) : -1;
            int low = high >= 0 ? hex_digit(text[at + 2]) : -1;
            if (low < 0) return std::nullopt;
            out += static_cast<char>(high * 16 + low);
            at += 2;
            break;
        }
        default: return std::nullopt;
        }
    }
    return std::nullopt;
}

bool skip(const std::string& text, std::size_t& at, const std::string& expected) {
    if (text.compare(at, expected.size(), expected) != 0) return false;
    at += expected.size();
    return true;
}

// A decimal number, signed, of at most MAX_DIGITS digits, at text[at].
std::optional<long> number_at(const std::string& text, std::size_t& at) {
    constexpr std::size_t MAX_DIGITS = 18;
    std::size_t start = at;
    if (at < text.size() && text[at] == '-') at++;
    std::size_t digits = at;
    while (at < text.size() && text[at] >= '0' && text[at] <= '9') at++;
    if (at == digits || at - digits > MAX_DIGITS) return std::nullopt;
    return std::stol(text.substr(start, at - start));
}

void add_write(std::string& output, const traced_write& write, const writer& who) {
    if (write.program != who.program || (who.pid != ANY_PID && write.pid != who.pid)) return;
    output += write.bytes;
    if (write.cut) output += TRACE_CUT;
}

std::size_t count_in(const std::string& all, const std::string& text) {
    std::size_t seen = 0;
    for (std::size_t at = all.find(text); at != std::string::npos; at = all.find(text, at + text.size())) seen++;
    return seen;
}

}  // namespace

const std::string TRACE_CUT = std::string("\x01(cut by the trace)\x01");

namespace {

// Where the argument that starts at line[at] ends: at the comma or the
// closing parenthesis that follows it outside quotes, brackets and
// parentheses ("0x10 (bad)", "[\"a, b\", ...]"). Nothing when it never ends.
std::optional<std::size_t> end_of_argument(const std::string& line, std::size_t at) {
    int depth = 0;
    while (at < line.size()) {
        char c = line[at];
        if (c == '"') {
            if (!unquote(line, at)) return std::nullopt;
            continue;
        }
        if (c == '[' || c == '(') depth++;
        else if (c == ']' || c == ')') {
            if (depth == 0) return c == ')' ? std::optional<std::size_t>(at) : std::nullopt;
            depth--;
        } else if (c == ',' && depth == 0) return at;
        at++;
    }
    return std::nullopt;
}

}  // namespace

std::optional<trace_entry> parse_trace_line(const std::string& line) {
    trace_entry entry;
    std::size_t at = 0;
    auto tick = number_at(line, at);
    if (!tick || !skip(line, at, " ")) return std::nullopt;
    auto pid = number_at(line, at);
    if (!pid || !skip(line, at, " ")) return std::nullopt;
    entry.tick = *tick;
    entry.pid = static_cast<int>(*pid);
    std::size_t program_end = line.find(' ', at);
    if (program_end == std::string::npos || program_end == at) return std::nullopt;
    entry.program = line.substr(at, program_end - at);
    at = program_end + 1;
    if (skip(line, at, "-- ")) {
        entry.event = line.substr(at);
        if (entry.event.empty()) return std::nullopt;
        return entry;
    }
    std::size_t open = line.find('(', at);
    if (line.compare(at, 4, "sys_") != 0 || open == std::string::npos || open == at + 4) return std::nullopt;
    entry.call = line.substr(at, open - at);
    at = open + 1;
    bool more = !skip(line, at, ")");
    while (more) {
        auto end = end_of_argument(line, at);
        if (!end) return std::nullopt;
        entry.args.push_back(line.substr(at, *end - at));
        at = *end + 1;
        more = line[*end] == ',';
        if (more && !skip(line, at, " ")) return std::nullopt;
    }
    if (!skip(line, at, " = ")) return std::nullopt;
    if (!skip(line, at, "?")) {
        entry.result = number_at(line, at);
        if (!entry.result) return std::nullopt;
    }
    if (at == line.size()) return entry;
    if (!skip(line, at, " (") || line.back() != ')') return std::nullopt;
    entry.note = line.substr(at, line.size() - 1 - at);
    return entry;
}

std::optional<shown_text> text_of_argument(const std::string& arg) {
    std::size_t at = 0;
    auto bytes = unquote(arg, at);
    if (!bytes) return std::nullopt;
    shown_text text{*bytes, skip(arg, at, "...")};
    if (at != arg.size()) return std::nullopt;
    return text;
}

// "TICK PID PROGRAM sys_write(1, "BYTES"[...], COUNT) = RESULT[ (NOTE)]"
std::optional<traced_write> write_in_trace_line(const std::string& line) {
    auto entry = parse_trace_line(line);
    if (!entry || entry->call != "sys_write" || entry->args.size() != 3 || entry->args[0] != "1") return std::nullopt;
    std::size_t count_at = 0;
    if (!number_at(entry->args[2], count_at) || count_at != entry->args[2].size()) return std::nullopt;
    if (!entry->result || *entry->result <= 0) return std::nullopt;
    traced_write write;
    write.pid = entry->pid;
    write.program = entry->program;
    std::size_t written = static_cast<std::size_t>(*entry->result);
    auto text = text_of_argument(entry->args[1]);
    if (!text) {
        write.cut = true;  // a buffer the trace could not read
    } else if (written <= text->bytes.size()) {
        write.bytes = text->bytes.substr(0, written);  // a short write: only these went out
    } else {
        write.bytes = text->bytes;
        write.cut = true;
    }
    return write;
}

std::string output_in_trace(const std::string& trace, const writer& who) {
    std::string output;
    std::size_t start = 0;
    for (std::size_t end = trace.find('\n'); end != std::string::npos; end = trace.find('\n', start)) {
        if (auto write = write_in_trace_line(trace.substr(start, end - start))) add_write(output, *write, who);
        start = end + 1;
    }
    return output;
}

bool wait_for(const std::function<bool()>& ready, milliseconds deadline) { return wait_until(deadline, ready); }

std::string bin_dir() { return TYXOS_BIN_DIR; }
std::string tyxemu_path() { return bin_dir() + "/tyxemu"; }

bool pid_namespaces_available() {
    static const bool available =
        run_quietly({"unshare", "--pid", "--fork", "--mount-proc", "--kill-child", "true"}) == 0;
    return available;
}

// ---- test_root ----

test_root::test_root() : path_(make_temp_dir("tyxos-root")) {}

test_root::~test_root() {
    std::error_code ignored;
    // tyxemu keeps a root's attributes beside it, in <root>.attrs.sqlite.
    std::string attributes = fs::weakly_canonical(path_, ignored).string() + ".attrs.sqlite";
    for (const char* suffix : {"", "-journal"}) fs::remove(attributes + suffix, ignored);
    fs::remove_all(path_, ignored);
}

std::string test_root::host_path(const std::string& tyxos_path) const {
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
    fs::permissions(host_path(tyxos_path), fs::perms(mode));
}

void test_root::add_dir(const std::string& tyxos_path) { fs::create_directories(host_path(tyxos_path)); }

void test_root::add_symlink(const std::string& tyxos_path, const std::string& target) {
    fs::create_directories(fs::path(host_path(tyxos_path)).parent_path());
    fs::create_symlink(target, host_path(tyxos_path));
}

void test_root::add_fifo(const std::string& tyxos_path) {
    fs::create_directories(fs::path(host_path(tyxos_path)).parent_path());
    if (mkfifo(host_path(tyxos_path).c_str(), 0600) != 0) throw std::runtime_error("mkfifo failed");
}

bool test_root::exists(const std::string& tyxos_path) const {
    std::error_code ignored;
    return fs::exists(fs::symlink_status(host_path(tyxos_path), ignored));
}

std::string test_root::read_file(const std::string& tyxos_path) const { return slurp(host_path(tyxos_path)); }

// ---- machine ----

machine::machine(const test_root& root, const machine_options& opts) : work_(make_temp_dir("tyxemu-run")) {
    console_path_ = work_ + "/console.log";
    trace_path_ = work_ + "/trace.log";
    control_path_ = work_ + "/control";
    output_path_ = work_ + "/output.log";
    std::string pid_file = work_ + "/tyxemu.pid";
    if (mkfifo(control_path_.c_str(), 0600) != 0) throw std::runtime_error("mkfifo failed");

    std::vector<std::string> args{tyxemu_path(), "--root", root.path(), "--tick-us", std::to_string(opts.tick_us),
                                  "--console-log", console_path_, "--control", control_path_, "--quiet",
                                  "--timeout", std::to_string(opts.timeout_seconds)};
    if (opts.trace) args.insert(args.end(), {"--trace", trace_path_});
    for (const auto& rule : opts.faults) args.insert(args.end(), {"--fault", rule});
    if (opts.reincarnate) args.push_back("--reincarnate");
    if (!opts.until.empty()) args.insert(args.end(), {"--until", opts.until});
    args.insert(args.end(), opts.extra_args.begin(), opts.extra_args.end());
    // TYXEMU_RUNNER_ARGS: options for every machine, to rerun tests in another mode.
    if (const char* more = getenv("TYXEMU_RUNNER_ARGS")) {
        std::istringstream words(more);
        for (std::string word; words >> word;) args.push_back(word);
    }
    if (!opts.program.empty()) {
        args.push_back("--");
        args.insert(args.end(), opts.program.begin(), opts.program.end());
    }
    bool isolated = opts.pid_namespace && pid_namespaces_available();
    if (isolated) {
        std::vector<std::string> wrapped{"unshare", "--pid", "--fork", "--mount-proc", "--kill-child",
                                         "sh", "-c", NAMESPACE_SCRIPT, "sh"};
        wrapped.insert(wrapped.end(), args.begin(), args.end());
        args = wrapped;
    }
    child_ = fork();
    if (child_ < 0) throw std::runtime_error("fork failed");
    if (child_ == 0) {
        setpgid(0, 0);
        int null = open("/dev/null", O_RDONLY);
        int out = open(output_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        dup2(null, 0);
        dup2(out, 1);
        dup2(out, 2);
        setenv("TYXEMU_PID_FILE", pid_file.c_str(), 1);
        std::vector<char*> argv;
        for (auto& arg : args) argv.push_back(arg.data());
        argv.push_back(nullptr);
        execvp(argv[0], argv.data());
        _exit(127);
    }
    setpgid(child_, child_);
}

machine::~machine() {
    if (running()) stop();
    kill_everything();
    std::error_code ignored;
    fs::remove_all(work_, ignored);
}

void machine::kill_everything() {
    if (child_ <= 0) return;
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
    if (waitpid(child_, &status, WNOHANG) == child_) {
        status_ = decode_status(status);
        return false;
    }
    return true;
}

bool machine::wait_for_console(const std::string& text, milliseconds deadline) {
    return wait_for_console_count(text, 1, deadline);
}

bool machine::wait_for_console_count(const std::string& text, int count, milliseconds deadline) {
    return wait_until(deadline, [&] { return count_in(console(), text) >= static_cast<std::size_t>(count); });
}

bool machine::wait_for_trace(const std::string& text, milliseconds deadline) {
    return wait_until(deadline, [&] { return trace().find(text) != std::string::npos; });
}

bool machine::wait_for_output(const writer& who, const std::string& text, milliseconds deadline) {
    return wait_for_output_count(who, text, 1, deadline);
}

bool machine::wait_for_output_count(const writer& who, const std::string& text, int count, milliseconds deadline) {
    return wait_until(deadline, [&] { return count_in(output_of(who), text) >= static_cast<std::size_t>(count); });
}

// Reads the trace on from the last complete line seen; a line that tyxemu
// is still writing waits for the next look.
std::vector<std::string> machine::new_trace_lines(std::size_t& offset) const {
    std::ifstream in(trace_path_, std::ios::binary);
    in.seekg(static_cast<std::streamoff>(offset));
    std::stringstream rest;
    rest << in.rdbuf();
    std::string text = rest.str();
    std::vector<std::string> lines;
    std::size_t start = 0;
    for (std::size_t end = text.find('\n'); end != std::string::npos; end = text.find('\n', start)) {
        lines.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    offset += start;
    return lines;
}

void machine::read_new_writes() const {
    for (const auto& line : new_trace_lines(trace_read_)) {
        if (auto write = write_in_trace_line(line)) writes_.push_back(*write);
    }
}

std::string machine::output_of(const writer& who) const {
    read_new_writes();
    std::string output;
    for (const auto& write : writes_) add_write(output, write, who);
    return output;
}

std::string machine::console() const { return slurp(console_path_); }
std::string machine::trace() const { return slurp(trace_path_); }
std::string machine::output() const { return slurp(output_path_); }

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
    if (!status) {
        kill_everything();
        wait_exit(KILL_DEADLINE);
    }
    return status;
}

bool machine::signal_tyxemu(int signal) {
    if (!running()) return false;
    pid_t target = child_;
    char buffer[4096];
    ssize_t size = readlink(("/proc/" + std::to_string(child_) + "/exe").c_str(), buffer, sizeof buffer - 1);
    std::string exe = size > 0 ? std::string(buffer, static_cast<std::size_t>(size)) : "";
    if (fs::path(exe).filename() != "tyxemu") {
        // Inside a namespace: unshare, then the namespace's shell, then tyxemu.
        for (pid_t shell : children_of(child_))
            for (pid_t emulator : children_of(shell)) target = emulator;
    }
    return kill(target, signal) == 0;
}

}  // namespace tyxemu_test
