// Eight horizontal colour bands, one write() of the row buffer per screen
// row. The device position advances with each write; there is no seeking.
#include "tools/raster/raster.h"

#include "runtime.h"

uint8_t row_buffer[ROW_BUFFER_SIZE];

namespace {
constexpr uint32_t BAND_COUNT = 8;
constexpr uint32_t RED_BIT = 1;
constexpr uint32_t GREEN_BIT = 2;
constexpr uint32_t BLUE_BIT = 4;
constexpr uint32_t FULL_COMPONENT = 255;
constexpr uint32_t NO_COMPONENT = 0;

uint32_t component(uint32_t band, uint32_t bit) { return (band & bit) != 0 ? FULL_COMPONENT : NO_COMPONENT; }

// Whole pixels only; the bytes after the last one keep what they held.
void fill_row(uint32_t band, const fb_var_screeninfo& var, uint32_t row_bytes) {
    const uint32_t bytes = bytes_per_pixel(var);
    if (bytes == 0) return;
    const uint64_t value =
        pixel_value(var, component(band, RED_BIT), component(band, GREEN_BIT), component(band, BLUE_BIT));
    const uint32_t pixels = row_bytes / bytes;
    for (uint32_t i = 0; i < pixels; i++) store_pixel(row_buffer + i * bytes, value, bytes);
}
}  // namespace

int draw_bars(int32_t fd, const fb_var_screeninfo& var, const fb_fix_screeninfo& fix) {
    const uint32_t row_bytes = fix.line_length < ROW_BUFFER_SIZE ? fix.line_length : ROW_BUFFER_SIZE;
    for (uint32_t y = 0; y < var.yres; y++) {
        fill_row((BAND_COUNT * y) / var.yres, var, row_bytes);
        const int32_t count = static_cast<int32_t>(row_bytes);
        if (sys_write(fd, row_buffer, count) != count) {
            print_text("raster: short write to /dev/fb0\n");
            return RASTER_FAILURE;
        }
    }
    print_text("raster: colour bars drawn through write()\n");
    return RASTER_SUCCESS;
}
