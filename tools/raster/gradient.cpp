// The gradient, drawn through a shared mapping of smem_len bytes: red rises
// left to right, green top to bottom, blue stays at half strength.
//
// A device may report rows or pixels beyond smem_len. The mapping is the
// only memory the tool may touch, so the gradient is drawn as far as the
// mapping reaches: a pixel is stored only when all its bytes lie inside
// it, and drawing stops at the first row that starts past its end. The
// pattern stays recognisable (cut off at the bottom or right), the
// messages stay those of a good device, and no byte past the end is written.
#include "tools/raster/raster.h"

#include "runtime.h"

namespace {
constexpr uint32_t FULL_COMPONENT = 255;
constexpr uint32_t HALF_COMPONENT = 128;
constexpr uint64_t NO_ADDRESS_HINT = 0;
constexpr int64_t MAP_OFFSET = 0;

void draw_row(uint8_t* mapping, uint64_t row_start, uint32_t y, const fb_var_screeninfo& var, uint64_t mapped) {
    const uint32_t bytes = bytes_per_pixel(var);
    const uint32_t green = (y * FULL_COMPONENT) / var.yres;
    for (uint32_t x = 0; x < var.xres; x++) {
        // row_start <= mapped < 2^32 and x * bytes < 2^61: no overflow.
        const uint64_t pixel_start = row_start + static_cast<uint64_t>(x) * bytes;
        if (pixel_start + bytes > mapped) return;
        const uint32_t red = (x * FULL_COMPONENT) / var.xres;
        store_pixel(mapping + pixel_start, pixel_value(var, red, green, HALF_COMPONENT), bytes);
    }
}
}  // namespace

int draw_gradient(int32_t fd, const fb_var_screeninfo& var, const fb_fix_screeninfo& fix) {
    const uint64_t mapped = fix.smem_len;
    int64_t address = sys_mmap(NO_ADDRESS_HINT, mapped, MMAP_READ_WRITE, MMAP_SHARED, fd, MAP_OFFSET);
    if (address <= 0) {
        print_text("raster: mmap failed\n");
        return RASTER_FAILURE;
    }
    auto* mapping = reinterpret_cast<uint8_t*>(address);
    for (uint32_t y = 0; y < var.yres; y++) {
        const uint64_t row_start = static_cast<uint64_t>(y) * fix.line_length;
        if (row_start > mapped) break;  // later rows start further out still
        draw_row(mapping, row_start, y, var, mapped);
    }
    print_text("raster: gradient drawn through mmap\n");
    return RASTER_SUCCESS;
}
