// Reads a PNG back as 8-bit RGB rows, for tests of tyxemu's --fb-png.
#pragma once

#include <png.h>

#include <cstdint>
#include <string>
#include <vector>

// Empty when the file is not a readable PNG.
inline std::vector<uint8_t> read_png(const std::string& path, uint32_t& width, uint32_t& height) {
    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    if (png_image_begin_read_from_file(&image, path.c_str()) == 0) return {};
    image.format = PNG_FORMAT_RGB;
    std::vector<uint8_t> pixels(PNG_IMAGE_SIZE(image));
    if (png_image_finish_read(&image, nullptr, pixels.data(), 0, nullptr) == 0) return {};
    width = image.width;
    height = image.height;
    return pixels;
}
