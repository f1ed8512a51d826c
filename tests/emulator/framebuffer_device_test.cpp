// tyxemu's framebuffer on its own: the --fb geometry, the screen
// structures, the sealed pixel memory, pixel decoding, dump and PNG.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "devices/framebuffer_device.h"
#include "temp_folder.h"
#include "tests/tools/png_pixels.h"

namespace {

using tyxemu::framebuffer_geometry;
using tyxemu::rgb_pixel;

// The tests follow an option string through the framebuffer code: parse_framebuffer_option makes a
// geometry, fill_screen_info turns that into the two Linux structures, and decode_pixel reads a
// plain byte vector by them. None of this needs a device. The fixture's tests then create one from
// a parsed geometry, put bytes into its shared memory, and check what contents, write_dump and
// write_png make of them. Parsing comes first throughout, and a refusal is an empty result with a
// reason in the error string.
struct geometry_case {
    const char* option;
    uint32_t width, height, bits, line_length, smem_len;
};

TEST(FramebufferOption, ReadsTheScreenAndItsSettings) {
    // Without stride a row is width times bits, rounded up to bytes, and without smem the memory
    // is rows times height: 7 pixels of 15 bits are 105 bits, so 14 bytes, and 3 rows take 42. A
    // given smem replaces the product, as 20 does for a screen of 64 bytes.
    const geometry_case cases[] = {
        {"1024x768x32", 1024, 768, 32, 4096, 3145728},
        {"640x480x16,red=11:5,green=5:6,blue=0:5", 640, 480, 16, 1280, 614400},
        {"1000x10x32,stride=4096", 1000, 10, 32, 4096, 40960},
        {"8x4x4", 8, 4, 4, 4, 16},     // 32 bits a row
        {"3x2x1", 3, 2, 1, 1, 2},      // rows rounded up to whole bytes
        {"7x3x15", 7, 3, 15, 14, 42},  // 105 bits: 14 bytes
        {"4x0x32,smem=4096", 4, 0, 32, 16, 4096},
        {"4x4x32,smem=20", 4, 4, 32, 16, 20},  // a mapping shorter than the screen
        {"16384x16384x32", 16384, 16384, 32, 65536, 1u << 30},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.option);
        std::string error;
        auto g = tyxemu::parse_framebuffer_option(c.option, error);
        // A refused option must end the test here, since the lines below dereference g.
        ASSERT_TRUE(g) << error;
        EXPECT_EQ(g->width, c.width);
        EXPECT_EQ(g->height, c.height);
        EXPECT_EQ(g->bits_per_pixel, c.bits);
        EXPECT_EQ(g->line_length(), c.line_length);
        EXPECT_EQ(g->smem_len(), c.smem_len);
    }
}

TEST(FramebufferOption, KeepsDefaultsForWhatItIsNotGiven) {
    std::string error;
    auto plain = tyxemu::parse_framebuffer_option("4x4x32", error);
    ASSERT_TRUE(plain);
    EXPECT_EQ(plain->start, tyxemu::DEFAULT_FB_START);
    EXPECT_EQ(plain->id, tyxemu::DEFAULT_FB_ID);
    EXPECT_EQ(plain->red.offset, 16u);
    EXPECT_EQ(plain->green.offset, 8u);
    EXPECT_EQ(plain->blue.offset, 0u);
    EXPECT_EQ(plain->blue.length, 8u);
    EXPECT_EQ(plain->transp.length, 0u);
    // Sixteen characters are the longest id accepted, and 0:0 is a valid field: a component that
    // takes no bits.
    auto set = tyxemu::parse_framebuffer_option("4x4x32,start=0,id=ABCDEFGHIJKLMNOP,transp=24:8,red=0:0", error);
    ASSERT_TRUE(set) << error;
    EXPECT_EQ(set->start, 0u);
    EXPECT_EQ(set->id, "ABCDEFGHIJKLMNOP");
    EXPECT_EQ(set->transp.offset, 24u);
    EXPECT_EQ(set->transp.length, 8u);
    EXPECT_EQ(set->red.length, 0u);
    // The start address is hexadecimal with or without 0x, in either case of letters.
    EXPECT_EQ(tyxemu::parse_framebuffer_option("4x4x32,start=0xFD000000", error)->start, 0xfd000000u);
    EXPECT_EQ(tyxemu::parse_framebuffer_option("4x4x32,start=e0000000", error)->start, 0xe0000000u);
    EXPECT_EQ(tyxemu::parse_framebuffer_option("4x4x32,id=", error)->id, "");
}

