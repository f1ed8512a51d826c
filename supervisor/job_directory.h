// Loading the job directory: every file of /etc/tyxinit whose name ends in
// ".job", in the order the directory lists them, read once at start-up.
#pragma once

#include <stdint.h>

#include "native.h"

constexpr char JOB_DIRECTORY[] = "/etc/tyxinit";
constexpr char JOB_DIRECTORY_PREFIX[] = "/etc/tyxinit/";
constexpr int32_t JOB_DIRECTORY_PREFIX_LENGTH = sizeof(JOB_DIRECTORY_PREFIX) - 1;
static_assert(JOB_DIRECTORY_PREFIX_LENGTH == 13);
constexpr char JOB_FILE_SUFFIX[] = ".job";

// One batch of sys_getdents records (linux_dirent64, abi/directory_entry.h).
constexpr int32_t DIRECTORY_BUFFER_SIZE = 4096;
// A job file's path holds at most 127 characters, so a name at most 114.
constexpr int32_t JOB_PATH_SIZE = 128;
constexpr int32_t MAX_JOB_NAME_LENGTH = JOB_PATH_SIZE - 1 - JOB_DIRECTORY_PREFIX_LENGTH;

void load_job_directory();
