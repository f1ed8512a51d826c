// How often a piece stands in a text, counted without overlaps.
#pragma once

#include <cstddef>
#include <string>

namespace test_support {

inline std::size_t count_of(const std::string& text, const std::string& piece) {
    std::size_t count = 0;
    if (piece.empty()) return count;
    for (std::size_t at = text.find(piece); at != std::string::npos; at = text.find(piece, at + piece.size())) count++;
    return count;
}

}  // namespace test_support
