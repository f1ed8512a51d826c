// Small reads and writes of the host's files, and the words of their
// text. No stream of the standard library: a static tyxemu that builds
// one wakes the whole of its locale's code, half a megabyte more resident.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tyxemu {

// What the symbolic link at path points to, or "" when it is not a link
// or cannot be read.
std::string read_link(const std::string& path);

// The whole of a small file (a kernel's account in /proc or /sys), or ""
// when it cannot be read.
std::string read_text(const std::string& path);

// The lines of text, without their "\n"; the words of a line, between
// spaces and tabs.
std::vector<std::string_view> lines_of(std::string_view text);
std::vector<std::string_view> words_of(std::string_view line);

// A whole word as a number in base (10 or 16), or nothing.
std::optional<uint64_t> number_in(std::string_view word, int base = 10);

// Writes text to a file that is there already (a process's id maps, a
// cgroup's limits) in one write, as those files of the kernel want it.
bool write_text(const std::string& path, const std::string& text);

// Writes all of data, again after an interruption; false on an error.
bool write_all(int fd, const void* data, std::size_t size);

}  // namespace tyxemu
