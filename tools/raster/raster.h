// raster: lists the framebuffer's screen parameters, or draws a gradient
// through a shared mapping of /dev/fb0, or colour bars through write().
#pragma once

#include <stdint.h>

#include "native.h"

constexpr int RASTER_SUCCESS = 0;
constexpr int RASTER_FAILURE = 1;

// Opens /dev/fb0, reads both screen structures, then lists or draws as the
// first argument's first character says. 1 after a failure or the usage.
int raster_main(int argc, char** argv);

// The listing, and the four output routines it is made of.
constexpr int32_t LABEL_COLUMNS = 16;
void print_label(const char* label);
void print_field(const char* label, uint64_t value);
void print_hex(uint64_t value);
void print_bitfield(const char* label, const fb_bitfield& field);
void print_listing(const fb_var_screeninfo& var, const fb_fix_screeninfo& fix);

// Pixels: B = bits_per_pixel / 8, truncated; the value is stored as its B
// low-order bytes, least significant first.
uint32_t bytes_per_pixel(const fb_var_screeninfo& var);
uint64_t pixel_value(const fb_var_screeninfo& var, uint32_t red, uint32_t green, uint32_t blue);
void store_pixel(uint8_t* at, uint64_t value, uint32_t bytes);

// The two patterns; each writes its own success or failure message.
int draw_gradient(int32_t fd, const fb_var_screeninfo& var, const fb_fix_screeninfo& fix);
int draw_bars(int32_t fd, const fb_var_screeninfo& var, const fb_fix_screeninfo& fix);

// One screen row of the bars, kept from row to row and zero at start.
constexpr uint32_t ROW_BUFFER_SIZE = 8192;
extern uint8_t row_buffer[ROW_BUFFER_SIZE];
