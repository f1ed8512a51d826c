/*
 * Moves small host files in and out through bare system calls and cuts their text into pieces. The
 * steps chain: read_text gives a string, lines_of cuts it, words_of cuts a line and number_in
 * parses one word. The pieces are views that own nothing, so the string they came from must
 * outlive them.
 */
#include "core/host_files.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <climits>

namespace tyxemu {

std::string read_link(const std::string& path) {
    char buffer[PATH_MAX];
    // readlink adds no terminator, so the length comes from its return value.
    ssize_t size = readlink(path.c_str(), buffer, sizeof buffer - 1);
    return size < 0 ? "" : std::string(buffer, static_cast<std::size_t>(size));
}

std::string read_text(const std::string& path) {
    std::string text;
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return text;
    char buffer[4096];
    for (;;) {
        ssize_t got = read(fd, buffer, sizeof buffer);
        // Only an interrupted read is tried again; any other error ends the loop and keeps what
        // was read so far.
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) break;
        text.append(buffer, static_cast<std::size_t>(got));
    }
    close(fd);
    return text;
}

std::vector<std::string_view> lines_of(std::string_view text) {
    std::vector<std::string_view> lines;
    while (!text.empty()) {
        // "a\n\nb\n" gives "a", "" and "b": an empty line counts, but a final newline starts no
        // further one.
        std::size_t end = text.find('\n');
        lines.push_back(text.substr(0, end));
        if (end == std::string_view::npos) break;
        text.remove_prefix(end + 1);
    }
    return lines;
}

std::vector<std::string_view> words_of(std::string_view line) {
    std::vector<std::string_view> words;
    constexpr std::string_view BLANKS = " \t";
    for (std::size_t at = line.find_first_not_of(BLANKS); at != std::string_view::npos;
         at = line.find_first_not_of(BLANKS, at)) {
        std::size_t end = line.find_first_of(BLANKS, at);
        words.push_back(line.substr(at, end == std::string_view::npos ? std::string_view::npos : end - at));
        at = end;
    }
    return words;
}

std::optional<uint64_t> number_in(std::string_view word, int base) {
    uint64_t value = 0;
    auto [end, error] = std::from_chars(word.data(), word.data() + word.size(), value, base);
    // Parsing stops at the first bad character, so "12x" gives nothing, as does "0x1f" in base 16
    // or a value past 64 bits.
    if (error != std::errc() || end != word.data() + word.size() || word.empty()) return std::nullopt;
    return value;
}

bool write_text(const std::string& path, const std::string& text) {
    int fd = open(path.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0) return false;
    bool written = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    // close comes first in the condition, so the descriptor is released even after a failed or
    // short write.
    return close(fd) == 0 && written;
}

bool write_all(int fd, const void* data, std::size_t size) {
    const char* next = static_cast<const char*>(data);
    while (size > 0) {
        ssize_t put = write(fd, next, size);
        if (put < 0 && errno == EINTR) continue;
        if (put <= 0) return false;
        next += put;
        size -= static_cast<std::size_t>(put);
    }
    return true;
}

}  // namespace tyxemu
