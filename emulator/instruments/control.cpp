/*
 * Takes commands from a FIFO and turns each line into a control_command. control_fifo::open must
 * succeed first; read_lines then drains what has arrived and keeps an unfinished line in pending_
 * for the next call. parse_control_line decodes one such line, passing the text of a type command
 * through unescape.
 */
#include "instruments/control.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "core/whole_number.h"
#include "trace_format/hex_digits.h"

namespace tyxemu {

namespace {

using trace_format::HEX_BASE;
using trace_format::hex_digit_value;
using trace_format::NOT_A_HEX_DIGIT;

constexpr std::size_t READ_CHUNK = 4096;
constexpr mode_t FIFO_MODE = 0600;

}  // namespace

std::string unescape(const std::string& text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); i++) {
        // A backslash that ends the text has nothing to escape and is kept as it is.
        if (text[i] != '\\' || i + 1 == text.size()) {
            out += text[i];
            continue;
        }
        char next = text[++i];
        if (next == 'n') out += '\n';
        else if (next == 'r') out += '\r';
        else if (next == 't') out += '\t';
        else if (next == 'e') out += '\x1b';
        else if (next == 'x' && i + 2 < text.size() && hex_digit_value(text[i + 1]) != NOT_A_HEX_DIGIT &&
                 hex_digit_value(text[i + 2]) != NOT_A_HEX_DIGIT) {
            // For \x41 this is 4 * 16 + 1 = 65, the letter A. With fewer than two hex digits after
            // it, the x falls to the last branch and stands for itself.
            out += static_cast<char>(hex_digit_value(text[i + 1]) * HEX_BASE + hex_digit_value(text[i + 2]));
            i += 2;
        } else out += next;
    }
    return out;
}

std::optional<control_command> parse_control_line(const std::string& line) {
    std::size_t space = line.find(' ');
    std::string verb = line.substr(0, space);
    std::string rest = space == std::string::npos ? "" : line.substr(space + 1);
    control_command command;
    if (verb == "stop" && rest.empty()) {
        command.verb = control_verb::stop;
        return command;
    }
    // Tested before the number is parsed, since the rest is free text. The space is required, but
    // nothing need follow it: "type " gives an empty text.
    if (verb == "type" && space != std::string::npos) {
        command.verb = control_verb::type;
        command.text = unescape(rest);
        return command;
    }
    auto pid = whole_number<int32_t>(rest);
    // Zero and negative numbers are refused here, so the commands below carry a pid of at least 1.
    if (!pid || *pid < 1) return std::nullopt;
    command.pid = *pid;
    // crash is accepted for pid 1 alone; with another pid it matches no branch and the line is
    // refused.
    if (verb == "crash" && *pid == 1) command.verb = control_verb::crash;
    else if (verb == "kill") command.verb = control_verb::kill;
    else if (verb == "freeze") command.verb = control_verb::freeze;
    else if (verb == "thaw") command.verb = control_verb::thaw;
    else return std::nullopt;
    return command;
}

std::optional<std::string> control_fifo::open(const std::string& path) {
    const std::string refused = "refusing the control path " + path + ": ";
    // EEXIST is let through because the checks below decide whether what is already there will do.
    if (mkfifo(path.c_str(), FIFO_MODE) != 0 && errno != EEXIST)
        return refused + "cannot make a FIFO there (" + std::strerror(errno) + ")";
    // Looked at before it is opened (a device's open may do something),
    // and what was opened looked at again.
    auto refusal = [&](const struct stat& info) -> std::optional<std::string> {
        if (!S_ISFIFO(info.st_mode)) return refused + "it is not a FIFO";
        if (info.st_uid != geteuid()) return refused + "the FIFO belongs to another user";
        if ((info.st_mode & (S_IWGRP | S_IWOTH)) != 0) return refused + "others than its owner may write the FIFO";
        return std::nullopt;
    };
    struct stat named{};
    if (lstat(path.c_str(), &named) != 0) return refused + std::strerror(errno);
    if (auto why = refusal(named)) return why;
    // Read and write: the FIFO never reads as ended while tyxemu holds it.
    fd_.reset(::open(path.c_str(), O_RDWR | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC));
    struct stat opened{};
    if (!fd_ || fstat(fd_.get(), &opened) != 0) return refused + std::strerror(errno);
    auto why = refusal(opened);
    // The path may name another file by the time it is opened; the same device and inode show that
    // both looks were at one FIFO.
    if (!why && (opened.st_dev != named.st_dev || opened.st_ino != named.st_ino)) why = refused + "it changed";
    if (why) fd_.reset();
    return why;
}

std::vector<std::string> control_fifo::read_lines() {
    char chunk[READ_CHUNK];
    std::vector<std::string> lines;
    for (;;) {
        ssize_t got = read(fd_.get(), chunk, sizeof chunk);
        // The descriptor is non-blocking, so an empty FIFO ends the loop with an error instead of
        // stalling the caller.
        if (got <= 0) break;
        pending_.append(chunk, static_cast<std::size_t>(got));
        std::size_t newline;
        while ((newline = pending_.find('\n')) != std::string::npos) {
            std::string line = pending_.substr(0, newline);
            pending_.erase(0, newline + 1);
            // This newline closes a line whose beginning was already dropped and counted, so its
            // tail is neither returned nor counted again.
            if (discarding_) {
                discarding_ = false;  // the end of the long one
                continue;
            }
            if (!line.empty() && line.back() == '\r') line.pop_back();
            if (line.size() > MAX_CONTROL_LINE) {
                discarded_++;
                continue;
            }
            if (!line.empty()) lines.push_back(line);
        }
        // No newline is left in pending_ here. Clearing it bounds the memory one endless line can
        // take, and discarded_ rises only on the first overflow of that line.
        if (pending_.size() > MAX_CONTROL_LINE) {
            if (!discarding_) discarded_++;
            discarding_ = true;
            pending_.clear();
        }
    }
    return lines;
}

}  // namespace tyxemu