TEST(FramebufferOption, RefusesMalformedOrHugeScreensWithAReason) {
    // Some of these sit just past a limit: 16384x16385x32 is one row more than the largest screen
    // accepted above, 4294967296 is 2^32 and does not fit 32 bits, and the last id has 17
    // characters.
    const char* const bad[] = {
        "", "1024x768", "1024x768x", "axbxc", "1024x768x32x1", "-1x4x32", "1024x768x32 ",
        "4x4x32,", "4x4x32,stride", "4x4x32,stride=-4", "4x4x32,stride=4k", "4x4x32,colour=1",
        "4x4x32,red=16", "4x4x32,red=a:b", "4x4x32,red=1:2:3", "4x4x32,id=ABCDEFGHIJKLMNOPQ",
        "4x4x32,start=0xg", "4x4x32,start=", "99999x99999x32", "16384x16385x32",
        "4294967295x1x32", "4x4x32,smem=4294967295", "4x4x32,stride=4294967296",
    };
    for (const char* option : bad) {
        // A fresh string for each option, so that a reason left by an earlier refusal cannot pass
        // for this one's.
        std::string error;
        EXPECT_FALSE(tyxemu::parse_framebuffer_option(option, error)) << option;
        EXPECT_FALSE(error.empty()) << option;
    }
}

TEST(FramebufferScreenInfo, FillsTheLinuxLayouts) {
    std::string error;
    auto g = tyxemu::parse_framebuffer_option("640x480x16,stride=2048,start=fd000000,id=ABCDEFGHIJKLMNOP,"
                                              "red=11:5,green=5:6,blue=0:5",
                                              error);
    ASSERT_TRUE(g) << error;
    tyxos::fb_var_screeninfo var;
    tyxos::fb_fix_screeninfo fix;
    // Filled with 0xee first, so that a zero found later was written by fill_screen_info and was
    // not there by chance.
    std::memset(&var, 0xee, sizeof var);
    std::memset(&fix, 0xee, sizeof fix);
    tyxemu::fill_screen_info(*g, var, fix);
    EXPECT_EQ(var.xres, 640u);
    EXPECT_EQ(var.yres, 480u);
    EXPECT_EQ(var.xres_virtual, 640u);
    EXPECT_EQ(var.yres_virtual, 480u);
    EXPECT_EQ(var.bits_per_pixel, 16u);
    EXPECT_EQ(var.red.offset, 11u);
    EXPECT_EQ(var.red.length, 5u);
    EXPECT_EQ(var.green.length, 6u);
    EXPECT_EQ(var.transp.length, 0u);
    EXPECT_EQ(var.nonstd, 0u) << "everything not described is zero";
    // A 16-character id fills the field and leaves no room for a terminating zero, so the length
    // is given instead of searched for.
    EXPECT_EQ(std::string(fix.id, 16), "ABCDEFGHIJKLMNOP");
    EXPECT_EQ(fix.smem_start, 0xfd000000u);
    // The stride given, 2048, counts here and not the 1280 bytes that 640 pixels of 16 bits need.
    EXPECT_EQ(fix.smem_len, 2048u * 480);
    EXPECT_EQ(fix.line_length, 2048u);
    EXPECT_EQ(fix.mmio_len, 0u);
    // The same structures are filled again on purpose: the 14 characters left from the longer id
    // have to become zeros.
    tyxemu::fill_screen_info(*tyxemu::parse_framebuffer_option("4x4x32,id=ab", error), var, fix);
    EXPECT_EQ(std::string(fix.id, 16), std::string("ab") + std::string(14, '\0'));
}

// Returns one structure and fills the other through fix. The option has to be a valid one, because
// a failed EXPECT does not stop the function before g is dereferenced; ASSERT cannot be used in a
// function that returns a value.
tyxos::fb_var_screeninfo var_of(const char* option, tyxos::fb_fix_screeninfo& fix) {
    std::string error;
    auto g = tyxemu::parse_framebuffer_option(option, error);
    EXPECT_TRUE(g) << option << ": " << error;
    tyxos::fb_var_screeninfo var;
    tyxemu::fill_screen_info(*g, var, fix);
    return var;
}

