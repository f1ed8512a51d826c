// The framebuffer behind /dev/fb0: a geometry chosen on the command line,
// the two Linux screen structures that describe it, and its pixels in a
// sealed memfd or a file that tyxemu and the tracees map and write alike. At the end
// of a run the pixels can be written out raw or as a PNG image.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "abi/framebuffer.h"
#include "core/unique_fd.h"

namespace tyxemu {

using tyxos::fb_bitfield;
using tyxos::fb_fix_screeninfo;
using tyxos::fb_var_screeninfo;

constexpr uint32_t DEFAULT_FB_WIDTH = 1024;
constexpr uint32_t DEFAULT_FB_HEIGHT = 768;
constexpr uint32_t DEFAULT_FB_BITS = 32;
constexpr uint64_t DEFAULT_FB_START = 0xfd000000;  // where a PCI display's memory often sits
constexpr const char* DEFAULT_FB_ID = "tyxemu-fb";
// The most pixel memory tyxemu gives a screen, and the most pixels a PNG shows.
constexpr uint64_t MAX_FB_MEMORY = uint64_t{1} << 30;
constexpr uint64_t MAX_PNG_PIXELS = uint64_t{1} << 26;

struct framebuffer_geometry {
    uint32_t width = DEFAULT_FB_WIDTH;
    uint32_t height = DEFAULT_FB_HEIGHT;
    uint32_t bits_per_pixel = DEFAULT_FB_BITS;
    std::optional<uint32_t> stride;  // default: the packed row, width * bits rounded up to bytes
    std::optional<uint32_t> smem;    // default: one screen, stride * height
    uint64_t start = DEFAULT_FB_START;
    std::string id = DEFAULT_FB_ID;  // at most 16 bytes; 16 leave no NUL
    fb_bitfield red{16, 8, 0};
    fb_bitfield green{8, 8, 0};
    fb_bitfield blue{0, 8, 0};
    fb_bitfield transp{0, 0, 0};

    uint32_t line_length() const;
    uint32_t smem_len() const;
};

// The framebuffer's options (--fb GEOMETRY, --no-fb, --fb-png FILE,
// --fb-dump FILE), carried out by framebuffer.cpp.
struct framebuffer_options {
    bool present = true;            // --no-fb: a machine without /dev/fb0
    framebuffer_geometry geometry;  // --fb; default 1024x768x32
    std::string png_path;           // --fb-png: the screen as a PNG at the end
    std::string dump_path;          // --fb-dump: its raw bytes at the end
};

// "WIDTHxHEIGHTxBPP[,stride=BYTES][,smem=BYTES][,start=HEX][,id=TEXT]
// [,red=OFFSET:LENGTH][,green=..][,blue=..][,transp=..]". Nothing, and the
// reason in `error`, when the text is malformed or the screen too large.
std::optional<framebuffer_geometry> parse_framebuffer_option(std::string_view text, std::string& error);

void fill_screen_info(const framebuffer_geometry& geometry, fb_var_screeninfo& var, fb_fix_screeninfo& fix);

struct rgb_pixel {
    uint8_t red = 0, green = 0, blue = 0;
    bool operator==(const rgb_pixel&) const = default;
};

// Pixel (x, y) of a screen's memory, decoded by its geometry: bits_per_pixel
// bits from bit x * bits_per_pixel of row y, least significant first; each
// component scaled to 8 bits from its length. Black outside the memory.
rgb_pixel decode_pixel(const std::vector<uint8_t>& memory, const fb_var_screeninfo& var,
                       const fb_fix_screeninfo& fix, uint32_t x, uint32_t y);

class framebuffer_device {
public:
    // The pixels live in a sealed memfd, or, when file is given, in a new
    // file there that programs of the machine open as /dev/fb0.
    static std::unique_ptr<framebuffer_device> create(const framebuffer_geometry& geometry, std::string& error,
                                                      const std::string& file = "");
    framebuffer_device(const framebuffer_device&) = delete;
    framebuffer_device& operator=(const framebuffer_device&) = delete;

    const fb_var_screeninfo& var() const { return var_; }
    const fb_fix_screeninfo& fix() const { return fix_; }
    uint32_t size() const { return fix_.smem_len; }
    int memory_fd() const { return fd_.get(); }
    // What a tracee opens to get a descriptor of its own on the pixels.
    std::string path_for_tracee() const;

    std::vector<uint8_t> contents() const;
    bool write_dump(const std::string& path, std::string& error) const;
    bool write_png(const std::string& path, std::string& error) const;

private:
    framebuffer_device() = default;
    unique_fd fd_;
    fb_var_screeninfo var_{};
    fb_fix_screeninfo fix_{};
};

}  // namespace tyxemu
