#include "supervisor/channel_io.h"

#include "runtime.h"

int32_t last_ping_heard = 0;

// As large as the largest message shape: whatever one message is, one read
// takes all of it and leaves nothing to be mistaken for the next.
static union {
    channel_message message;
    char bytes[SPAWN_REQUEST_SIZE];
} receive_buffer;

int32_t read_channel_message(channel_message& message) {
    for (char& byte : receive_buffer.bytes) byte = 0;
    int32_t count = sys_read(SUPERVISOR_CHANNEL_FD, receive_buffer.bytes, SPAWN_REQUEST_SIZE);
    message = receive_buffer.message;
    return count;
}

void send_control(uint32_t kind) {
    channel_message message = {kind, PROTOCOL_VERSION, 0, 0};
    sys_write(SUPERVISOR_CHANNEL_FD, &message, CONTROL_MESSAGE_SIZE);
}

void answer_ping() {
    send_control(MSG_PONG);
    last_ping_heard = sys_uptime();
}

void give_up(const char* message) {
    print_text(message);
    exit_process();
}
