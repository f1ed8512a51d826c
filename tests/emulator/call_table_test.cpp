// The call table against the one list of call numbers, and against the
// stubs the runtime really built from it.
#include <elf.h>
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "call_table.h"
#include "image.h"
#include "temp_folder.h"

namespace {

using namespace tyxemu;

struct listed {
    int32_t number;
    std::string name;
    bool named;
};

const std::vector<listed>& listed_calls() {
    static const std::vector<listed> calls = {
#define NATIVE_CALL(number, name) {number, "sys_" #name, true},
#define NATIVE_PLACEHOLDER(number) {number, "sys_native_" #number, false},
#include "abi/native_calls.def"
#undef NATIVE_CALL
#undef NATIVE_PLACEHOLDER
    };
    return calls;
}

TEST(CallTable, HasOneRowPerListedNumberAndNoOther) {
    std::map<int32_t, const listed*> by_number;
    for (const auto& call : listed_calls()) by_number[call.number] = &call;
    EXPECT_EQ(call_rows().size(), listed_calls().size());
    for (int32_t number = -1; number < 1024; number++) {
        const call_row* row = find_call(number);
        auto entry = by_number.find(number);
        if (entry == by_number.end()) {
            EXPECT_EQ(row, nullptr) << number;
            continue;
        }
        ASSERT_NE(row, nullptr) << number;
        EXPECT_EQ(row->name, entry->second->name);
        if (entry->second->named) {
            EXPECT_NE(row->handler, nullptr) << row->name;
            EXPECT_NE(row->how, carried_out::no_call) << row->name;
            if (row->how == carried_out::rewritten) {
                EXPECT_FALSE(row->linux_call.empty()) << row->name;
            }
        } else {
            EXPECT_EQ(row->handler, nullptr) << row->name << ": a placeholder always fails";
        }
    }
}

TEST(CallTable, DecodesIntegersAsSigned32BitAndPointersWhole) {
    EXPECT_EQ(decode_argument(arg_kind::integer, 0xffffffff00000001ull), 1);
    EXPECT_EQ(decode_argument(arg_kind::pid, 0x00000000ffffffffull), -1);
    EXPECT_EQ(decode_argument(arg_kind::count, 0x1234567880000000ull), INT32_MIN);
    EXPECT_EQ(decode_argument(arg_kind::pointer, 0xffffffff00000001ull), static_cast<int64_t>(0xffffffff00000001ull));
}

std::vector<unsigned char> read_whole(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Each stub starts with `movl $N, %eax` (b8 and a 32-bit N): read N at
// every sys_* symbol of a real native program.
std::map<std::string, int32_t> stub_numbers(const std::vector<unsigned char>& image) {
    std::map<std::string, int32_t> out;
    Elf64_Ehdr header;
    std::memcpy(&header, image.data(), sizeof header);
    std::vector<Elf64_Shdr> sections(header.e_shnum);
    std::memcpy(sections.data(), image.data() + header.e_shoff, header.e_shnum * sizeof(Elf64_Shdr));
    for (const auto& section : sections) {
        if (section.sh_type != SHT_SYMTAB) continue;
        const Elf64_Shdr& names = sections[section.sh_link];
        for (std::size_t at = 0; at + sizeof(Elf64_Sym) <= section.sh_size; at += sizeof(Elf64_Sym)) {
            Elf64_Sym symbol;
            std::memcpy(&symbol, image.data() + section.sh_offset + at, sizeof symbol);
            std::string name(reinterpret_cast<const char*>(image.data() + names.sh_offset + symbol.st_name));
            if (name.rfind("sys_", 0) != 0 || symbol.st_shndx >= sections.size()) continue;
            const Elf64_Shdr& text = sections[symbol.st_shndx];
            std::size_t offset = text.sh_offset + (symbol.st_value - text.sh_addr);
            if (image[offset] != 0xb8) continue;
            int32_t number;
            std::memcpy(&number, image.data() + offset + 1, sizeof number);
            out[name] = number;
        }
    }
    return out;
}

TEST(CallTable, AgreesWithTheNumbersTheRuntimeStubsLoad) {
    auto image = read_whole(NATIVE_PROGRAM_PATH);
    ASSERT_GT(image.size(), sizeof(Elf64_Ehdr));
    auto stubs = stub_numbers(image);
    EXPECT_EQ(stubs.size(), call_rows().size()) << "one stub per row";
    for (const auto& row : call_rows()) {
        auto stub = stubs.find(std::string(row.name));
        ASSERT_NE(stub, stubs.end()) << row.name;
        EXPECT_EQ(stub->second, row.number) << row.name;
    }
}

TEST(Images, AreNativeByTheTyxosNoteAlone) {
    auto native = inspect_image(NATIVE_PROGRAM_PATH);
    ASSERT_TRUE(native);
    EXPECT_TRUE(native->native);
    EXPECT_NE(native->entry, 0u);

    auto host = inspect_image(HOST_PROGRAM_PATH);
    ASSERT_TRUE(host);
    EXPECT_FALSE(host->native);

    // The same bytes with another note owner are a Linux program.
    auto image = read_whole(NATIVE_PROGRAM_PATH);
    const char owner[] = "TyxOS";
    auto at = std::search(image.begin(), image.end(), owner, owner + sizeof owner);
    ASSERT_NE(at, image.end());
    at[4] = 'X';
    test_support::temp_folder folder("tyxemu-image");
    std::string patched = folder / "patched_native";
    std::ofstream(patched, std::ios::binary).write(reinterpret_cast<const char*>(image.data()),
                                                  static_cast<std::streamsize>(image.size()));
    auto renamed = inspect_image(patched);
    ASSERT_TRUE(renamed);
    EXPECT_FALSE(renamed->native);

    std::ofstream(patched, std::ios::binary) << "#!/bin/sh\n";
    EXPECT_FALSE(inspect_image(patched)) << "not an ELF image";
    EXPECT_FALSE(inspect_image(folder / "no_such_file"));
}

}  // namespace
