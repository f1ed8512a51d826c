/*
 * Turns the command line's geometry text into checked numbers, then into a screen whose pixels sit
 * behind one descriptor. parse_framebuffer_option fills a geometry, and create copies it into the
 * two screen structures and sizes the memory from them. From then on the structures, not the
 * geometry, describe the screen. For output, contents takes a copy of the memory; write_dump
 * writes it raw, and write_png passes it through decode_pixel pixel by pixel.
 */
#include "devices/framebuffer_device.h"

#include "core/host_files.h"
#include "core/output_file.h"
#include "core/whole_number.h"

#include <fcntl.h>
#include <png.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace tyxemu {

namespace {

constexpr uint32_t BITS_PER_BYTE = 8;
constexpr uint32_t VALUE_BITS = 64;
constexpr uint32_t FULL_COMPONENT = 255;
constexpr int HEX_BASE = 16;
constexpr mode_t FILE_MODE = 0666;  // any program of the machine may draw
constexpr mode_t DUMP_MODE = 0644;  // the host user's own file

std::optional<uint64_t> parse_number(std::string_view text, int base) {
    if (base == HEX_BASE && (text.starts_with("0x") || text.starts_with("0X"))) text.remove_prefix(2);
    return whole_number<uint64_t>(text, base);
}

std::optional<uint32_t> parse_u32(std::string_view text) {
    auto value = parse_number(text, DECIMAL);
    // Parsed as 64 bits first, so 4294967296 is refused here and not wrapped to 0.
    if (!value || *value > UINT32_MAX) return std::nullopt;
    return static_cast<uint32_t>(*value);
}

std::optional<fb_bitfield> parse_bitfield(std::string_view text) {
    auto colon = text.find(':');
    if (colon == std::string_view::npos) return std::nullopt;
    auto offset = parse_u32(text.substr(0, colon));
    auto length = parse_u32(text.substr(colon + 1));
    if (!offset || !length) return std::nullopt;
    return fb_bitfield{*offset, *length, 0};
}

// "WIDTHxHEIGHTxBPP".
bool parse_size(std::string_view text, framebuffer_geometry& g) {
    auto first = text.find('x');
    // A missing first x is passed on as npos, so the one check below covers both. In "1024x768x32"
    // the separators are at 4 and 8, and the height is the 3 characters from 5.
    auto second = first == std::string_view::npos ? first : text.find('x', first + 1);
    if (second == std::string_view::npos) return false;
    auto width = parse_u32(text.substr(0, first));
    auto height = parse_u32(text.substr(first + 1, second - first - 1));
    auto bits = parse_u32(text.substr(second + 1));
    // The geometry is touched only once all three numbers are good.
    if (!width || !height || !bits) return false;
    g.width = *width;
    g.height = *height;
    g.bits_per_pixel = *bits;
    return true;
}

bool apply_setting(std::string_view key, std::string_view value, framebuffer_geometry& g, std::string& error) {
    if (key == "stride" || key == "smem") {
        auto number = parse_u32(value);
        if (!number) {
            error = std::string(key) + " wants a byte count, not \"" + std::string(value) + "\"";
            return false;
        }
        (key == "stride" ? g.stride : g.smem) = *number;
        return true;
    }
    if (key == "start") {
        auto number = parse_number(value, HEX_BASE);
        if (!number) {
            error = "start wants a hexadecimal address, not \"" + std::string(value) + "\"";
            return false;
        }
        g.start = *number;
        return true;
    }
    if (key == "id") {
        // The limit is the size of the id field itself, so a longer name is refused here and not
        // cut later.
        if (value.size() > sizeof(fb_fix_screeninfo::id)) {
            error = "id holds at most 16 bytes";
            return false;
        }
        g.id = std::string(value);
        return true;
    }
    // An unknown key leaves the pointer null, which is reported before the value is looked at.
    fb_bitfield* field = key == "red" ? &g.red : key == "green" ? &g.green : key == "blue" ? &g.blue
                       : key == "transp" ? &g.transp : nullptr;
    if (field == nullptr) {
        error = "unknown setting \"" + std::string(key) + "\"";
        return false;
    }
    auto parsed = parse_bitfield(value);
    if (!parsed) {
        error = std::string(key) + " wants OFFSET:LENGTH, not \"" + std::string(value) + "\"";
        return false;
    }
    *field = *parsed;
    return true;
}

// Bytes in a row without padding, rounded up: 5 pixels of 12 bits are 60 bits, so 8 bytes. The
// product is 64 bits wide so that large widths do not wrap before the caller checks them.
uint64_t packed_row(const framebuffer_geometry& g) {
    return (uint64_t{g.width} * g.bits_per_pixel + BITS_PER_BYTE - 1) / BITS_PER_BYTE;
}

// Shifting a 64-bit value by 64 is undefined, hence the separate case for a full mask.
uint64_t low_bits(uint32_t count) { return count >= VALUE_BITS ? ~uint64_t{0} : (uint64_t{1} << count) - 1; }

// Scales one colour field to 8 bits. Long fields keep their top 8 bits: 1023 of 10 bits becomes
// 1023 >> 2 = 255. Short ones are stretched so that their maximum reaches 255: in 5 bits, 31 gives
// 255 and 16 gives 16 * 255 / 31 = 131. An absent field gives 0.
uint8_t component(uint64_t value, const fb_bitfield& field) {
    if (field.length == 0 || field.offset >= VALUE_BITS) return 0;
    // A field running past bit 63 is cut to the bits that exist: offset 60 with length 8 leaves 4.
    // The check above keeps the subtraction from wrapping.
    const uint32_t length = std::min(field.length, VALUE_BITS - field.offset);
    const uint64_t raw = (value >> field.offset) & low_bits(length);
    if (length >= BITS_PER_BYTE) return static_cast<uint8_t>(raw >> (length - BITS_PER_BYTE));
    return static_cast<uint8_t>(raw * FULL_COMPONENT / low_bits(length));
}

}  // namespace

