/*
 * Drives one pseudo-terminal pair between the machine's programs and the host. open makes the pair
 * and makes the master non-blocking, which pump depends on to drain output and return. What pump
 * reads goes through note_output to standard output, the log and the search for the watched text.
 * In the other direction take_keys filters the leave key and hands the rest to type. Raw mode is
 * separate, and the destructor undoes it.
 */
#include "devices/console.h"

#include "core/host_files.h"
#include "core/output_file.h"
#include "core/say.h"

#include <fcntl.h>
#include <linux/magic.h>
#include <sys/ioctl.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace tyxemu {

namespace {

constexpr std::size_t PUMP_CHUNK = 4096;
constexpr unsigned short DEFAULT_ROWS = 24;
constexpr unsigned short DEFAULT_COLUMNS = 80;
constexpr mode_t LOG_MODE = 0644;
constexpr const char* PTS_DIRECTORY = "/dev/pts";

}  // namespace

console::~console() {
    // TCSAFLUSH also drops unread input, so leftover keys do not reach whatever reads the terminal
    // next.
    if (raw_terminal_) tcsetattr(STDIN_FILENO, TCSAFLUSH, &saved_terminal_);
}

std::optional<std::string> console::open(const std::string& log_path, bool copy_to_stdout) {
    copy_to_stdout_ = copy_to_stdout;
    master_.reset(posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC));
    if (!master_ || grantpt(master_.get()) != 0 || unlockpt(master_.get()) != 0) {
        // Taken before statfs, which may overwrite errno.
        std::string why = std::strerror(errno);
        struct statfs pts{};
        if (statfs(PTS_DIRECTORY, &pts) != 0 || pts.f_type != DEVPTS_SUPER_MAGIC) {
            no_ptys_ = true;
            return std::string("no pseudo-terminals here for the console: ") + PTS_DIRECTORY +
                   " is not mounted (mount -t devpts devpts " + PTS_DIRECTORY + ")";
        }
        return "cannot open a pseudo-terminal: " + why;
    }
    char name[128];
    if (ptsname_r(master_.get(), name, sizeof name) != 0) return std::string("cannot name the pseudo-terminal");
    slave_path_ = name;
    // With one slave descriptor held here, the master does not report a hangup when the last
    // program closes its own.
    keep_slave_.reset(::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC));
    if (!keep_slave_) return std::string("cannot open ") + name;
    termios mode{};
    tcgetattr(keep_slave_.get(), &mode);
    mode.c_oflag &= ~static_cast<tcflag_t>(OPOST);  // the log gets the bytes as written
    tcsetattr(keep_slave_.get(), TCSANOW, &mode);
    copy_window_size();
    // Without O_NONBLOCK the loop in pump would block once the output is drained. The old flags
    // are read first so that they stay set.
    fcntl(master_.get(), F_SETFL, fcntl(master_.get(), F_GETFL) | O_NONBLOCK);
    if (!log_path.empty()) {
        std::string why;
        log_ = open_output_file(log_path, LOG_MODE, why);
        if (!log_) return "the console log: " + why;
    }
    return std::nullopt;
}

void console::copy_window_size() {
    winsize size{};
    // Zero rows count as an unknown size too, so the console then gets 24 by 80.
    if (ioctl(STDIN_FILENO, TIOCGWINSZ, &size) != 0 || size.ws_row == 0) {
        size.ws_row = DEFAULT_ROWS;
        size.ws_col = DEFAULT_COLUMNS;
    }
    ioctl(master_.get(), TIOCSWINSZ, &size);
}

void console::enter_raw_mode() {
    if (!isatty(STDIN_FILENO) || tcgetattr(STDIN_FILENO, &saved_terminal_) != 0) return;
    termios raw = saved_terminal_;
    // Raw input; output processing stays on, so bare newlines still show right.
    raw.c_iflag &= ~static_cast<tcflag_t>(IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR | ICRNL | IXON);
    // Without ISIG, Ctrl-C arrives as a byte for the console instead of a signal to tyxemu.
    raw.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHONL | ICANON | ISIG | IEXTEN);
    raw.c_cflag |= CS8;
    raw.c_cc[VMIN] = 1;
    raw.c_cc[VTIME] = 0;
    // Both flags stay false on failure, so the destructor restores only a terminal that was
    // changed.
    if (tcsetattr(STDIN_FILENO, TCSAFLUSH, &raw) == 0) raw_terminal_ = keys_open_ = true;
}

void console::note_output(const char* data, std::size_t size) {
    // A failed write ends copying to standard output for good, while the log goes on.
    if (copy_to_stdout_ && !write_all(STDOUT_FILENO, data, size)) copy_to_stdout_ = false;
    if (log_) write_all(log_.get(), data, size);
    if (until_.empty() || seen_) return;
    // The tail carries over text split between reads: with "login:" watched, "log" then "in:"
    // still matches. The search comes before the trim, so a match early in a large chunk is not
    // lost.
    tail_.append(data, size);
    if (tail_.find(until_) != std::string::npos) seen_ = true;
    if (tail_.size() > until_.size()) tail_.erase(0, tail_.size() - until_.size());
}

bool console::pump() {
    char chunk[PUMP_CHUNK];
    bool any = false;
    for (;;) {
        ssize_t got = read(master_.get(), chunk, sizeof chunk);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) break;
        any = true;
        note_output(chunk, static_cast<std::size_t>(got));
    }
    return any;
}

void console::type(const std::string& bytes) { write_all(master_.get(), bytes.data(), bytes.size()); }

// A lone Ctrl-] goes to the console as typed; whoever meant to leave is
// told once how, on the terminal (raw mode: each line ends in \r\n).
void console::tell_leave_key_once() {
    if (told_leave_key_) return;
    told_leave_key_ = true;
    say_on_raw_terminal("one Ctrl-] goes to the console; press Ctrl-] twice in a row to leave", true);
}

bool console::take_keys() {
    char chunk[PUMP_CHUNK];
    ssize_t got = read(STDIN_FILENO, chunk, sizeof chunk);
    if (got <= 0) {
        // End of input or a real error stops the wish for keys but still returns true, since only
        // the leave key means leaving.
        if (!(got < 0 && (errno == EINTR || errno == EAGAIN))) keys_open_ = false;
        return true;
    }
    std::string keys;
    for (ssize_t i = 0; i < got; i++) {
        if (chunk[i] == LEAVE_KEY) {
            if (leave_pending_) return false;
            // Held back until the next key, which may come in a later read. A second Ctrl-]
            // leaves; another key sends the held one first, so Ctrl-] then "a" types both in
            // order.
            leave_pending_ = true;
            continue;
        }
        if (leave_pending_) {
            keys += LEAVE_KEY;
            tell_leave_key_once();
        }
        leave_pending_ = false;
        keys += chunk[i];
    }
    type(keys);
    return true;
}

}  // namespace tyxemu
