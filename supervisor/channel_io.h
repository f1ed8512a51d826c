// The supervisor's end of the channel: reading one message of any shape,
// and the answers it writes of its own accord. Every reader after the
// handshake goes through here, so a ping gets its pong wherever it is read.
#pragma once

#include <stdint.h>

#include "native.h"

// The sys_uptime reading at the last ping read (or when the event loop began).
extern int32_t last_ping_heard;

// One sys_read of up to the largest message shape into a cleared buffer, so
// that a message shorter than a channel_message is read against zeros;
// message gets its first four words. The read's result: 0 or less when the
// channel is closed.
int32_t read_channel_message(channel_message& message);

// A channel_message {kind, PROTOCOL_VERSION, 0, 0}; the result is not examined.
void send_control(uint32_t kind);

// The pong for a ping just read, and the note of when it came.
void answer_ping();

// Writes the message and ends the supervisor.
[[noreturn]] void give_up(const char* message);
