// Pixel packing shared by both patterns. Every component is an 8-bit value
// shifted to its field's offset; the fields' lengths play no part, so on a
// 5-6-5 screen the components overlap.
#include "tools/raster/raster.h"

namespace {
constexpr uint32_t BITS_PER_BYTE = 8;
constexpr uint32_t SHIFT_MODULUS = 64;
constexpr uint32_t VALUE_BYTES = sizeof(uint64_t);
constexpr uint64_t BYTE_MASK = 0xff;

uint64_t shifted(uint32_t component, const fb_bitfield& field) {
    return static_cast<uint64_t>(component) << (field.offset % SHIFT_MODULUS);
}
}  // namespace

uint32_t bytes_per_pixel(const fb_var_screeninfo& var) { return var.bits_per_pixel / BITS_PER_BYTE; }

uint64_t pixel_value(const fb_var_screeninfo& var, uint32_t red, uint32_t green, uint32_t blue) {
    return shifted(red, var.red) | shifted(green, var.green) | shifted(blue, var.blue);
}

// A pixel wider than the 64-bit value gets zeros in its bytes past the eighth.
void store_pixel(uint8_t* at, uint64_t value, uint32_t bytes) {
    for (uint32_t i = 0; i < bytes; i++) {
        at[i] = i < VALUE_BYTES ? static_cast<uint8_t>((value >> (i * BITS_PER_BYTE)) & BYTE_MASK) : 0;
    }
}