uint32_t framebuffer_geometry::line_length() const {
    return stride ? *stride : static_cast<uint32_t>(packed_row(*this));
}

// For 1024x768x32 the row is 4096 bytes and the memory 3145728. The narrowing cast relies on the
// range checks in parse_framebuffer_option.
uint32_t framebuffer_geometry::smem_len() const {
    return smem ? *smem : static_cast<uint32_t>(uint64_t{line_length()} * height);
}

std::optional<framebuffer_geometry> parse_framebuffer_option(std::string_view text, std::string& error) {
    std::vector<std::string_view> parts;
    // Even empty text yields one part, so parts[0] below exists. A trailing comma yields an empty
    // last part, which is refused for having no equals sign.
    for (std::size_t from = 0;;) {
        std::size_t comma = text.find(',', from);
        parts.push_back(text.substr(from, comma == std::string_view::npos ? comma : comma - from));
        if (comma == std::string_view::npos) break;
        from = comma + 1;
    }
    framebuffer_geometry g;
    if (!parse_size(parts[0], g)) {
        error = "the screen is WIDTHxHEIGHTxBPP, not \"" + std::string(parts[0]) + "\"";
        return std::nullopt;
    }
    for (std::size_t i = 1; i < parts.size(); i++) {
        std::size_t equals = parts[i].find('=');
        if (equals == std::string_view::npos) {
            error = "a setting is KEY=VALUE, not \"" + std::string(parts[i]) + "\"";
            return std::nullopt;
        }
        // Settings apply in order, so a repeated key keeps its last value.
        if (!apply_setting(parts[i].substr(0, equals), parts[i].substr(equals + 1), g, error)) return std::nullopt;
    }
    // The order of these checks matters: line_length narrows to 32 bits, so the row is checked
    // before the next test calls it, and the product before smem_len is called. A given stride or
    // smem replaces the derived value and skips its check.
    if (!g.stride && packed_row(g) > UINT32_MAX) {
        error = "the rows are too long; give stride=";
        return std::nullopt;
    }
    if (!g.smem && uint64_t{g.line_length()} * g.height > UINT32_MAX) {
        error = "the screen is larger than 4 GiB; give smem=";
        return std::nullopt;
    }
    // Applies to a given smem as well as a derived one.
    if (g.smem_len() > MAX_FB_MEMORY) {
        error = "tyxemu gives a screen at most 1 GiB of memory";
        return std::nullopt;
    }
    return g;
}

