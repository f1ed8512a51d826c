// The framebuffer /dev/fb0: its two screen queries and the Linux
// structures they fill, in their exact x86-64 layout. raster reads them and
// tyxemu fills them, both from this one definition. Native code knows the
// two requests by their Linux names (runtime/native.h).
#pragma once

#include <stdint.h>

namespace tyxos {

constexpr char FRAMEBUFFER_PATH[] = "/dev/fb0";

// sys_ioctl requests: FBIOGET_VSCREENINFO and FBIOGET_FSCREENINFO.
constexpr uint32_t IOCTL_FB_GET_VSCREENINFO = 0x4600;
constexpr uint32_t IOCTL_FB_GET_FSCREENINFO = 0x4602;

struct fb_bitfield {
    uint32_t offset;     // bit position of the component's least significant bit
    uint32_t length;     // bits of the component; 0 when the device has none
    uint32_t msb_right;
};
static_assert(sizeof(fb_bitfield) == 12);
static_assert(__builtin_offsetof(fb_bitfield, offset) == 0);
static_assert(__builtin_offsetof(fb_bitfield, length) == 4);
static_assert(__builtin_offsetof(fb_bitfield, msb_right) == 8);

struct fb_var_screeninfo {
    uint32_t xres;
    uint32_t yres;
    uint32_t xres_virtual;
    uint32_t yres_virtual;
    uint32_t xoffset;
    uint32_t yoffset;
    uint32_t bits_per_pixel;
    uint32_t grayscale;
    fb_bitfield red;
    fb_bitfield green;
    fb_bitfield blue;
    fb_bitfield transp;
    uint32_t nonstd;
    uint32_t activate;
    uint32_t height;
    uint32_t width;
    uint32_t accel_flags;
    uint32_t pixclock;
    uint32_t left_margin;
    uint32_t right_margin;
    uint32_t upper_margin;
    uint32_t lower_margin;
    uint32_t hsync_len;
    uint32_t vsync_len;
    uint32_t sync;
    uint32_t vmode;
    uint32_t rotate;
    uint32_t colorspace;
    uint32_t reserved[4];
};
static_assert(sizeof(fb_var_screeninfo) == 160);
static_assert(__builtin_offsetof(fb_var_screeninfo, xres) == 0);
static_assert(__builtin_offsetof(fb_var_screeninfo, yres) == 4);
static_assert(__builtin_offsetof(fb_var_screeninfo, xres_virtual) == 8);
static_assert(__builtin_offsetof(fb_var_screeninfo, yres_virtual) == 12);
static_assert(__builtin_offsetof(fb_var_screeninfo, bits_per_pixel) == 24);
static_assert(__builtin_offsetof(fb_var_screeninfo, red) == 32);
static_assert(__builtin_offsetof(fb_var_screeninfo, green) == 44);
static_assert(__builtin_offsetof(fb_var_screeninfo, blue) == 56);
static_assert(__builtin_offsetof(fb_var_screeninfo, transp) == 68);
static_assert(__builtin_offsetof(fb_var_screeninfo, nonstd) == 80);
static_assert(__builtin_offsetof(fb_var_screeninfo, colorspace) == 140);

struct fb_fix_screeninfo {
    char id[16];  // text, NUL-terminated only when shorter than 16 bytes
    uint64_t smem_start;
    uint32_t smem_len;
    uint32_t type;
    uint32_t type_aux;
    uint32_t visual;
    uint16_t xpanstep;
    uint16_t ypanstep;
    uint16_t ywrapstep;
    uint32_t line_length;
    uint64_t mmio_start;
    uint32_t mmio_len;
    uint32_t accel;
    uint16_t capabilities;
    uint16_t reserved[2];
};
static_assert(sizeof(fb_fix_screeninfo) == 80);
static_assert(__builtin_offsetof(fb_fix_screeninfo, id) == 0);
static_assert(__builtin_offsetof(fb_fix_screeninfo, smem_start) == 16);
static_assert(__builtin_offsetof(fb_fix_screeninfo, smem_len) == 24);
static_assert(__builtin_offsetof(fb_fix_screeninfo, visual) == 36);
static_assert(__builtin_offsetof(fb_fix_screeninfo, xpanstep) == 40);
static_assert(__builtin_offsetof(fb_fix_screeninfo, line_length) == 48);
static_assert(__builtin_offsetof(fb_fix_screeninfo, mmio_start) == 56);
static_assert(__builtin_offsetof(fb_fix_screeninfo, capabilities) == 72);

constexpr int32_t FB_ID_SIZE = static_cast<int32_t>(sizeof(fb_fix_screeninfo::id));

// fb_fix_screeninfo's type and visual for a screen of packed true-colour
// pixels (Linux's FB_TYPE_PACKED_PIXELS and FB_VISUAL_TRUECOLOR).
constexpr uint32_t FRAMEBUFFER_TYPE_PACKED_PIXELS = 0;
constexpr uint32_t FRAMEBUFFER_VISUAL_TRUECOLOR = 2;

}  // namespace tyxos
