// The records of sys_getdents, laid out as Linux's linux_dirent64.
#pragma once

#include <stdint.h>

namespace tyxos {

// One record; the name runs on past the end of this struct, up to its NUL,
// and d_reclen bytes from its start the next record begins.
struct linux_dirent64 {
    uint64_t d_ino;
    int64_t d_off;
    uint16_t d_reclen;
    uint8_t d_type;
    char d_name[1];
};
static_assert(__builtin_offsetof(linux_dirent64, d_ino) == 0);
static_assert(__builtin_offsetof(linux_dirent64, d_off) == 8);
static_assert(__builtin_offsetof(linux_dirent64, d_reclen) == 16);
static_assert(__builtin_offsetof(linux_dirent64, d_type) == 18);
static_assert(__builtin_offsetof(linux_dirent64, d_name) == 19);
constexpr int32_t DIRENT_NAME_OFFSET = __builtin_offsetof(linux_dirent64, d_name);

// Entry types of d_type (0, unknown, is also possible).
constexpr uint8_t ENTRY_TYPE_FIFO = 1;
constexpr uint8_t ENTRY_TYPE_CHARACTER_DEVICE = 2;
constexpr uint8_t ENTRY_TYPE_DIRECTORY = 4;
constexpr uint8_t ENTRY_TYPE_BLOCK_DEVICE = 6;
constexpr uint8_t ENTRY_TYPE_REGULAR = 8;
constexpr uint8_t ENTRY_TYPE_LINK = 10;
constexpr uint8_t ENTRY_TYPE_SOCKET = 12;

}  // namespace tyxos
