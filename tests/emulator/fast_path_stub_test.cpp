// Finding and patching the native stubs, on a real native program.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <set>
#include <iterator>
#include <vector>

#include "fast_path/routine.h"
#include "fast_path/stub_patch.h"

namespace {

namespace fp = tyxemu::fast_path;
// The tests read the program at NATIVE_PROGRAM_PATH with file_bytes and give the bytes to
// find_stubs, whose list of numbers and addresses is checked directly or passed on to
// stub_patches. Patches are examined as plain bytes in memory: an unselected stub against
// stub_bytes, the selected one by decoding its two instructions.
constexpr auto native = &fp::native_number;  // numbers by name, from the one list

std::vector<uint8_t> file_bytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}


constexpr std::size_t NATIVE_STUB_COUNT = 102;

TEST(FastPathStubs, EveryStubOfANativeProgramIsFoundOnce) {
    auto stubs = fp::find_stubs(file_bytes(NATIVE_PROGRAM_PATH));
    ASSERT_EQ(stubs.size(), NATIVE_STUB_COUNT);
    std::set<int32_t> numbers;
    // The set drops duplicates, so a size equal to the list's proves that no number turned up
    // twice.
    for (const auto& s : stubs) numbers.insert(s.number);
    EXPECT_EQ(numbers.size(), NATIVE_STUB_COUNT);
    EXPECT_TRUE(numbers.count(static_cast<int32_t>(native("write"))));
    EXPECT_GE(stubs.front().address, 0x400000u);
}

TEST(FastPathStubs, NotAnImageHasNoStubs) {
    EXPECT_TRUE(fp::find_stubs(std::vector<uint8_t>{1, 2, 3}).empty());
    std::vector<uint8_t> truncated = file_bytes(NATIVE_PROGRAM_PATH);
    truncated.resize(200);
    EXPECT_TRUE(fp::find_stubs(truncated).empty());
}

// A patched stub loads its number and jumps to the routine's entry; the
// rest of its run keeps its bytes, and the patch covers the run in one write.
TEST(FastPathStubs, APatchedStubJumpsToTheEntryAndItsNeighboursStay) {
    auto stubs = fp::find_stubs(file_bytes(NATIVE_PROGRAM_PATH));
    ASSERT_FALSE(stubs.empty());
    uint64_t entry = fp::routine().entry;
    int32_t write = static_cast<int32_t>(native("write"));
    auto patches = fp::stub_patches(stubs, [&](int32_t n) { return n == write; }, entry);
    ASSERT_EQ(patches.size(), 1u);
    const auto& p = patches[0];
    std::size_t covered = 0;
    for (const auto& s : stubs) {
        // The range is half open; a stub outside the patch goes uncounted, and the total checked
        // after the loop then falls short.
        if (s.address < p.address || s.address >= p.address + p.bytes.size()) continue;
        covered++;
        const uint8_t* at = p.bytes.data() + (s.address - p.address);
        auto original = fp::stub_bytes(s, false, entry);
        if (s.number != write) {
            EXPECT_TRUE(std::equal(original.begin(), original.end(), at)) << s.number;
            continue;
        }
        // 0xb8 is mov eax with a 4-byte number at 1..4; 0xe9 is jmp with a 4-byte distance at
        // 6..9.
        EXPECT_EQ(at[0], 0xb8);
        EXPECT_EQ(at[5], 0xe9);
        int32_t relative = 0;
        std::memcpy(&relative, at + 6, sizeof relative);
        // The jump's distance counts from the instruction's end, 10 bytes into the stub, and is
        // signed because the entry may lie below.
        EXPECT_EQ(s.address + 10 + static_cast<int64_t>(relative), entry);
        int32_t number = 0;
        std::memcpy(&number, at + 1, sizeof number);
        EXPECT_EQ(number, write);
    }
    EXPECT_EQ(covered, stubs.size()) << "the stubs are one run";
    EXPECT_TRUE(fp::stub_patches(stubs, [](int32_t) { return false; }, entry).empty());
}

}  // namespace
