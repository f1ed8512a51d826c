// raster under tyxemu: the listing from the real screen queries, and both
// patterns checked byte for byte in the screen's memory (--fb-dump), and
// the PNG that --fb-png makes of them.
#include <gtest/gtest.h>


#include <fstream>
#include <iterator>

#include "patterns.h"
#include "png_pixels.h"
#include "tools_system.h"

namespace {

using tools_system::run_tool;

const char* const GRADIENT_DONE = "raster: gradient drawn through mmap\n";
const char* const BARS_DONE = "raster: colour bars drawn through write()\n";
const char* const NOTE_LINE = "note            stride is padded; rows are not xres*bpp/8 apart\n";

class RasterSystem : public ::testing::Test {
protected:
    // GoogleTest builds a new fixture for each test, so every test gets a root of its own with the
    // raster binary in it.
    RasterSystem() { root_.add_program("/bin/raster", "raster"); }

    // The path steps out of the root with "/../" and puts the root's own directory name in front:
    // for a root at /tmp/abc, fb.raw becomes /tmp/abc.fb.raw. The file lies beside the root, not
    // in it, and roots with different directory names do not share work files.
    std::string work_file(const std::string& name) const { return root_.path() + "/../" + leaf() + "." + name; }
    std::string leaf() const { return std::filesystem::path(root_.path()).filename().string(); }

    // Runs raster with a --fb geometry and returns the screen's bytes.
    std::vector<uint8_t> draw(const std::string& geometry, const std::string& mode, std::string& console,
                              const std::vector<std::string>& faults = {}) {
        const std::string dump = work_file("fb.raw");
        auto run = run_tool(root_, {"/bin/raster", mode}, {"--fb", geometry, "--fb-dump", dump}, faults);
        // A fatal ASSERT needs a function returning void, so this records the failure and carries
        // on to return whatever bytes the dump holds.
        EXPECT_TRUE(run.status) << "tyxemu did not end";
        console = run.console;
        std::ifstream in(dump, std::ios::binary);
        // The extra parentheses round the first argument keep this from being parsed as a function
        // declaration. A dump that cannot be opened gives an empty vector.
        std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        // Every draw in a test uses the same dump name. Without the removal, a later run that
        // wrote no dump would be judged on the earlier run's bytes.
        std::filesystem::remove(dump);
        return bytes;
    }

    tyxemu_test::test_root root_;
};

TEST_F(RasterSystem, ListsTheDefaultScreen) {
    auto run = run_tool(root_, {"/bin/raster"});
    ASSERT_TRUE(run.status);
    // The whole console is compared, so this also shows that no note is printed: 1024 pixels of 4
    // bytes are exactly the 4096 of line_length, and 768 such rows make the 3145728 of smem_len.
    EXPECT_EQ(run.console,
              "id              tyxemu-fb\n"
              "xres            1024\n"
              "yres            768\n"
              "bits_per_pixel  32\n"
              "smem_start      0xfd000000\n"
              "smem_len        3145728\n"
              "line_length     4096\n"
              "red             offset 16, length 8\n"
              "green           offset 8, length 8\n"
              "blue            offset 0, length 8\n"
              "transp          offset 0, length 0  (absent)\n");
}

struct listing_case {
    const char* geometry;
    std::vector<std::string> lines;  // each must appear whole
    // Whether the padding note is expected, which is when line_length differs from xres times the
    // whole bytes per pixel. 1000 * 4 is 4000 against 4096, so it is noted; 640 * 2 is 1280, so it
    // is not; at 4 bits the product is 0 against 32, so it is noted.
    bool noted;
};

TEST_F(RasterSystem, ListsWhatTheGeometrySays) {
    const listing_case cases[] = {
        {"1000x700x32,stride=4096", {"xres            1000\n", "line_length     4096\n"}, true},
        {"640x480x16,red=11:5,green=5:6,blue=0:5",
         {"line_length     1280\n", "red             offset 11, length 5\n", "green           offset 5, length 6\n"},
         false},
        {"64x48x32,green=8:0,transp=24:8",
         {"green           offset 8, length 0  (absent)\n", "transp          offset 24, length 8\n"}, false},
        {"64x48x32,id=ABCDEFGHIJKLMNOP", {"id              ABCDEFGHIJKLMNOP\n"}, false},
        {"64x48x32,start=0,smem=4096", {"smem_start      0x0\n", "smem_len        4096\n"}, false},
        {"64x48x4", {"bits_per_pixel  4\n", "line_length     32\n"}, true},  // B = 0
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.geometry);
        auto run = run_tool(root_, {"/bin/raster"}, {"--fb", c.geometry});
        ASSERT_TRUE(run.status);
        // The newline at the end of each expected string keeps a value from matching the start of
        // a longer one, as 4096 would in 40960.
        for (const auto& line : c.lines) EXPECT_NE(run.console.find(line), std::string::npos) << line << run.console;
        EXPECT_EQ(run.console.find(NOTE_LINE) != std::string::npos, c.noted) << run.console;
    }
}