void fill_screen_info(const framebuffer_geometry& g, fb_var_screeninfo& var, fb_fix_screeninfo& fix) {
    var = {};
    // The virtual screen equals the visible one, so there is no hidden area to pan into.
    var.xres = var.xres_virtual = g.width;
    var.yres = var.yres_virtual = g.height;
    var.bits_per_pixel = g.bits_per_pixel;
    var.red = g.red;
    var.green = g.green;
    var.blue = g.blue;
    var.transp = g.transp;
    fix = {};
    // The structure was cleared just before, so a shorter id is padded with NULs.
    std::memcpy(fix.id, g.id.data(), std::min(g.id.size(), sizeof fix.id));
    fix.smem_start = g.start;
    fix.smem_len = g.smem_len();
    fix.type = tyxos::FRAMEBUFFER_TYPE_PACKED_PIXELS;
    fix.visual = tyxos::FRAMEBUFFER_VISUAL_TRUECOLOR;
    fix.line_length = g.line_length();
}

rgb_pixel decode_pixel(const std::vector<uint8_t>& memory, const fb_var_screeninfo& var,
                       const fb_fix_screeninfo& fix, uint32_t x, uint32_t y) {
    // Only the value is capped at 64 bits; the pixel's position still uses the full depth.
    const uint32_t bits = std::min(var.bits_per_pixel, VALUE_BITS);
    const uint64_t bit = uint64_t{x} * var.bits_per_pixel;
    // At 12 bits per pixel, pixel 3 of row 0 starts at bit 36: byte 4, shift 4. It needs (4 + 12 +
    // 7) / 8 = 2 bytes.
    const uint64_t first = uint64_t{y} * fix.line_length + bit / BITS_PER_BYTE;
    const uint32_t shift = static_cast<uint32_t>(bit % BITS_PER_BYTE);
    const uint64_t needed = (shift + bits + BITS_PER_BYTE - 1) / BITS_PER_BYTE;  // at most 9
    // Checked before the memory is read, because a given smem or stride can put part of the screen
    // outside it.
    if (bits == 0 || first + needed > memory.size()) return {};
    // A 64-bit pixel shifted by up to 7 bits spans 71 bits, more than a uint64_t holds.
    unsigned __int128 gathered = 0;
    for (uint64_t i = 0; i < needed; i++) {
        gathered |= static_cast<unsigned __int128>(memory[first + i]) << (BITS_PER_BYTE * i);
    }
    const uint64_t value = static_cast<uint64_t>(gathered >> shift) & low_bits(bits);
    return {component(value, var.red), component(value, var.green), component(value, var.blue)};
}

std::unique_ptr<framebuffer_device> framebuffer_device::create(const framebuffer_geometry& geometry,
                                                               std::string& error, const std::string& file) {
    // The constructor is private, so make_unique cannot be used.
    std::unique_ptr<framebuffer_device> device(new framebuffer_device);
    fill_screen_info(geometry, device->var_, device->fix_);
    // O_EXCL makes creation fail if the file already exists. MFD_ALLOW_SEALING is needed for the
    // seals added below, which must follow ftruncate because F_SEAL_GROW would forbid setting the
    // size.
    device->fd_.reset(file.empty() ? memfd_create("tyxemu-fb0", MFD_CLOEXEC | MFD_ALLOW_SEALING)
                                   : open(file.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, FILE_MODE));
    if (!device->fd_) {
        error = std::string("cannot make the framebuffer's memory: ") + std::strerror(errno);
        return nullptr;
    }
    // A memfd is sealed at its size: a write past the end cannot grow the
    // screen. A file cannot be sealed; native writes are cut by tyxemu.
    if (ftruncate(device->fd_.get(), device->fix_.smem_len) != 0 ||
        (file.empty() && fcntl(device->fd_.get(), F_ADD_SEALS, F_SEAL_GROW | F_SEAL_SHRINK | F_SEAL_SEAL) != 0)) {
        error = std::string("cannot size the framebuffer's memory: ") + std::strerror(errno);
        return nullptr;
    }
    return device;
}