struct decode_case {
    const char* story;
    const char* option;
    std::vector<uint8_t> memory;
    uint32_t x, y;
    rgb_pixel expected;
};

TEST(FramebufferDecode, ReadsEachComponentByItsFieldAndScalesItTo8Bits) {
    // Pixels are read low byte first. Green 32 of 63: the bytes 00 04 are 0x0400, shifted right by
    // 5 that is 32, and 32 * 255 / 63 is 129 with the fraction dropped. Ten bits: ff 03 00 20 is
    // 0x200003ff, whose red field is 0x200, and its top 8 bits are 0x80. At 4 bits a pixel, pixel
    // 1 of 0xf3 is the high nibble. With smem=12, pixel 1,1 would start at 8 + 4 = 12, just past
    // the end.
    const decode_case cases[] = {
        {"32 bits: blue, green, red, unused", "2x1x32", {0, 0, 0, 0, 0x30, 0x20, 0x10, 0xff}, 1, 0, {0x10, 0x20, 0x30}},
        {"24 bits", "2x1x24", {1, 2, 3, 4, 5, 6}, 1, 0, {6, 5, 4}},
        {"rows are line_length apart", "1x2x32,stride=8", {0, 0, 0, 0, 0, 0, 0, 0, 9, 8, 7, 0}, 0, 1, {7, 8, 9}},
        {"5-6-5 pure red scales 31 to 255", "1x1x16,red=11:5,green=5:6,blue=0:5", {0x00, 0xf8}, 0, 0, {255, 0, 0}},
        {"5-6-5 green 32 of 63", "1x1x16,red=11:5,green=5:6,blue=0:5", {0x00, 0x04}, 0, 0, {0, 129, 0}},
        {"4 bits a pixel: the second nibble of a byte", "2x1x4,red=0:4,green=0:0,blue=0:0", {0xf3}, 1, 0, {255, 0, 0}},
        {"10-bit components keep their top 8 bits", "1x1x32,red=20:10,green=10:10,blue=0:10",
         {0xff, 0x03, 0x00, 0x20}, 0, 0, {0x80, 0x00, 0xff}},
        {"a component of length 0 is dark", "1x1x32,green=8:0", {0x11, 0x22, 0x33, 0}, 0, 0, {0x33, 0, 0x11}},
        {"a pixel past the memory is black", "2x2x32,smem=12", {1, 2, 3, 0, 1, 2, 3, 0, 1, 2, 3, 0}, 1, 1, {0, 0, 0}},
        {"fewer than 8 bits a pixel with nothing behind it", "1x1x0", {0xff}, 0, 0, {0, 0, 0}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.story);
        tyxos::fb_fix_screeninfo fix;
        tyxos::fb_var_screeninfo var = var_of(c.option, fix);
        rgb_pixel p = tyxemu::decode_pixel(c.memory, var, fix, c.x, c.y);
        EXPECT_EQ(p.red, c.expected.red);
        EXPECT_EQ(p.green, c.expected.green);
        EXPECT_EQ(p.blue, c.expected.blue);
    }
}

class FramebufferDevice : public ::testing::Test {
protected:
    // Gives null when the device cannot be created; the failed EXPECT only records that, so the
    // tests assert the pointer before they use it. The option must parse, as the geometry is
    // dereferenced.
    std::unique_ptr<tyxemu::framebuffer_device> make(const char* option) {
        std::string error;
        auto g = tyxemu::parse_framebuffer_option(option, error);
        EXPECT_TRUE(g) << error;
        auto device = tyxemu::framebuffer_device::create(*g, error);
        EXPECT_TRUE(device) << error;
        return device;
    }

    test_support::temp_folder folder_{"tyxemu-fb"};
    // Refers to a string obtained from folder_, so it has to be declared after it: members are
    // initialized in order of declaration.
    const std::string& dir_ = folder_.path();
};

