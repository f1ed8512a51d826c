// bench_native_calls N [write]: N cheap native calls in a row. sys_uptime
// is answered inside tyxemu; "write" makes one-byte writes to /dev/null,
// a call that the tracee makes as a Linux call.
#include "runtime.h"

int main(int argc, char** argv) {
    int32_t count = argc >= 2 ? read_decimal(argv[1]) : 0;
    if (argc >= 3 && argv[2][0] == 'w') {
        int32_t fd = sys_open("/dev/null", OPEN_WRITE);
        for (int32_t i = 0; i < count; i++) sys_write(fd, "x", 1);
        return 0;
    }
    for (int32_t i = 0; i < count; i++) sys_uptime();
    return 0;
}
