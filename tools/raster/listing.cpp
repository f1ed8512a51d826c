// The screen-parameter listing. Output is unbuffered: each space of a
// label's padding and each hex digit is a write of its own.
#include "tools/raster/raster.h"

#include "runtime.h"

namespace {
constexpr uint32_t HEX_DIGIT_BITS = 4;
constexpr uint32_t HEX_DIGIT_MASK = 0xf;
// Sixteen digits of four bits each cover the whole 64-bit value.
constexpr int32_t U64_HEX_DIGITS = 16;
}  // namespace

// Pads with spaces up to LABEL_COLUMNS, so the values line up: "smem_start" has 10 characters and
// gets 6 spaces. A label of 16 characters or more gets none, and its value follows directly.
void print_label(const char* label) {
    print_text(label);
    for (int32_t column = text_len(label); column < LABEL_COLUMNS; column++) print_text(" ");
}

void print_field(const char* label, uint64_t value) {
    print_label(label);
    print_u64(value);
    print_text("\n");
}

void print_hex(uint64_t value) {
    static constexpr char DIGITS[] = "0123456789abcdef";
    print_text("0x");
    // Start at the top digit and skip leading zeros, but stop at digit 0 so that a zero value
    // still prints as 0x0. For 0x1f0 the count falls from 15 to 2, and the digits 1, f and 0
    // follow.
    int32_t shift_digits = U64_HEX_DIGITS - 1;
    while (shift_digits > 0 && (value >> (shift_digits * HEX_DIGIT_BITS)) == 0) shift_digits--;
    for (; shift_digits >= 0; shift_digits--) {
        // print_text needs a terminated string, so the digit carries its own NUL.
        char digit[2] = {DIGITS[(value >> (shift_digits * HEX_DIGIT_BITS)) & HEX_DIGIT_MASK], '\0'};
        print_text(digit);
    }
}

void print_bitfield(const char* label, const fb_bitfield& field) {
    print_label(label);
    print_text("offset ");
    print_u64(field.offset);
    print_text(", length ");
    print_u64(field.length);
    if (field.length == 0) print_text("  (absent)");
    print_text("\n");
}

namespace {
// The id is NUL-terminated only when shorter than its 16 bytes.
void print_id(const fb_fix_screeninfo& fix) {
    // One byte longer than the field, so an id that fills all its bytes still has room for the
    // NUL.
    char id[FB_ID_SIZE + 1];
    int32_t length = 0;
    // The bound is tested before the byte is read, so the loop never reads past the field.
    while (length < FB_ID_SIZE && fix.id[length] != '\0') {
        id[length] = fix.id[length];
        length++;
    }
    id[length] = '\0';
    print_label("id");
    print_text(id);
    print_text("\n");
}
}  // namespace

void print_listing(const fb_var_screeninfo& var, const fb_fix_screeninfo& fix) {
    print_id(fix);
    print_field("xres", var.xres);
    print_field("yres", var.yres);
    print_field("bits_per_pixel", var.bits_per_pixel);
    print_label("smem_start");
    print_hex(fix.smem_start);
    print_text("\n");
    print_field("smem_len", fix.smem_len);
    print_field("line_length", fix.line_length);
    uint32_t packed_row = var.xres * bytes_per_pixel(var);  // 32-bit, as the device counts
    // For example, 1366 pixels of 4 bytes pack into 5464 bytes; a line_length of 5504 prints the
    // note.
    if (fix.line_length != packed_row) {
        print_label("note");
        print_text("stride is padded; rows are not xres*bpp/8 apart\n");
    }
    print_bitfield("red", var.red);
    print_bitfield("green", var.green);
    print_bitfield("blue", var.blue);
    print_bitfield("transp", var.transp);
}
