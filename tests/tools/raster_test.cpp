// raster on the fake kernel: a scripted /dev/fb0 whose queries fill the
// screen structures, whose mapping is a host buffer with guard bytes, and
// whose writes are captured row by row.
#include <gtest/gtest.h>

#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "fake_kernel.h"
#include "lines_of.h"
#include "patterns.h"
#include "tools/raster/raster.h"

namespace {

namespace nc = native_call;

// Must differ from 1, which the write handler takes for the console.
constexpr int32_t FB_FD = 3;
// Not zero, so a zero byte written where nothing should be drawn still shows as a change.
constexpr uint8_t UNTOUCHED = 0xa5;  // what the mapping holds before drawing
constexpr size_t GUARD_BYTES = 64;   // past the mapping's end, must stay UNTOUCHED

// Holds both the script and the record of one run. A test sets the structures and the results
// first, run_raster installs the handlers, and memory, rows and console then tell what raster did.
// The handlers keep a pointer to this object, so it must stay in place while the kernel can still
// call them; copies are fine before that.
struct fake_framebuffer {
    fb_var_screeninfo var{};
    fb_fix_screeninfo fix{};
    std::vector<uint8_t> memory;     // once mapped: smem_len bytes, then the guard
    std::vector<std::string> rows;   // one entry per write to the device
    std::string console;
    bool open_fails = false;
    // Returned by the query as it stands. A negative value also leaves raster's structure
    // unfilled.
    int64_t vscreen_result = 0;
    int64_t fscreen_result = 0;
    std::optional<int64_t> mmap_result;  // unset: the host buffer's address
    // Counted from 0 over the writes to the device; console writes do not count.
    std::optional<size_t> short_row;     // the row whose write comes back short
    int64_t short_result = 0;

    // Replaces the calls raster makes with handlers that check their arguments and work on this
    // object. Each handler captures this, so moving or destroying the object after the call leaves
    // them pointing at the wrong place.
    void install(fake::kernel& k) {
        k.on(nc::open, [this](fake::call_record& r) -> int64_t {
            EXPECT_EQ(r.texts[0], "/dev/fb0");
            EXPECT_EQ(r.args[1], OPEN_READ_WRITE);
            return open_fails ? -1 : FB_FD;
        });
        k.on(nc::ioctl, [this](fake::call_record& r) -> int64_t {
            EXPECT_EQ(r.args[0], FB_FD);
            // raster runs inside the test process, so the third ioctl argument is an ordinary
            // address of its structure and can be written directly.
            void* out = reinterpret_cast<void*>(r.args[2]);
            if (r.args[1] == FBIOGET_VSCREENINFO) {
                if (vscreen_result >= 0) std::memcpy(out, &var, sizeof var);
                return vscreen_result;
            }
            if (r.args[1] == FBIOGET_FSCREENINFO) {
                if (fscreen_result >= 0) std::memcpy(out, &fix, sizeof fix);
                return fscreen_result;
            }
            // A request other than the two queries fails the test, so a new ioctl in raster needs
            // a branch here.
            ADD_FAILURE() << "unexpected ioctl request " << r.args[1];
            return -1;
        });
        // The host buffer is made when mapped, so a listing of a huge device costs nothing.
        k.on(nc::mmap, [this](fake::call_record&) -> int64_t {
            // The size is read from fix at this moment, so a test may change smem_len up to the
            // run. Each mapping starts again with every byte UNTOUCHED, also when a scripted
            // result is returned in place of the address.
            memory.assign(fix.smem_len + GUARD_BYTES, UNTOUCHED);
            return mmap_result ? *mmap_result : static_cast<int64_t>(reinterpret_cast<uintptr_t>(memory.data()));
        });
        k.on(nc::write, [this](fake::call_record& r) -> int64_t {
            // Descriptor 1 collects the console text; other writes must go to the framebuffer's
            // descriptor and are kept one by one, so that tests can check their number and length.
            if (r.args[0] == 1) {
                console += r.bytes;
                return static_cast<int64_t>(r.bytes.size());
            }
            EXPECT_EQ(r.args[0], FB_FD);
            rows.push_back(r.bytes);
            // The row was just added, so its index is size - 1. It is recorded with all the bytes
            // raster offered, even when the result claims that fewer were taken.
            if (short_row && rows.size() - 1 == *short_row) return short_result;
            return static_cast<int64_t>(r.bytes.size());
        });
    }

