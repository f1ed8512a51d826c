/*
 * Turns a received spawn request into null-terminated argument and environment vectors that point
 * into the request itself, not at copies, so the request must outlive them.
 */
#include "abi/channel.h"

namespace tyxos {

static char empty_string[1] = {'\0'};

static uint32_t clamp_count(uint32_t count, uint32_t limit) { return count > limit ? limit : count; }

static void fill_vector(char** vector, const uint16_t* offsets, uint32_t count, char* strings) {
    for (uint32_t i = 0; i < count; i++) {
        vector[i] = offsets[i] <= LAST_STRING_OFFSET ? strings + offsets[i] : empty_string;
    }
    // A count clamped to 16 puts this null at index 16, the last of the vector's 17 slots.
    vector[count] = nullptr;
}

void read_spawn_request(spawn_request& request, spawn_vectors& vectors) {
    vectors.arg_count = clamp_count(request.arg_count, MAX_SPAWN_ARGS);
    vectors.env_count = clamp_count(request.env_count, MAX_SPAWN_ENV);
    request.label[LABEL_SIZE - 1] = '\0';
    request.program[PATH_SIZE - 1] = '\0';
    // Offset 1023 still passes the check in fill_vector and lands on this NUL.
    request.strings[SPAWN_STRINGS_SIZE - 1] = '\0';
    fill_vector(vectors.argv, request.arg_offsets, vectors.arg_count, request.strings);
    fill_vector(vectors.envp, request.env_offsets, vectors.env_count, request.strings);
    if (vectors.arg_count == 0) {
        vectors.argv[0] = request.program;
        vectors.argv[1] = nullptr;
    }
}

}  // namespace tyxos
