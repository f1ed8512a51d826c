// Native stubs and how the fast path redirects them. Every native program
// carries one stub per native number (runtime/stubs.cpp), eleven bytes:
//
//   b8 NN NN NN NN   movl $number, %eax
//   49 89 ca         movq %rcx, %r10
//   0f 05            syscall
//   c3               ret
//
// A stub of a fast call is rewritten, in the process's copy of the image
// only, to jump to the routine instead of trapping:
//
//   b8 NN NN NN NN   movl $number, %eax
//   e9 RR RR RR RR   jmp routine entry
//   cc               (never reached)
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <vector>

namespace tyxemu::fast_path {

constexpr std::size_t STUB_SIZE = 11;
// Past its number: the stub's own call of whatever number rax holds.
constexpr std::size_t STUB_CALL_OFFSET = 5;

struct stub {
    uint64_t address = 0;  // in the process
    int32_t number = 0;
};

// The stubs in the executable segments of an ELF64 image, in address
// order; none when the bytes are not such an image.
std::vector<stub> find_stubs(std::span<const uint8_t> elf);

// The bytes a stub has (patched: a jump to entry) at its address.
std::vector<uint8_t> stub_bytes(const stub& s, bool patched, uint64_t entry);

struct patch {
    uint64_t address = 0;
    std::vector<uint8_t> bytes;
};
// One write per run of adjacent stubs that holds a stub to redirect: the
// stubs for which redirect(number) holds jump to entry, the others keep
// their bytes. Nothing when no stub is redirected.
std::vector<patch> stub_patches(const std::vector<stub>& stubs, const std::function<bool(int32_t)>& redirect,
                                uint64_t entry);

}  // namespace tyxemu::fast_path
