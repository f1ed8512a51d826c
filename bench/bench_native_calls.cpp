// bench_native_calls N [MODE]: N cheap native calls in a row, one kind:
//   uptime (the default), write (one byte to /dev/null), read (from
//   /dev/null: end of file at once), poll (one descriptor, time-out 0),
//   close (of a descriptor that is not open).
#include "runtime.h"

namespace {

constexpr int32_t NOT_OPEN = 99;

bool mode_is(const char* mode, const char* name) { return text_equal(mode, name) != 0; }

}  // namespace

int main(int argc, char** argv) {
    int32_t count = argc >= 2 ? read_decimal(argv[1]) : 0;
    const char* mode = argc >= 3 ? argv[2] : "uptime";
    if (mode_is(mode, "write")) {
        int32_t fd = sys_open("/dev/null", OPEN_WRITE);
        for (int32_t i = 0; i < count; i++) sys_write(fd, "x", 1);
    } else if (mode_is(mode, "read")) {
        int32_t fd = sys_open("/dev/null", OPEN_READ);
        char byte = 0;
        for (int32_t i = 0; i < count; i++) sys_read(fd, &byte, 1);
    } else if (mode_is(mode, "poll")) {
        pollfd ready{sys_open("/dev/null", OPEN_READ), POLLIN, 0};
        for (int32_t i = 0; i < count; i++) sys_poll(&ready, 1, 0);
    } else if (mode_is(mode, "close")) {
        for (int32_t i = 0; i < count; i++) sys_close(NOT_OPEN);
    } else {
        for (int32_t i = 0; i < count; i++) sys_uptime();
    }
    return 0;
}