TEST_F(FramebufferDevice, ATraceeOpensTheSameMemoryAndCannotGrowIt) {
    auto device = make("4x2x32,smem=40");
    ASSERT_TRUE(device);
    // Opened by path and not duplicated from memory_fd, which gives this descriptor a file
    // position of its own.
    int fd = open(device->path_for_tracee().c_str(), O_RDWR);
    ASSERT_GE(fd, 0) << device->path_for_tracee();
    EXPECT_EQ(lseek(fd, 0, SEEK_CUR), 0) << "a fresh open starts at the device's start";
    EXPECT_EQ(write(fd, "abcd", 4), 4);
    void* map = mmap(nullptr, 40, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    ASSERT_NE(map, MAP_FAILED);
    // The screen takes 4 * 4 * 2 = 32 bytes and smem makes the memory 40, so byte 39 lies beyond
    // the pixels but still belongs to the mapping and to contents.
    static_cast<uint8_t*>(map)[39] = 'z';
    auto bytes = device->contents();
    ASSERT_EQ(bytes.size(), 40u);
    EXPECT_EQ(std::string(bytes.begin(), bytes.begin() + 4), "abcd");
    EXPECT_EQ(bytes[39], 'z');
    // Offset 40 is the first byte past the end, so this write could succeed only by growing the
    // memory; ftruncate tries the same directly.
    EXPECT_LT(pwrite(fd, "x", 1, 40), 0) << "the end of the memory is sealed";
    EXPECT_NE(ftruncate(fd, 4096), 0);
    munmap(map, 40);
    close(fd);
}

TEST_F(FramebufferDevice, TheDumpIsTheRawMemory) {
    auto device = make("2x2x24,stride=8");
    ASSERT_TRUE(device);
    const uint8_t pattern[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
    // Two rows of 8 bytes, of which 6 hold pixels. The dump has to keep the 2 padding bytes of
    // each row as well.
    ASSERT_EQ(pwrite(device->memory_fd(), pattern, sizeof pattern, 0), 16);
    std::string error;
    ASSERT_TRUE(device->write_dump(dir_ + "/fb.raw", error)) << error;
    std::ifstream in(dir_ + "/fb.raw", std::ios::binary);
    std::vector<uint8_t> dumped((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(dumped, std::vector<uint8_t>(pattern, pattern + 16));
    EXPECT_FALSE(device->write_dump(dir_ + "/no/such/dir/fb.raw", error));
    EXPECT_NE(error.find("fb.raw"), std::string::npos);
}

TEST_F(FramebufferDevice, ThePngShowsTheVisiblePixelsDecodedByTheGeometry) {
    // 2x2 at 5-6-5 with padded rows: red, green / blue, white.
    auto device = make("2x2x16,stride=6,red=11:5,green=5:6,blue=0:5");
    ASSERT_TRUE(device);
    // Each row is 4 bytes of pixels and 2 of padding. The padding is 0xaa, so a reader that took
    // rows as packed would show a wrong colour in the second row.
    const uint8_t memory[12] = {0x00, 0xf8, 0xe0, 0x07, 0xaa, 0xaa, 0x1f, 0x00, 0xff, 0xff, 0xaa, 0xaa};
    ASSERT_EQ(pwrite(device->memory_fd(), memory, sizeof memory, 0), 12);
    std::string error;
    ASSERT_TRUE(device->write_png(dir_ + "/fb.png", error)) << error;
    uint32_t width = 0, height = 0;
    auto pixels = read_png(dir_ + "/fb.png", width, height);
    EXPECT_EQ(width, 2u);
    EXPECT_EQ(height, 2u);
    EXPECT_EQ(pixels, (std::vector<uint8_t>{255, 0, 0, 0, 255, 0, 0, 0, 255, 255, 255, 255}));
}

TEST_F(FramebufferDevice, AScreenWithoutPixelsGetsNoPng) {
    // The device has 64 bytes of memory in spite of its height of 0, so the refusal comes from the
    // missing pixels and not from missing memory.
    auto device = make("4x0x32,smem=64");
    ASSERT_TRUE(device);
    std::string error;
    EXPECT_FALSE(device->write_png(dir_ + "/fb.png", error));
    EXPECT_NE(error.find("no pixels"), std::string::npos) << error;
    EXPECT_FALSE(std::filesystem::exists(dir_ + "/fb.png"));
}

}  // namespace
