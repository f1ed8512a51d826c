/*
 * Scans an ELF image for syscall stubs by their exact byte pattern and builds the writes that turn
 * chosen ones into jumps. find_stubs yields addresses and numbers, stub_patches groups neighbours
 * and asks redirect about each, and stub_bytes encodes either form from the number alone. Nothing
 * is written to a process here: the patches go back to the caller.
 */
#include "fast_path/stub_patch.h"

#include <elf.h>

#include <cstring>

namespace tyxemu::fast_path {

namespace {

constexpr uint8_t MOV_EAX = 0xb8;
constexpr uint8_t STUB_TAIL[] = {0x49, 0x89, 0xca, 0x0f, 0x05, 0xc3};
constexpr uint8_t JMP_REL32 = 0xe9;
constexpr uint8_t INT3 = 0xcc;
constexpr std::size_t NUMBER_SIZE = 4;
// 1 opcode byte + 4 of number + 1 jump opcode + 4 of offset = 10.
constexpr std::size_t JUMP_END = 10;  // the jump's rel32 counts from here
// Native numbers are small: a larger immediate is not a stub.
constexpr uint32_t MAX_NATIVE_NUMBER = 1023;

// Reads STUB_SIZE bytes from p, so the caller must have that many left.
bool stub_at(const uint8_t* p, uint32_t& number) {
    if (p[0] != MOV_EAX || std::memcmp(p + 1 + NUMBER_SIZE, STUB_TAIL, sizeof STUB_TAIL) != 0) return false;
    std::memcpy(&number, p + 1, NUMBER_SIZE);
    return number <= MAX_NATIVE_NUMBER;
}

}  // namespace

std::vector<stub> find_stubs(std::span<const uint8_t> elf) {
    std::vector<stub> found;
    Elf64_Ehdr header;
    if (elf.size() < sizeof header) return found;
    std::memcpy(&header, elf.data(), sizeof header);
    if (std::memcmp(header.e_ident, ELFMAG, SELFMAG) != 0 || header.e_ident[EI_CLASS] != ELFCLASS64 ||
        header.e_phentsize != sizeof(Elf64_Phdr))
        return found;
    for (int i = 0; i < header.e_phnum; i++) {
        Elf64_Phdr segment;
        uint64_t at = header.e_phoff + static_cast<uint64_t>(i) * sizeof segment;
        if (at + sizeof segment > elf.size()) return {};
        std::memcpy(&segment, elf.data() + at, sizeof segment);
        if (segment.p_type != PT_LOAD || (segment.p_flags & PF_X) == 0) continue;
        // Comparing the size with what remains after the offset, rather than adding the two, keeps
        // huge header values from wrapping past the check.
        if (segment.p_offset > elf.size() || segment.p_filesz > elf.size() - segment.p_offset) return {};
        const uint8_t* bytes = elf.data() + segment.p_offset;
        for (uint64_t offset = 0; offset + STUB_SIZE <= segment.p_filesz;) {
            uint32_t number = 0;
            if (stub_at(bytes + offset, number)) {
                found.push_back({segment.p_vaddr + offset, static_cast<int32_t>(number)});
                offset += STUB_SIZE;
            } else {
                // Stubs are not assumed to be aligned, so after a miss the very next byte is
                // tried.
                offset++;
            }
        }
    }
    return found;
}

std::vector<uint8_t> stub_bytes(const stub& s, bool patched, uint64_t entry) {
    std::vector<uint8_t> out(STUB_SIZE);
    out[0] = MOV_EAX;
    uint32_t number = static_cast<uint32_t>(s.number);
    std::memcpy(out.data() + 1, &number, NUMBER_SIZE);
    if (!patched) {
        std::memcpy(out.data() + 1 + NUMBER_SIZE, STUB_TAIL, sizeof STUB_TAIL);
        return out;
    }
    // For a stub at 0x400000 and entry at 0x500000 this is 0x500000 - 0x40000a = 0xffff6. The
    // field has 32 signed bits, so entry must lie within 2 GiB of the stub.
    auto relative = static_cast<int32_t>(static_cast<int64_t>(entry) - static_cast<int64_t>(s.address + JUMP_END));
    out[1 + NUMBER_SIZE] = JMP_REL32;
    std::memcpy(out.data() + 1 + NUMBER_SIZE + 1, &relative, sizeof relative);
    out[STUB_SIZE - 1] = INT3;
    return out;
}

std::vector<patch> stub_patches(const std::vector<stub>& stubs, const std::function<bool(int32_t)>& redirect,
                                uint64_t entry) {
    std::vector<patch> patches;
    std::size_t i = 0;
    // Stubs at 0x1000, 0x100b and 0x1020 make two runs: the first two are 11 bytes apart and share
    // a 22-byte patch, the third stands alone.
    while (i < stubs.size()) {
        // A run: stubs that follow each other without a gap.
        std::size_t end = i + 1;
        while (end < stubs.size() && stubs[end].address == stubs[end - 1].address + STUB_SIZE) end++;
        bool any = false;
        patch run{stubs[i].address, {}};
        for (std::size_t k = i; k < end; k++) {
            bool patched = redirect(stubs[k].number);
            any = any || patched;
            auto bytes = stub_bytes(stubs[k], patched, entry);
            run.bytes.insert(run.bytes.end(), bytes.begin(), bytes.end());
        }
        if (any) patches.push_back(std::move(run));
        i = end;
    }
    return patches;
}

}  // namespace tyxemu::fast_path
