// The register harness: calls a target with every general register but
// rsp and r11 set to known values, the direction flag set and the 120
// bytes below the return address filled with a pattern, then reports what
// each became. Across a native call (a stub, or the fast path's routine)
// only rax, rcx and r11 may change, r10 takes the fourth argument from rcx
// and the flags and that stack stay; both the hosted routine test and the
// native fixture emu_fast measure it with this one piece of assembly
// (register_harness.S). Read by the assembly as plain #defines.
#pragma once

// The block's offsets.
#define HARNESS_BEFORE 0      /* u64[12], loaded before the call (HARNESS_SAVED) */
#define HARNESS_AFTER 96      /* u64[12], the same registers after it (r10 in rcx's place) */
#define HARNESS_RAX 192       /* u64: rax going in (a call's number), then its result */
#define HARNESS_FLAGS 200     /* u64: rflags after the call */
#define HARNESS_RED_ZONE 208  /* u64: how many of the 15 words below the return address changed */
#define HARNESS_TARGET 216    /* u64: the address called */
#define HARNESS_SIZE 224
#define HARNESS_RED_ZONE_PATTERN 0x5a5a5a5a5a5a5a5a

#ifndef __ASSEMBLER__
#include <stddef.h>
#include <stdint.h>

namespace register_harness {

// The registers of before and after, in order. rcx carries the fourth
// argument in; r10 starts as its complement, so a target that does not
// move it there shows.
constexpr int32_t SAVED = 12;
const char* const NAMES[SAVED] = {"rbx", "rdx", "rsi", "rdi", "r8", "r9", "r10", "r12", "r13", "r14", "r15", "rbp"};
constexpr int32_t FOURTH = 6;  // rcx in before, r10 in after
constexpr int32_t RBP = 11;
constexpr uint64_t DIRECTION_FLAG = 0x400;

struct block {
    uint64_t before[SAVED];
    uint64_t after[SAVED];
    uint64_t rax;
    uint64_t flags;
    uint64_t red_zone_changed;
    uint64_t target;
};
static_assert(offsetof(block, before) == HARNESS_BEFORE);
static_assert(offsetof(block, after) == HARNESS_AFTER);
static_assert(offsetof(block, rax) == HARNESS_RAX);
static_assert(offsetof(block, flags) == HARNESS_FLAGS);
static_assert(offsetof(block, red_zone_changed) == HARNESS_RED_ZONE);
static_assert(offsetof(block, target) == HARNESS_TARGET);
static_assert(sizeof(block) == HARNESS_SIZE);

}  // namespace register_harness

extern "C" void call_with_known_registers(register_harness::block* b);
#endif