struct pattern_case {
    const char* story;
    const char* geometry;
    // The same screen as the geometry string, written out by hand for the reference drawing: xres,
    // yres, bits, line length, memory size, then the red, green and blue offsets. The two must be
    // changed together. Cases that leave the offsets out rely on the defaults of patterns::screen.
    patterns::screen shape;
};

// Strides not named in the geometry are packed: 5 * 24 / 8 is 15 and 8 * 4 / 8 is 4. The screen
// with yres 0 names its memory size because stride times height would be 0, and a fill with
// nothing to map fails.
const pattern_case PATTERN_CASES[] = {
    {"32 bits with a padded stride", "7x5x32,stride=32", {7, 5, 32, 32, 160}},
    {"24 bits", "5x3x24", {5, 3, 24, 15, 45}},
    {"16 bits, 5-6-5", "6x4x16,red=11:5,green=5:6,blue=0:5", {6, 4, 16, 12, 48, 11, 5, 0}},
    {"bits below 8", "8x4x4", {8, 4, 4, 4, 16}},
    {"yres 4", "3x4x32", {3, 4, 32, 12, 48}},
    {"eight bands of two rows", "2x16x32", {2, 16, 32, 8, 128}},
    {"yres 0", "4x0x32,smem=4096", {4, 0, 32, 16, 4096}},
    {"24-bit rows longer than 8192 bytes", "3000x3x24", {3000, 3, 24, 9000, 27000}},
};

TEST_F(RasterSystem, TheGradientLandsInTheScreenPixelByPixel) {
    for (const auto& c : PATTERN_CASES) {
        SCOPED_TRACE(c.story);
        std::string console;
        auto screen = draw(c.geometry, "fill", console);
        EXPECT_EQ(console, GRADIENT_DONE);
        // The reference is drawn over zeros, so row padding and other bytes the gradient skips
        // must still be 0 in the dump. Comparing inside EXPECT_TRUE keeps a mismatch from printing
        // both screens byte by byte.
        EXPECT_TRUE(screen == patterns::gradient(c.shape, std::vector<uint8_t>(c.shape.smem_len, 0)))
            << "the screen differs from the gradient";
    }
}

TEST_F(RasterSystem, TheBarsLandRowAfterRowFromTheDeviceStart) {
    for (const auto& c : PATTERN_CASES) {
        SCOPED_TRACE(c.story);
        std::string console;
        auto screen = draw(c.geometry, "bars", console);
        EXPECT_EQ(console, BARS_DONE);
        EXPECT_TRUE(screen == patterns::bars_device(c.shape)) << "the screen differs from the bars";
    }
}

TEST_F(RasterSystem, AScreenLargerThanItsMemoryIsDrawnAsFarAsTheMemoryReaches) {
    // Rows of 16 bytes but 38 bytes of memory: the gradient stops inside
    // row 2, after its first whole pixel; the bars' writes are cut at the
    // end, and the first write that finds no room is a short write.
    const patterns::screen shape{4, 4, 32, 16, 38};
    std::string console;
    auto screen = draw("4x4x32,smem=38", "fill", console);
    // A gradient cut off by the end of memory still counts as success, unlike the bars below,
    // whose short write is reported.
    EXPECT_EQ(console, GRADIENT_DONE);
    EXPECT_TRUE(screen == patterns::gradient(shape, std::vector<uint8_t>(38, 0)));
    screen = draw("4x4x32,smem=38", "bars", console);
    EXPECT_EQ(console, "raster: short write to /dev/fb0\n");
    EXPECT_TRUE(screen == patterns::bars_device(shape));
}

