/*
 * Works on the text of paths alone and never asks the file system, so symbolic links play no part
 * in the results.
 */
#include "core/paths.h"

#include <vector>

namespace tyxemu {

namespace {

// Keeps a lone "/", so "//" becomes "/" and not an empty string.
std::string without_trailing_slashes(std::string path) {
    while (path.size() > 1 && path.back() == '/') path.pop_back();
    return path;
}

}  // namespace

std::optional<std::string> normal_path(const std::string& path) {
    if (path.empty() || path.size() > MAX_GUEST_PATH) return std::nullopt;
    std::vector<std::string> parts;
    std::size_t start = 0;
    // "/a/../b/" splits into "", "a", "..", "b" and ""; only "b" is left, which gives "/b".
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
    std::string out;
    for (const auto& part : parts) out += "/" + part;
    return out.empty() ? "/" : out;
}

std::string base_name(const std::string& path) {
    std::string trimmed = without_trailing_slashes(path);
    std::size_t slash = trimmed.rfind('/');
    // The root has no last part and stands for itself.
    if (slash == std::string::npos || trimmed == "/") return trimmed;
    return trimmed.substr(slash + 1);
}

}  // namespace tyxemu
