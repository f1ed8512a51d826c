/*
 * Folds paths as text into lists of plain parts and joins them again. resolve maps a guest path to
 * the host and guest_path_of maps back; both first trim the root's trailing slashes, so "/srv/t/"
 * and "/srv/t" act alike.
 */
#include "paths.h"

#include <vector>

namespace tyxemu {

namespace {

std::string without_trailing_slashes(std::string path) {
    while (path.size() > 1 && path.back() == '/') path.pop_back();
    return path;
}

// Parts already in the list can be popped, so "../c" after a cwd of "/a/b" gives "/a/c". Empty
// parts from doubled or trailing slashes are dropped.
void push_parts(std::vector<std::string>& parts, const std::string& path) {
    std::size_t start = 0;
    while (start <= path.size()) {
        std::size_t end = path.find('/', start);
        if (end == std::string::npos) end = path.size();
        std::string part = path.substr(start, end - start);
        if (part == "..") {
            if (!parts.empty()) parts.pop_back();  // at the top, ".." stays there
        } else if (!part.empty() && part != ".") {
            parts.push_back(std::move(part));
        }
        start = end + 1;
    }
}

}  // namespace

std::optional<resolved_path> resolve(const std::string& root, const std::string& cwd,
                                     const std::string& guest_path) {
    if (guest_path.empty() || guest_path.size() > MAX_GUEST_PATH) return std::nullopt;
    std::vector<std::string> parts;
    if (guest_path.front() != '/') push_parts(parts, cwd);
    push_parts(parts, guest_path);

    resolved_path out;
    for (const auto& part : parts) {
        out.guest += '/';
        out.guest += part;
    }
    if (out.guest.empty()) out.guest.push_back('/');
    std::string top = without_trailing_slashes(root);
    // A root of "/" adds nothing, which avoids "//etc".
    out.host = out.guest == "/" ? top : (top == "/" ? "" : top) + out.guest;
    return out;
}

std::optional<std::string> guest_path_of(const std::string& root, const std::string& host_path) {
    std::string top = without_trailing_slashes(root);
    std::string path = without_trailing_slashes(host_path);
    if (path == top) return std::string("/");
    if (top == "/") return path;
    // The slash test keeps "/srv/tree2" from counting as inside "/srv/tree".
    if (path.size() > top.size() && path.compare(0, top.size(), top) == 0 && path[top.size()] == '/')
        return path.substr(top.size());
    return std::nullopt;
}

// "/bin/sh/" gives "sh"; "/" stays "/".
std::string base_name(const std::string& path) {
    std::string trimmed = without_trailing_slashes(path);
    std::size_t slash = trimmed.rfind('/');
    if (slash == std::string::npos || trimmed == "/") return trimmed;
    return trimmed.substr(slash + 1);
}

}  // namespace tyxemu