TEST_F(RasterSystem, AShortWriteStopsTheBarsAtThatRow) {
    const patterns::screen shape{2, 8, 32, 8, 64};
    std::string console;
    auto screen = draw("2x8x32", "bars", console, {"raster:write=short:4@3"});
    EXPECT_EQ(console, "raster: short write to /dev/fb0\n");
    // Rows 0 and 1 whole, 4 bytes of row 2, nothing after.
    std::vector<uint8_t> expected = patterns::bars_device(shape);
    // Two rows of 8 bytes and 4 bytes of the third make 20; from there on the memory must still be
    // zero.
    std::fill(expected.begin() + 20, expected.end(), 0);
    EXPECT_TRUE(screen == expected);
}

TEST_F(RasterSystem, AFailedMappingDrawsNothing) {
    std::string console;
    auto screen = draw("4x4x32", "fill", console, {"raster:mmap=-1"});
    EXPECT_EQ(console, "raster: mmap failed\n");
    // 4 * 4 pixels of 4 bytes are 64 bytes, all still zero.
    EXPECT_EQ(screen, std::vector<uint8_t>(64, 0));
    draw("4x4x32,smem=0", "fill", console);  // nothing to map
    EXPECT_EQ(console, "raster: mmap failed\n");
}

struct argument_case {
    std::vector<std::string> args;
    // More tyxemu options, placed after the --fb geometry that each case gets.
    std::vector<std::string> extra;
    std::string console;
};

TEST_F(RasterSystem, OnlyTheFirstCharacterCountsAndTheDeviceComesFirst) {
    // The cases with --no-fb show the order of checks: even "x", which would otherwise print the
    // usage line, reports the device that cannot be opened.
    const argument_case cases[] = {
        {{"f"}, {}, GRADIENT_DONE},
        {{"foo"}, {}, GRADIENT_DONE},
        {{"b"}, {}, BARS_DONE},
        {{"banner", "fill"}, {}, BARS_DONE},
        {{"F"}, {}, "usage: raster [fill|bars]\n"},
        {{""}, {}, "usage: raster [fill|bars]\n"},
        {{"x"}, {}, "usage: raster [fill|bars]\n"},
        {{"bars"}, {"--no-fb"}, "raster: cannot open /dev/fb0\n"},
        {{"x"}, {"--no-fb"}, "raster: cannot open /dev/fb0\n"},
        {{}, {"--no-fb"}, "raster: cannot open /dev/fb0\n"},
    };
    for (const auto& c : cases) {
        std::string shown;
        // The brackets make an empty argument visible in the trace, as [].
        for (const auto& a : c.args) shown += " [" + a + "]";
        for (const auto& a : c.extra) shown += " " + a;
        SCOPED_TRACE("raster" + shown);
        std::vector<std::string> program{"/bin/raster"};
        program.insert(program.end(), c.args.begin(), c.args.end());
        std::vector<std::string> extra{"--fb", "8x8x32"};
        extra.insert(extra.end(), c.extra.begin(), c.extra.end());
        auto run = run_tool(root_, program, extra);
        ASSERT_TRUE(run.status);
        EXPECT_EQ(run.console, c.console);
    }
}

TEST_F(RasterSystem, ThePngShowsTheBandsInTheirColours) {
    const std::string png = work_file("bars.png");
    auto run = run_tool(root_, {"/bin/raster", "bars"}, {"--fb", "4x8x32", "--fb-png", png});
    ASSERT_TRUE(run.status);
    uint32_t width = 0, height = 0;
    auto pixels = read_png(png, width, height);
    // The file is removed before the size checks, so a failing ASSERT does not leave it behind.
    std::filesystem::remove(png);
    // When the PNG cannot be read, width keeps its 0 and the test stops here, before the loop
    // indexes an empty vector.
    ASSERT_EQ(width, 4u);
    ASSERT_EQ(height, 8u);
    // The band number's bits choose the colours: 1 is red, 2 is green, 4 is blue. Band 3 is
    // therefore red and green, {255, 255, 0}. With eight rows, row y shows band y.
    const uint8_t bands[8][3] = {{0, 0, 0},     {255, 0, 0},   {0, 255, 0},   {255, 255, 0},
                                 {0, 0, 255},   {255, 0, 255}, {0, 255, 255}, {255, 255, 255}};
    for (uint32_t y = 0; y < 8; y++) {
        for (uint32_t x = 0; x < 4; x++) {
            // Rows are 4 pixels of 3 bytes with no padding, so pixel (2,5) starts at (5 * 4 + 2) *
            // 3 = 66.
            const uint8_t* p = &pixels[(y * 4 + x) * 3];
            EXPECT_EQ(std::vector<uint8_t>(p, p + 3), std::vector<uint8_t>(bands[y], bands[y] + 3)) << x << "," << y;
        }
    }
}

}  // namespace
