// What raster's two patterns leave on a screen, worked out from the rules
// alone, for the unit tests (a fake mapping) and the system tests (tyxemu's
// --fb-dump) to compare with byte for byte.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace patterns {

struct screen {
    uint32_t xres = 0, yres = 0, bits = 32, line_length = 0, smem_len = 0;
    uint32_t red_offset = 16, green_offset = 8, blue_offset = 0;
};

inline uint64_t pixel(const screen& s, uint64_t red, uint64_t green, uint64_t blue) {
    return (red << (s.red_offset % 64)) | (green << (s.green_offset % 64)) | (blue << (s.blue_offset % 64));
}

inline void store(std::vector<uint8_t>& memory, uint64_t at, uint64_t value, uint32_t bytes) {
    for (uint32_t i = 0; i < bytes; i++) memory[at + i] = i < 8 ? static_cast<uint8_t>(value >> (8 * i)) : 0;
}

// The gradient over `memory` (smem_len bytes and perhaps more after them):
// red x*255/xres, green y*255/yres, blue 128; only pixels wholly inside
// the first smem_len bytes.
inline std::vector<uint8_t> gradient(const screen& s, std::vector<uint8_t> memory) {
    const uint32_t b = s.bits / 8;
    for (uint32_t y = 0; y < s.yres; y++) {
        for (uint32_t x = 0; x < s.xres; x++) {
            uint64_t at = uint64_t{y} * s.line_length + uint64_t{x} * b;
            if (at + b > s.smem_len) continue;
            store(memory, at, pixel(s, (x * 255u) / s.xres, (y * 255u) / s.yres, 128), b);
        }
    }
    return memory;
}

inline uint32_t band_component(uint32_t band, uint32_t bit) { return (band & bit) ? 255 : 0; }

// One bars row: n = min(line_length, 8192) bytes, n / B whole pixels of
// band (8 * y) / yres, the rest zero.
inline std::string bars_row(const screen& s, uint32_t y) {
    const uint32_t n = s.line_length < 8192 ? s.line_length : 8192;
    const uint32_t b = s.bits / 8;
    const uint32_t band = (8 * y) / s.yres;
    std::vector<uint8_t> row(n, 0);
    if (b > 0) {
        uint64_t value = pixel(s, band_component(band, 1), band_component(band, 2), band_component(band, 4));
        for (uint32_t i = 0; i < n / b; i++) store(row, uint64_t{i} * b, value, b);
    }
    return std::string(row.begin(), row.end());
}

// The device after the bars: the rows one after another from offset 0, cut
// at smem_len as the device's writes are.
inline std::vector<uint8_t> bars_device(const screen& s) {
    std::string all;
    for (uint32_t y = 0; y < s.yres && all.size() < s.smem_len; y++) all += bars_row(s, y);
    all.resize(s.smem_len, '\0');
    return std::vector<uint8_t>(all.begin(), all.end());
}

}  // namespace patterns
