// The brand of a TyxOS native executable: one ELF note, owned by "TyxOS",
// of type 1, whose 4-byte descriptor is the ABI version. The runtime puts
// it into every native program (runtime/entry.cpp) and tyxemu recognises
// native programs by it and nothing else.
#pragma once

#include <stdint.h>

namespace tyxos {

constexpr char NOTE_OWNER[] = "TyxOS";
constexpr uint32_t NOTE_TYPE_ABI_VERSION = 1;
constexpr uint32_t NATIVE_ABI_VERSION = 1;
// Name and descriptor each start on a 4-byte boundary.
constexpr uint32_t NOTE_ALIGNMENT = 4;
constexpr uint32_t NOTE_NAME_SPACE = (sizeof(NOTE_OWNER) + NOTE_ALIGNMENT - 1) / NOTE_ALIGNMENT * NOTE_ALIGNMENT;

// The note as it lies in the file: ELF's note header, the owner with its
// NUL and padding, the descriptor.
struct abi_note {
    uint32_t name_size;
    uint32_t descriptor_size;
    uint32_t type;
    char name[NOTE_NAME_SPACE];
    uint32_t abi_version;
};
static_assert(sizeof(abi_note) == 24);
static_assert(__builtin_offsetof(abi_note, name_size) == 0);
static_assert(__builtin_offsetof(abi_note, descriptor_size) == 4);
static_assert(__builtin_offsetof(abi_note, type) == 8);
static_assert(__builtin_offsetof(abi_note, name) == 12);
static_assert(__builtin_offsetof(abi_note, abi_version) == 20);

constexpr abi_note make_abi_note() {
    abi_note note{sizeof(NOTE_OWNER), sizeof(uint32_t), NOTE_TYPE_ABI_VERSION, {}, NATIVE_ABI_VERSION};
    for (uint32_t i = 0; i < sizeof(NOTE_OWNER); i++) note.name[i] = NOTE_OWNER[i];
    return note;
}

}  // namespace tyxos