    // vector::at throws when the offset is past the guard or when nothing has been mapped, so a
    // wrong offset in a test ends as a failure and not as a stray read.
    uint8_t at(size_t offset) const { return memory.at(offset); }
    // Also true when nothing was mapped, since memory is then empty and the loop does not run.
    bool guard_intact() const {
        for (size_t i = fix.smem_len; i < memory.size(); i++) {
            if (memory[i] != UNTOUCHED) return false;
        }
        return true;
    }
};

// A screen with red at 16, green at 8, blue at 0 (8 bits each) and no transp.
fake_framebuffer screen(uint32_t xres, uint32_t yres, uint32_t bits, uint32_t line_length, uint32_t smem_len) {
    fake_framebuffer fb;
    fb.var.xres = fb.var.xres_virtual = xres;
    fb.var.yres = fb.var.yres_virtual = yres;
    fb.var.bits_per_pixel = bits;
    fb.var.red = {16, 8, 0};
    fb.var.green = {8, 8, 0};
    fb.var.blue = {0, 8, 0};
    fb.var.transp = {0, 0, 0};
    // Five letters and the NUL; the rest of id stays zero from the initialiser of fix.
    std::memcpy(fb.fix.id, "tyxfb", 6);
    fb.fix.smem_start = 0xfd000000;
    fb.fix.smem_len = smem_len;
    fb.fix.line_length = line_length;
    return fb;
}

// The same screen at 16 bits, with fields of 5, 6 and 5 bits that fill the pixel: blue in bits 0
// to 4, green in 5 to 10, red in 11 to 15.
fake_framebuffer screen_565(uint32_t xres, uint32_t yres, uint32_t line_length, uint32_t smem_len) {
    fake_framebuffer fb = screen(xres, yres, 16, line_length, smem_len);
    fb.var.red = {11, 5, 0};
    fb.var.green = {5, 6, 0};
    fb.var.blue = {0, 5, 0};
    return fb;
}

// Runs raster_main in this process with "raster" as argv[0]. The arguments are taken by value
// because argv needs writable characters that live until the call returns.
int run_raster(fake::kernel& k, fake_framebuffer& fb, std::vector<std::string> args) {
    fb.install(k);
    // Must come before the pointers are collected: inserting at the front moves the strings, and
    // pointers taken earlier would no longer fit them.
    args.insert(args.begin(), "raster");
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    // argv ends with a null pointer as in a real program, and argc does not count it.
    argv.push_back(nullptr);
    return raster_main(static_cast<int>(args.size()), argv.data());
}

const char* const DEFAULT_LISTING =
    "id              tyxfb\n"
    "xres            1024\n"
    "yres            768\n"
    "bits_per_pixel  32\n"
    "smem_start      0xfd000000\n"
    "smem_len        3145728\n"
    "line_length     4096\n"
    "red             offset 16, length 8\n"
    "green           offset 8, length 8\n"
    "blue            offset 0, length 8\n"
    "transp          offset 0, length 0  (absent)\n";

TEST(RasterListing, DefaultGeometryListsElevenLinesAndDrawsNothing) {
    fake::kernel k;
    auto fb = screen(1024, 768, 32, 4096, 1024 * 768 * 4);
    EXPECT_EQ(run_raster(k, fb, {}), RASTER_SUCCESS);
    EXPECT_EQ(fb.console, DEFAULT_LISTING);
    EXPECT_TRUE(fb.rows.empty());
    // With no argument the memory must be neither mapped nor written; the two queries supply all
    // that is printed.
    EXPECT_TRUE(k.calls_of(nc::mmap).empty());
    // The queries come in order, on the descriptor that open gave.
    auto ioctls = k.calls_of(nc::ioctl);
    // Fatal, because the next lines index both entries.
    ASSERT_EQ(ioctls.size(), 2u);
    EXPECT_EQ(ioctls[0].args[1], FBIOGET_VSCREENINFO);
    EXPECT_EQ(ioctls[1].args[1], FBIOGET_FSCREENINFO);
}

TEST(RasterListing, OutputIsUnbufferedSpaceBySpaceAndDigitByDigit) {
    fake::kernel k;
    auto fb = screen(1024, 768, 32, 4096, 1024 * 768 * 4);
    run_raster(k, fb, {});
    std::vector<std::string> writes;
    // Taken from the kernel's call log, since the fake's console joins the pieces and would hide
    // how they were split.
    for (const auto& c : k.calls_of(nc::write)) writes.push_back(c.bytes);
    // "xres", twelve single spaces, four single digits, the newline.
    std::vector<std::string> xres_line = {"xres"};
    for (int i = 0; i < 12; i++) xres_line.push_back(" ");
    for (const char* piece : {"1", "0", "2", "4", "\n"}) xres_line.push_back(piece);
    auto at = std::find(writes.begin(), writes.end(), "xres");
    ASSERT_NE(at, writes.end());
    EXPECT_EQ(std::vector<std::string>(at, at + static_cast<long>(xres_line.size())), xres_line);
    // print_hex: "0x" in one write, then one write per digit.
    auto hex = std::find(writes.begin(), writes.end(), "0x");
    ASSERT_NE(hex, writes.end());
    // "0x" and the eight digits of 0xfd000000 make nine writes.
    EXPECT_EQ(std::vector<std::string>(hex, hex + 9),
              (std::vector<std::string>{"0x", "f", "d", "0", "0", "0", "0", "0", "0"}));
}

struct listing_case {
    const char* story;
    // Changes the 1024x768x32 screen before the run. Lambdas without captures convert to this
    // plain function pointer.
    void (*shape)(fake_framebuffer&);
    std::vector<std::string> expected_lines;  // each must appear whole
    std::vector<std::string> absent;          // prefixes of lines that must not
};

const char* const NOTE_LINE = "note            stride is padded; rows are not xres*bpp/8 apart";

TEST(RasterListing, LinesFollowTheReportedGeometry) {
    // The note depends on xres * (bits / 8) against line_length. 1000 * 4 = 4000 differs from 4096
    // and is noted. 15 / 8 gives 1, so 1024 pixels want 1024 bytes: the default 4096 is noted, and
    // 1024 is not.
    const listing_case cases[] = {
        {"a padded stride gets the note after line_length",
         [](fake_framebuffer& fb) { fb.var.xres = 1000; },
         {"xres            1000", NOTE_LINE}, {}},
        {"bits not a multiple of 8 truncate B, so 15 bits at 1024 wide want 1024-byte rows",
         [](fake_framebuffer& fb) { fb.var.bits_per_pixel = 15; },
         {"bits_per_pixel  15", NOTE_LINE}, {}},
        {"15 bits with rows of exactly xres bytes print no note",
         [](fake_framebuffer& fb) {
             fb.var.bits_per_pixel = 15;
             fb.fix.line_length = 1024;
         },
         {"line_length     1024"}, {"note"}},
        {"the packed row is a 32-bit product, so 2^30 pixels of 4 bytes match rows of 0",
         [](fake_framebuffer& fb) {
             // 2^30 * 4 is 2^32, which wraps to 0 in 32 bits and so equals the line_length of 0. A
             // 64-bit product would differ and bring the note back.
             fb.var.xres = 0x40000000;
             fb.fix.line_length = 0;
         },
         {"xres            1073741824", "line_length     0"}, {"note"}},
        {"an id of 16 bytes without a NUL prints exactly those bytes",
         [](fake_framebuffer& fb) {
             std::memcpy(fb.fix.id, "ABCDEFGHIJKLMNOP", 16);
             fb.fix.smem_start = 0x4141414141414141;  // text-like bytes right after the id
         },
         {"id              ABCDEFGHIJKLMNOP"}, {}},
        {"an empty id", [](fake_framebuffer& fb) { std::memset(fb.fix.id, 0, 16); }, {"id              "}, {}},
        {"smem_start of zero prints 0x0", [](fake_framebuffer& fb) { fb.fix.smem_start = 0; },
         {"smem_start      0x0"}, {}},
        {"the largest smem_start", [](fake_framebuffer& fb) { fb.fix.smem_start = UINT64_MAX; },
         {"smem_start      0xffffffffffffffff"}, {}},
        {"a component of length 0 is absent, whatever its offset",
         [](fake_framebuffer& fb) { fb.var.green = {8, 0, 0}; },
         {"green           offset 8, length 0  (absent)"}, {}},
        {"a present transp",
         [](fake_framebuffer& fb) { fb.var.transp = {24, 8, 0}; },
         {"transp          offset 24, length 8"}, {}},
        {"the largest 32-bit values", [](fake_framebuffer& fb) { fb.fix.smem_len = UINT32_MAX; },
         {"smem_len        4294967295"}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.story);
        fake::kernel k;
        auto fb = screen(1024, 768, 32, 4096, 64);  // a small mapping: the listing maps nothing
        // Has to happen before the run, because the queries copy var and fix as they are at that
        // moment.
        c.shape(fb);
        EXPECT_EQ(run_raster(k, fb, {}), RASTER_SUCCESS);
        // Checked on the raw text, as the lines that are compared below carry no newline.
        EXPECT_TRUE(fb.console.ends_with("\n")) << "an unfinished last line:\n" << fb.console;
        auto lines = test_support::lines_of(fb.console);
        for (const auto& line : c.expected_lines) {
            // Compares whole lines, so extra text after a value fails, such as an "(absent)" that
            // does not belong there.
            EXPECT_NE(std::find(lines.begin(), lines.end(), line), lines.end()) << line << "\nin:\n" << fb.console;
        }
        for (const auto& prefix : c.absent) {
            // rfind with position 0 looks at the start of the line alone and gives 0 exactly when
            // the line begins with the prefix.
            for (const auto& line : lines) EXPECT_NE(line.rfind(prefix, 0), 0u) << fb.console;
        }
        // Lines 1-7, the note when there is one, then the four bitfields.
        bool noted = fb.console.find(NOTE_LINE) != std::string::npos;
        ASSERT_EQ(lines.size(), noted ? 12u : 11u) << fb.console;
        if (noted) {
            EXPECT_EQ(lines[7], NOTE_LINE);
        }
        // The note pushes the red line from index 7 to 8, so this pins the note between
        // line_length and the bitfields.
        EXPECT_EQ(lines[noted ? 8 : 7].rfind("red ", 0), 0u);
    }
}

TEST(RasterOutput, LabelsPadTo16ColumnsAndHexHasNoLeadingZeros) {
    struct label_case {
        const char* label;
        std::string written;
    };
    // Padding fills up to 16 columns: "id" gets 14 spaces and fifteen characters get one. From
    // sixteen on nothing is added and nothing is cut.
    const label_case labels[] = {
        {"", std::string(16, ' ')},
        {"id", "id" + std::string(14, ' ')},
        {"fifteen_chars__", "fifteen_chars__ "},
        {"sixteen_chars___", "sixteen_chars___"},
        {"seventeen_chars__", "seventeen_chars__"},
    };
    for (const auto& c : labels) {
        // A new kernel for each label, so its console holds the output of this one call.
        fake::kernel k;
        print_label(c.label);
        EXPECT_EQ(k.console(), c.written) << c.label;
    }
    struct hex_case {
        uint64_t value;
        const char* written;
    };
    // 0 must still print one digit, and 1 << 63 needs all sixteen, so a value cut to 32 bits would
    // be caught.
    const hex_case hexes[] = {
        {0, "0x0"}, {0xf, "0xf"}, {0x10, "0x10"}, {0xabcdef, "0xabcdef"}, {1ull << 63, "0x8000000000000000"},
    };
    for (const auto& c : hexes) {
        fake::kernel k;
        print_hex(c.value);
        EXPECT_EQ(k.console(), c.written) << c.value;
    }
}

// The gradient as the rules give it, over the mapping and its guard.
std::vector<uint8_t> expected_gradient(const fake_framebuffer& fb) {
    const patterns::screen shape{fb.var.xres, fb.var.yres, fb.var.bits_per_pixel, fb.fix.line_length,
                                 fb.fix.smem_len, fb.var.red.offset, fb.var.green.offset, fb.var.blue.offset};
    // Call it after the run: the size comes from memory, which is empty until raster maps it. The
    // background is UNTOUCHED, guard included, so comparing the result with memory also checks
    // padding and every byte past smem_len.
    return patterns::gradient(shape, std::vector<uint8_t>(fb.memory.size(), UNTOUCHED));
}

struct pixel_anchor {
    // Counted in bytes from the start of the mapping: row times stride plus column times bytes per
    // pixel.
    size_t offset;
    std::vector<uint8_t> bytes;
};

struct gradient_case {
    const char* story;
    fake_framebuffer fb;
    // Checked as well as the reference drawing, so a mistake shared by raster and patterns.h would
    // still be noticed at these bytes.
    std::vector<pixel_anchor> anchors;  // worked out by hand
};

std::vector<gradient_case> gradient_cases() {
    std::vector<gradient_case> cases;
    // 4x3 at 32 bits with 8 bytes of padding per row: pixel (3,2) is red
    // 3*255/4 = 191, green 2*255/3 = 170, blue 128.
    cases.push_back({"32 bits with a padded stride", screen(4, 3, 32, 24, 72),
                     {{0, {0x80, 0x00, 0x00, 0x00}}, {2 * 24 + 3 * 4, {0x80, 0xaa, 0xbf, 0x00}},
                      {16, {UNTOUCHED, UNTOUCHED, UNTOUCHED, UNTOUCHED}}}});
    // 3x2 at 24 bits: pixel (2,1) is red 170, green 127.
    cases.push_back({"24 bits store three bytes a pixel", screen(3, 2, 24, 9, 18),
                     {{9 + 6, {0x80, 0x7f, 0xaa}}}});
    // 5-6-5: pixel (3,1) of 4x2 is 191<<11 | 127<<5 | 128 = 0x5ffe0; the
    // components overlap and only the two low bytes are stored.
    cases.push_back({"16 bits with 5-6-5 fields", screen_565(4, 2, 8, 16), {{8 + 6, {0xe0, 0xff}}}});
    {
        // Offsets taken modulo 64, and a 10-byte pixel whose last two bytes
        // are zero: red at 72 lands at bit 8, green at 40.
        auto fb = screen(2, 1, 80, 20, 20);
        // 72 modulo 64 is 8, so red goes to byte 1 of the pixel. For pixel 1 of 2 it is 1 * 255 /
        // 2 = 127. Green is 0 in the single row, and blue puts 0x80 in byte 0.
        fb.var.red = {72, 8, 0};
        fb.var.green = {40, 8, 0};
        cases.push_back({"shifts modulo 64 and pixels wider than 8 bytes", fb,
                         {{10, {0x80, 127, 0, 0, 0, 0, 0, 0, 0, 0}}}});
    }
    // 4 / 8 is 0 bytes per pixel, so there is nothing to store and the first byte stays as it was.
    cases.push_back({"bits below 8 store nothing", screen(4, 4, 4, 4, 16), {{0, {UNTOUCHED}}}});
    // The mapping still has 16 bytes, so the run reaches the drawing loop and does not stop at a
    // failed mapping.
    cases.push_back({"yres 0 draws no row", screen(4, 0, 32, 16, 16), {{0, {UNTOUCHED}}}});
    cases.push_back({"xres 0 draws no column", screen(0, 4, 32, 16, 64), {{0, {UNTOUCHED}}}});
    // Rows of 16 bytes but a mapping of 38: rows 0 and 1 whole, pixel 0 of
    // row 2, and not pixel 1, whose last two bytes would lie outside.
    cases.push_back({"a mapping shorter than the screen is drawn as far as it reaches", screen(4, 4, 32, 16, 38),
                     {{32, {0x80, 0x7f, 0x00, 0x00}}, {36, {UNTOUCHED, UNTOUCHED}}}});
    // Pixel 3 covers bytes 9 to 11, with red 3 * 255 / 5 = 153, or 0x99. Pixel 4 would need bytes
    // 12 to 14, but the mapping ends after 13, so it is left out whole and not cut.
    cases.push_back({"24-bit pixels cut at the mapping's end", screen(5, 1, 24, 15, 14),
                     {{9, {0x80, 0x00, 0x99}}, {12, {UNTOUCHED, UNTOUCHED}}}});
    // Every row starts at byte 0, and three pixels of 4 bytes fill the 12 exactly. The row drawn
    // last is the one that stays, so raster and the reference must go through the rows in the same
    // order.
    cases.push_back({"rows overlapping on a zero stride stay inside", screen(3, 3, 32, 0, 12), {}});
    return cases;
}

TEST(RasterGradient, DrawsEveryPixelInsideTheMappingAndNothingElse) {
    // Not const, since the run fills the memory and console of the case's own screen.
    for (auto& c : gradient_cases()) {
        SCOPED_TRACE(c.story);
        fake::kernel k;
        EXPECT_EQ(run_raster(k, c.fb, {"fill"}), RASTER_SUCCESS);
        EXPECT_EQ(c.fb.console, "raster: gradient drawn through mmap\n");
        auto mmaps = k.calls_of(nc::mmap);
        ASSERT_EQ(mmaps.size(), 1u);
        // In the order of mmap: no wished address, the length from smem_len, protection, flags,
        // the descriptor from open, and offset 0.
        const int64_t expected_args[6] = {0, c.fb.fix.smem_len, MMAP_READ_WRITE, MMAP_SHARED, FB_FD, 0};
        for (int i = 0; i < 6; i++) EXPECT_EQ(mmaps[0].args[i], expected_args[i]) << "mmap argument " << i;
        // The reference is sized from the memory that the run has just mapped, so this cannot move
        // before run_raster.
        EXPECT_EQ(c.fb.memory, expected_gradient(c.fb));
        EXPECT_TRUE(c.fb.guard_intact());
        for (const auto& a : c.anchors) {
            for (size_t i = 0; i < a.bytes.size(); i++) {
                EXPECT_EQ(c.fb.at(a.offset + i), a.bytes[i]) << "byte " << a.offset + i;
            }
        }
        // The gradient goes through the mapping alone; a write to the device would show up here.
        EXPECT_TRUE(c.fb.rows.empty());
    }
}

TEST(RasterGradient, GreenAndRedRiseToward254OnAWideScreen) {
    fake::kernel k;
    auto fb = screen(256, 256, 32, 1024, 256 * 1024);
    run_raster(k, fb, {"f"});
    // The last pixel starts at 255 * 1024 + 255 * 4 = 262140. Its bytes are blue, green, red, as
    // the offsets 0, 8 and 16 are stored low byte first.
    const size_t bottom_right = 255 * 1024 + 255 * 4;
    // 255 * 255 / 256 is 254: the division is by the width and not by the width less one, so the
    // last column does not reach 255.
    EXPECT_EQ(fb.at(bottom_right + 2), 254) << "red at the right edge";
    EXPECT_EQ(fb.at(bottom_right + 1), 254) << "green at the bottom edge";
    EXPECT_EQ(fb.at(bottom_right), 128) << "blue at half strength";
}

TEST(RasterGradient, AFailedMappingIsReportedAndNothingIsDrawn) {
    // Zero counts as a failed mapping just as the negative results do.
    for (int64_t result : {int64_t{0}, int64_t{-1}, int64_t{-4096}, INT64_MIN}) {
        SCOPED_TRACE(result);
        fake::kernel k;
        auto fb = screen(4, 4, 32, 16, 64);
        fb.mmap_result = result;
        EXPECT_EQ(run_raster(k, fb, {"fill"}), RASTER_FAILURE);
        EXPECT_EQ(fb.console, "raster: mmap failed\n");
    }
}

struct bars_case {
    const char* story;
    fake_framebuffer fb;
    // Its length is also the number of writes expected. An empty pixel stands for a row of zero
    // bytes.
    std::vector<std::vector<uint8_t>> row_pixels;  // per row: the pixel, repeated
    uint32_t row_bytes;                             // each write's length
};

// The pixel of band k as a 32-bit screen stores it, lowest byte first: bit 4 of k switches blue, 2
// green and 1 red. Band 6 gives ff ff 00 00, which is cyan.
std::vector<uint8_t> band32(int k) {
    auto c = [k](int bit) -> uint8_t { return (k & bit) ? 0xff : 0x00; };
    return {c(4), c(2), c(1), 0x00};  // blue at 0, green at 8, red at 16
}

// Repeats the pixel as often as it fits whole and leaves the rest zero. With 3-byte pixels in 8192
// bytes that is 2730 pixels, or 8190 bytes, and 2 zeros.
std::string expected_row(const std::vector<uint8_t>& pixel, uint32_t row_bytes) {
    std::string row(row_bytes, '\0');
    // An empty pixel would make the loop below step by 0 and not end.
    if (pixel.empty()) return row;
    for (size_t i = 0; i + pixel.size() <= row_bytes; i += pixel.size()) {
        std::memcpy(row.data() + i, pixel.data(), pixel.size());
    }
    return row;
}

// The index of the first byte that differs, or the shorter length when one string begins with the
// other. It serves the failure message for long rows.
size_t first_difference(const std::string& a, const std::string& b) {
    size_t i = 0;
    while (i < a.size() && i < b.size() && a[i] == b[i]) i++;
    return i;
}

std::vector<bars_case> bars_cases() {
    std::vector<bars_case> cases;
    {
        bars_case c{"eight rows, one band each", screen(2, 8, 32, 8, 64), {}, 8};
        for (int k = 0; k < 8; k++) c.row_pixels.push_back(band32(k));
        cases.push_back(c);
    }
    // The band is y * 8 / yres, so four rows take bands 0, 2, 4 and 6.
    cases.push_back({"four rows skip bands: black, green, blue, cyan", screen(2, 4, 32, 8, 32),
                     {band32(0), band32(2), band32(4), band32(6)}, 8});
    {
        bars_case c{"sixteen rows, two per band", screen(1, 16, 32, 4, 64), {}, 4};
        // y * 8 / 16 is y / 2, so each band covers two rows.
        for (int y = 0; y < 16; y++) c.row_pixels.push_back(band32(y / 2));
        cases.push_back(c);
    }
    // The whole padded row is filled, past the visible width included.
    cases.push_back({"a padded stride fills the whole row", screen(2, 1, 32, 12, 12), {band32(0)}, 12});
    // Full components are 255 << 11 = 0x7f800, 255 << 5 = 0x1fe0 and 255, joined by OR. Band 1
    // keeps 00 f8 of red, band 2 keeps e0 1f of green, and band 3 has both: 0x7ffe0, stored as e0
    // ff.
    cases.push_back({"5-6-5: only the two low bytes of overlapping components", screen_565(2, 8, 4, 32),
                     {{0x00, 0x00}, {0x00, 0xf8}, {0xe0, 0x1f}, {0xe0, 0xff},
                      {0xff, 0x00}, {0xff, 0xf8}, {0xff, 0x1f}, {0xff, 0xff}},
                     4});
    // 9000-byte rows: every write is 8192 bytes, 2730 pixels and 2 zero bytes.
    cases.push_back({"24-bit rows longer than the row buffer", screen(3000, 2, 24, 9000, 18000),
                     {{0x00, 0x00, 0x00}, {0xff, 0x00, 0x00}}, ROW_BUFFER_SIZE});
    // With 0 bytes per pixel no colour is stored, yet three rows of the full 16-byte stride are
    // still written.
    cases.push_back({"bits below 8 write zero bytes", screen(4, 3, 4, 16, 48), {{}, {}, {}}, 16});
    // No row pixels, so no write to the device is expected, while the run still reports success.
    cases.push_back({"yres 0 writes nothing", screen(4, 0, 32, 16, 0), {}, 16});
    return cases;
}

TEST(RasterBars, WritesOneRowPerScreenRowInItsBandsColour) {
    for (auto& c : bars_cases()) {
        SCOPED_TRACE(c.story);
        // row_buffer outlives a run, and the bytes after the last whole pixel are not rewritten.
        // What an earlier case left there would otherwise appear in this case's rows.
        std::memset(row_buffer, 0, sizeof row_buffer);  // as at program start
        fake::kernel k;
        EXPECT_EQ(run_raster(k, c.fb, {"bars"}), RASTER_SUCCESS);
        EXPECT_EQ(c.fb.console, "raster: colour bars drawn through write()\n");
        // Fatal, because the loop indexes rows by the expected count.
        ASSERT_EQ(c.fb.rows.size(), c.row_pixels.size());
        for (size_t y = 0; y < c.row_pixels.size(); y++) {
            std::string expected = expected_row(c.row_pixels[y], c.row_bytes);
            // Reports the first differing byte, since printing two rows of up to 8192 bytes would
            // help nobody.
            EXPECT_TRUE(c.fb.rows[y] == expected) << "row " << y << " differs at byte " << first_difference(c.fb.rows[y], expected)
                                                  << " of " << expected.size();
        }
        EXPECT_TRUE(k.calls_of(nc::mmap).empty());
    }
}

TEST(RasterBars, BytesAfterTheLastWholePixelKeepWhatTheRowBufferHeld) {
    // A value that neither band drawn here contains, so bytes that were left alone can be told
    // from bytes that were written.
    std::memset(row_buffer, 0x5a, sizeof row_buffer);
    fake::kernel k;
    // Two pixels of 3 bytes use 6 of the 8 bytes in a row, which leaves two that raster does not
    // touch.
    auto fb = screen(2, 2, 24, 8, 16);
    run_raster(k, fb, {"b"});
    ASSERT_EQ(fb.rows.size(), 2u);
    // The length is given because the literal contains NUL bytes; without it the string would end
    // at the first one and be empty.
    EXPECT_EQ(fb.rows[0], std::string("\0\0\0\0\0\0\x5a\x5a", 8));
    EXPECT_EQ(fb.rows[1], std::string("\xff\0\0\xff\0\0\x5a\x5a", 8)) << "of two rows the second is band 4, blue";
    // Back to the state at program start, so tests that run later do not find 0x5a in their rows.
    std::memset(row_buffer, 0, sizeof row_buffer);
}

TEST(RasterBars, AWriteThatDoesNotTakeTheWholeRowStopsTheBars) {
    struct short_case {
        const char* story;
        size_t row;
        int64_t result;
    };
    // Each row is 8 bytes, so 7, -1, 0 and 9 are all results that differ from the length asked
    // for. Row 7 is the last one, where there is no later row left to fail.
    const short_case cases[] = {
        {"one byte short on row 3", 3, 7},
        {"an error on the first row", 0, -1},
        {"nothing taken on the last row", 7, 0},
        {"more than asked is not the row either", 2, 9},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.story);
        fake::kernel k;
        auto fb = screen(2, 8, 32, 8, 64);
        fb.short_row = c.row;
        fb.short_result = c.result;
        EXPECT_EQ(run_raster(k, fb, {"bars"}), RASTER_FAILURE);
        // The failing write is recorded too, so stopping at row 3 leaves four entries.
        EXPECT_EQ(fb.rows.size(), c.row + 1) << "no retry and no later row";
        EXPECT_EQ(fb.console, "raster: short write to /dev/fb0\n");
    }
}

