// Path text. Every path a program of the machine names is resolved by the
// kernel inside the machine (container.h); tyxemu only reads path text to
// recognise its own (is PROGRAM /sbin/tyxinit?) and to name programs.
#pragma once

#include <optional>
#include <string>

namespace tyxemu {

// Longest path a native program may name, terminator excluded.
constexpr std::size_t MAX_GUEST_PATH = 4095;

// How a path reads with its "." and ".." parts taken ("/x" for "/../x",
// "/a/b" for "a/./b//"), from "/" when relative. Empty or overlong paths
// give nothing.
std::optional<std::string> normal_path(const std::string& path);

// The last part of a path: "tyxinit" for "/sbin/tyxinit".
std::string base_name(const std::string& path);

}  // namespace tyxemu
