// The channel between process 1 and the job supervisor: a connected local
// stream socket pair that keeps one write to one read. Both message shapes
// travel as their raw little-endian in-memory bytes, with no length prefix.
// Kinds below 128 go from the supervisor to process 1, the others back.
#pragma once

#include <stdint.h>

namespace tyxos {

constexpr int32_t PROTOCOL_VERSION = 1;

constexpr uint32_t MSG_HELLO = 1;
constexpr uint32_t MSG_SPAWN = 2;
constexpr uint32_t MSG_PONG = 3;
constexpr uint32_t MSG_WELCOME = 128;
constexpr uint32_t MSG_SPAWNED = 129;
constexpr uint32_t MSG_EXITED = 130;
constexpr uint32_t MSG_PING = 131;

// The supervisor finds its end of the channel here from its first instruction.
constexpr int32_t SUPERVISOR_CHANNEL_FD = 3;

constexpr int32_t CONTROL_MESSAGE_SIZE = 16;
constexpr int32_t SPAWN_REQUEST_SIZE = 1684;

constexpr int32_t MAX_SPAWN_ARGS = 16;
constexpr int32_t MAX_SPAWN_ENV = 16;
constexpr int32_t SPAWN_STRINGS_SIZE = 1024;
constexpr int32_t LABEL_SIZE = 64;
constexpr int32_t PATH_SIZE = 128;
// An offset above this names no string of the area: it reads as empty.
constexpr uint16_t LAST_STRING_OFFSET = SPAWN_STRINGS_SIZE - 1;

struct channel_message {
    uint32_t kind;
    int32_t a;
    int32_t b;
    int32_t c;
};
static_assert(sizeof(channel_message) == CONTROL_MESSAGE_SIZE);
static_assert(__builtin_offsetof(channel_message, kind) == 0);
static_assert(__builtin_offsetof(channel_message, a) == 4);
static_assert(__builtin_offsetof(channel_message, b) == 8);
static_assert(__builtin_offsetof(channel_message, c) == 12);

struct spawn_request {
    uint32_t kind;
    int32_t request_number;
    char label[LABEL_SIZE];
    char program[PATH_SIZE];
    char stdin_path[PATH_SIZE];
    char stdout_path[PATH_SIZE];
    char stderr_path[PATH_SIZE];
    uint32_t controlling_terminal;
    uint32_t arg_count;
    uint32_t env_count;
    uint16_t arg_offsets[MAX_SPAWN_ARGS];
    uint16_t env_offsets[MAX_SPAWN_ENV];
    char strings[SPAWN_STRINGS_SIZE];
};
static_assert(sizeof(spawn_request) == SPAWN_REQUEST_SIZE);
static_assert(__builtin_offsetof(spawn_request, kind) == 0);
static_assert(__builtin_offsetof(spawn_request, request_number) == 4);
static_assert(__builtin_offsetof(spawn_request, label) == 8);
static_assert(__builtin_offsetof(spawn_request, program) == 72);
static_assert(__builtin_offsetof(spawn_request, stdin_path) == 200);
static_assert(__builtin_offsetof(spawn_request, stdout_path) == 328);
static_assert(__builtin_offsetof(spawn_request, stderr_path) == 456);
static_assert(__builtin_offsetof(spawn_request, controlling_terminal) == 584);
static_assert(__builtin_offsetof(spawn_request, arg_count) == 588);
static_assert(__builtin_offsetof(spawn_request, env_count) == 592);
static_assert(__builtin_offsetof(spawn_request, arg_offsets) == 596);
static_assert(__builtin_offsetof(spawn_request, env_offsets) == 628);
static_assert(__builtin_offsetof(spawn_request, strings) == 660);

// The argument and environment vectors of a received request, with room
// for the null pointer after the last element of each.
struct spawn_vectors {
    char* argv[MAX_SPAWN_ARGS + 1];
    char* envp[MAX_SPAWN_ENV + 1];
    uint32_t arg_count;
    uint32_t env_count;
};

// Reads a received request the one way both ends agree on: forces NULs into
// the last bytes of label, program and strings; clamps both counts to 16;
// takes an offset above 1023 as an empty string; and with arg_count 0 makes
// the program path the only argument. envp is left empty when env_count is
// 0; the caller then passes a null environment vector.
void read_spawn_request(spawn_request& request, spawn_vectors& vectors);

}  // namespace tyxos
