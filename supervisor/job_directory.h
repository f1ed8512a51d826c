// Loading the job directory: every file of /etc/tyxinit whose name ends in
// ".job", in the order the directory lists them, read once at start-up.
#pragma once

#include <stdint.h>

constexpr char JOB_DIRECTORY[] = "/etc/tyxinit";
constexpr char JOB_DIRECTORY_PREFIX[] = "/etc/tyxinit/";
constexpr int32_t JOB_DIRECTORY_PREFIX_LENGTH = sizeof(JOB_DIRECTORY_PREFIX) - 1;
static_assert(JOB_DIRECTORY_PREFIX_LENGTH == 13);
constexpr char JOB_FILE_SUFFIX[] = ".job";

constexpr int32_t DIRECTORY_BUFFER_SIZE = 4096;
// A job file's path holds at most 127 characters, so a name at most 114.
constexpr int32_t JOB_PATH_SIZE = 128;
constexpr int32_t MAX_JOB_NAME_LENGTH = JOB_PATH_SIZE - 1 - JOB_DIRECTORY_PREFIX_LENGTH;

// One record of sys_getdents, laid out as Linux's linux_dirent64; the name
// runs on past the end of this struct, up to its NUL.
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

// The entry types of d_type that are never a job file. Opening a FIFO would
// block the supervisor for good; devices and sockets are no text to parse.
// Every other type (regular files, links, directories, unknown) is opened.
constexpr uint8_t ENTRY_TYPE_FIFO = 1;
constexpr uint8_t ENTRY_TYPE_CHARACTER_DEVICE = 2;
constexpr uint8_t ENTRY_TYPE_BLOCK_DEVICE = 6;
constexpr uint8_t ENTRY_TYPE_SOCKET = 12;

void load_job_directory();
