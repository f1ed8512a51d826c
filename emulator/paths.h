// Root confinement: every path a native program names is taken inside the
// root directory and can never leave it. Pure string work, no file access:
// links that the root's builder placed are followed later by the host,
// exactly as the host follows them.
#pragma once

#include <optional>
#include <string>

namespace tyxemu {

// Longest path a native program may name, terminator excluded.
constexpr std::size_t MAX_GUEST_PATH = 4095;

struct resolved_path {
    std::string guest;  // normalised TyxOS path: "/" or "/a/b", never a "." or ".." part
    std::string host;   // the same place inside the root on the host
};

// Resolves guest_path (absolute, or relative to cwd, itself a TyxOS path)
// inside root. ".." stops at the top. Empty or overlong paths give nothing.
std::optional<resolved_path> resolve(const std::string& root, const std::string& cwd,
                                     const std::string& guest_path);

// The TyxOS path of a host path inside root ("/" for the root itself), or
// nothing when the host path lies outside.
std::optional<std::string> guest_path_of(const std::string& root, const std::string& host_path);

// The last part of a path: "tyxinit" for "/sbin/tyxinit".
std::string base_name(const std::string& path);

}  // namespace tyxemu