// The path works only while this process lives and holds the descriptor open.
std::string framebuffer_device::path_for_tracee() const {
    return "/proc/" + std::to_string(getpid()) + "/fd/" + std::to_string(fd_.get());
}

// The result is always smem_len bytes long; whatever a failed or short read leaves out stays zero.
// pread takes its own offset, so the descriptor's file position does not move.
std::vector<uint8_t> framebuffer_device::contents() const {
    std::vector<uint8_t> out(fix_.smem_len);
    std::size_t done = 0;
    while (done < out.size()) {
        ssize_t n = pread(fd_.get(), out.data() + done, out.size() - done, static_cast<off_t>(done));
        if (n <= 0) break;
        done += static_cast<std::size_t>(n);
    }
    return out;
}

bool framebuffer_device::write_dump(const std::string& path, std::string& error) const {
    std::vector<uint8_t> bytes = contents();
    unique_fd out = open_output_file(path, DUMP_MODE, error);
    if (!out) return false;
    bool ok = write_all(out.get(), bytes.data(), bytes.size());
    // Some write errors show up only at close, so a failed close also fails the dump.
    if (!out.close_checked()) ok = false;
    if (!ok) error = "cannot write " + path + ": " + std::strerror(errno);
    return ok;
}

bool framebuffer_device::write_png(const std::string& path, std::string& error) const {
    const uint64_t pixels = uint64_t{var_.xres} * var_.yres;
    // A width or height of 0 passes the option parser, so it is caught here.
    if (pixels == 0) {
        error = "a screen of " + std::to_string(var_.xres) + "x" + std::to_string(var_.yres) + " has no pixels to show";
        return false;
    }
    // Checked before allocating: the limit of 2^26 pixels already means 201326592 bytes of RGB
    // rows.
    if (pixels > MAX_PNG_PIXELS) {
        error = "the screen is too large for a PNG image";
        return false;
    }
    std::vector<uint8_t> memory = contents();
    std::vector<uint8_t> image_rows(pixels * 3);
    std::size_t at = 0;
    for (uint32_t y = 0; y < var_.yres; y++) {
        for (uint32_t x = 0; x < var_.xres; x++) {
            // Rows go from top to bottom, three bytes per pixel without padding, as PNG_FORMAT_RGB
            // and the zero row stride below expect.
            rgb_pixel p = decode_pixel(memory, var_, fix_, x, y);
            image_rows[at++] = p.red;
            image_rows[at++] = p.green;
            image_rows[at++] = p.blue;
        }
    }
    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    image.width = var_.xres;
    image.height = var_.yres;
    image.format = PNG_FORMAT_RGB;
    unique_fd out = open_output_file(path, DUMP_MODE, error);
    FILE* stream = out ? fdopen(out.get(), "wb") : nullptr;
    if (stream == nullptr) {
        // When only fdopen failed, the descriptor still belongs to out, which closes it on return.
        if (out) error = "cannot write " + path + ": " + std::strerror(errno);
        return false;
    }
    out.release();  // the stream has it now
    bool written = png_image_write_to_stdio(&image, stream, 0, image_rows.data(), 0, nullptr) != 0;
    if (!written) {
        error = "cannot write " + path + ": " + image.message;
        png_image_free(&image);
    }
    // fclose runs either way, as it frees the stream and closes the descriptor. It also flushes
    // buffered data, so a full disk may show only here; an earlier libpng message is kept.
    if (fclose(stream) != 0 && written) {
        error = "cannot write " + path + ": " + std::strerror(errno);
        written = false;
    }
    return written;
}

}  // namespace tyxemu