// What one run is expected to do, told apart below by the exit status, the calls made and the
// console text.
enum class drawn { listing, gradient, bars, usage };

struct argument_case {
    std::vector<std::string> args;
    drawn outcome;
};

TEST(RasterArguments, OnlyTheFirstCharacterOfTheFirstArgumentCounts) {
    const argument_case cases[] = {
        {{}, drawn::listing},
        {{"fill"}, drawn::gradient},   {{"f"}, drawn::gradient},     {{"foo"}, drawn::gradient},
        {{"f", "bars"}, drawn::gradient},
        {{"bars"}, drawn::bars},       {{"b"}, drawn::bars},         {{"banner"}, drawn::bars},
        {{"b", "fill"}, drawn::bars},
        {{"F"}, drawn::usage},         {{""}, drawn::usage},         {{"x"}, drawn::usage},
        {{"Bars"}, drawn::usage},      {{" fill"}, drawn::usage},
    };
    for (const auto& c : cases) {
        std::string shown;
        // Brackets keep "" and " fill" readable in the trace.
        for (const auto& a : c.args) shown += "[" + a + "]";
        SCOPED_TRACE(shown);
        std::memset(row_buffer, 0, sizeof row_buffer);
        fake::kernel k;
        // Eight rows with real memory, so both fill and bars leave traces that the checks below
        // can see.
        auto fb = screen(2, 8, 32, 8, 64);
        int result = run_raster(k, fb, c.args);
        EXPECT_EQ(result, c.outcome == drawn::usage ? RASTER_FAILURE : RASTER_SUCCESS);
        // Compared as equal truth values, so it demands a mapping for the gradient and forbids one
        // for the other outcomes. The next line does the same for writes to the device.
        EXPECT_EQ(!k.calls_of(nc::mmap).empty(), c.outcome == drawn::gradient);
        EXPECT_EQ(!fb.rows.empty(), c.outcome == drawn::bars);
        switch (c.outcome) {
        // The start of the first line is enough here; the full text is compared in the
        // RasterListing tests.
        case drawn::listing: EXPECT_EQ(fb.console.rfind("id ", 0), 0u); break;
        case drawn::gradient: EXPECT_EQ(fb.console, "raster: gradient drawn through mmap\n"); break;
        case drawn::bars: EXPECT_EQ(fb.console, "raster: colour bars drawn through write()\n"); break;
        case drawn::usage: EXPECT_EQ(fb.console, "usage: raster [fill|bars]\n"); break;
        }
    }
}

