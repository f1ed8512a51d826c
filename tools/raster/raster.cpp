// raster's main routine: the device is opened and both queries are made
// before the argument is looked at, so a bad device is reported first.
#include "tools/raster/raster.h"

#include "runtime.h"

namespace {
constexpr char GRADIENT_MODE = 'f';
constexpr char BARS_MODE = 'b';
}  // namespace

int raster_main(int argc, char** argv) {
    int32_t fd = sys_open(FRAMEBUFFER_PATH, OPEN_READ_WRITE);
    if (fd < 0) {
        print_text("raster: cannot open /dev/fb0\n");
        return RASTER_FAILURE;
    }
    fb_var_screeninfo var = {};
    fb_fix_screeninfo fix = {};
    if (sys_ioctl(fd, FBIOGET_VSCREENINFO, &var) < 0) {
        print_text("raster: FBIOGET_VSCREENINFO failed\n");
        return RASTER_FAILURE;
    }
    if (sys_ioctl(fd, FBIOGET_FSCREENINFO, &fix) < 0) {
        print_text("raster: FBIOGET_FSCREENINFO failed\n");
        return RASTER_FAILURE;
    }
    if (argc <= 1) {
        print_listing(var, fix);
        return RASTER_SUCCESS;
    }
    // Only the first character counts: f and foo draw the gradient too.
    char mode = argv[1][0];
    if (mode == GRADIENT_MODE) return draw_gradient(fd, var, fix);
    if (mode == BARS_MODE) return draw_bars(fd, var, fix);
    print_text("usage: raster [fill|bars]\n");
    return RASTER_FAILURE;
}
