// The command table of tyxattr: tests in a fixed order, the first whose
// word and argument count both match runs, anything else is bad usage.
#include "tools/attr/tyxattr.h"

#include "runtime.h"

namespace {

constexpr int32_t ID_SIZE = static_cast<int32_t>(sizeof(uint64_t));

// Either the value read by get or the identifiers found by find.
alignas(uint64_t) char scratch_buffer[SCRATCH_BUFFER_SIZE];

// A kernel that reports more than it was asked for is taken at the
// capacity, so nothing past the scratch buffer is ever read or written.
int32_t clamp_count(int32_t count, int32_t capacity) {
    return count > capacity ? capacity : count;
}

void run_set(char** argv) {
    const char* value = argv[4];
    if (sys_attr_set(argv[2], argv[3], value, text_len(value), ATTR_NO_FLAGS) < 0) {
        print_text("tyxattr: set failed\n");
    }
}

void run_get(char** argv) {
    int32_t count = sys_attr_get(argv[2], argv[3], scratch_buffer, ATTR_VALUE_CAPACITY);
    if (count < 0) {
        print_text("tyxattr: no such attribute\n");
        return;
    }
    scratch_buffer[clamp_count(count, ATTR_VALUE_CAPACITY)] = '\0';
    // A NUL inside the value ends the output there.
    print_text(scratch_buffer);
    print_text("\n");
}

void run_remove(char** argv) {
    if (sys_attr_remove(argv[2], argv[3]) < 0) print_text("tyxattr: remove failed\n");
}

void run_index(char** argv) {
    const char* name = argv[2];
    if (sys_index_create(name) < 0) {
        print_text("tyxattr: could not create the index\n");
        return;
    }
    print_text("tyxattr: indexing ");
    print_text(name);
    print_text(" from now on\n");
}

uint64_t found_id(int32_t index) {
    uint64_t id;
    __builtin_memcpy(&id, scratch_buffer + index * ID_SIZE, sizeof id);
    return id;
}

void run_find(char** argv) {
    const char* name = argv[2];
    int32_t count = sys_index_find(name, argv[3], reinterpret_cast<uint64_t*>(scratch_buffer), FIND_CAPACITY);
    if (count < 0) {
        print_text("tyxattr: no index on ");
        print_text(name);
        print_text(" -- declare one with `tyxattr index` first\n");
        return;
    }
    count = clamp_count(count, FIND_CAPACITY);
    print_u64(static_cast<uint64_t>(count));
    print_text(count == 1 ? " object:\n" : " objects:\n");
    for (int32_t i = 0; i < count; i++) {
        print_text("  #");
        print_u64(found_id(i));
        print_text("\n");
    }
}

void print_usage() {
    print_text("usage: tyxattr set|get|rm <file> <name> [value]\n");
    print_text("       tyxattr index <name>\n");
    print_text("       tyxattr find <name> <value>\n");
}

struct command {
    const char* word;
    int32_t argument_count;  // the program name included
    void (*run)(char** argv);
};

constexpr command COMMANDS[] = {
    {"set", 5, run_set},
    {"get", 4, run_get},
    {"rm", 4, run_remove},
    {"index", 3, run_index},
    {"find", 4, run_find},
};

}  // namespace

void tyxattr_main(int argc, char** argv) {
    if (argc <= 1) {
        print_usage();
        exit_process();
    }
    for (const command& c : COMMANDS) {
        if (argc == c.argument_count && text_equal(argv[1], c.word)) {
            c.run(argv);
            exit_process();
        }
    }
    print_text("tyxattr: bad usage\n");
    exit_process();
}
