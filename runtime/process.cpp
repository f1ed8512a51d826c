#include "runtime.h"

void exit_process() {
    sys_exit();
    for (;;) {
        // sys_exit never comes back; should it, stay here for good.
    }
}

int32_t exec_program(const char* path, char* const* argv) {
    return sys_exec(path, argv, nullptr);
}