struct device_failure_case {
    const char* story;
    void (*break_device)(fake_framebuffer&);
    // How far raster gets before it stops: 0 when open fails, 1 when the first query fails, 2 when
    // the second does.
    size_t ioctls_made;
    const char* message;
};

TEST(RasterDevice, AnUnusableDeviceIsReportedWhateverTheArgument) {
    const device_failure_case cases[] = {
        {"no /dev/fb0", [](fake_framebuffer& fb) { fb.open_fails = true; }, 0, "raster: cannot open /dev/fb0\n"},
        {"the variable query fails", [](fake_framebuffer& fb) { fb.vscreen_result = -1; }, 1,
         "raster: FBIOGET_VSCREENINFO failed\n"},
        {"the fixed query fails", [](fake_framebuffer& fb) { fb.fscreen_result = -22; }, 2,
         "raster: FBIOGET_FSCREENINFO failed\n"},
    };
    // Valid, wrong and empty arguments alike must give the device's message, which shows that the
    // argument is looked at after the device has been opened and queried.
    const std::vector<std::vector<std::string>> argument_lists = {{}, {"bars"}, {"fill"}, {"x"}, {""}};
    for (const auto& c : cases) {
        for (const auto& args : argument_lists) {
            SCOPED_TRACE(std::string(c.story) + " with " + std::to_string(args.size()) + " argument(s)" +
                         (args.empty() ? "" : " " + args[0]));
            fake::kernel k;
            // A new screen for every pair of device and argument, because break_device alters it
            // and the run adds to its console.
            auto fb = screen(2, 8, 32, 8, 64);
            c.break_device(fb);
            EXPECT_EQ(run_raster(k, fb, args), RASTER_FAILURE);
            // The whole console is compared, so neither a usage line nor part of a listing may
            // follow the message.
            EXPECT_EQ(fb.console, c.message);
            EXPECT_EQ(k.calls_of(nc::ioctl).size(), c.ioctls_made);
            EXPECT_TRUE(k.calls_of(nc::mmap).empty());
            EXPECT_TRUE(fb.rows.empty());
        }
    }
}

}  // namespace
