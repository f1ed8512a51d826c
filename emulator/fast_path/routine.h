// The translation routine as tyxemu hands it to a native process: its
// bytes (routine.S), the addresses of its entry points, and the settings
// page that tells it what this process may do without tyxemu.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "abi/call_arguments.h"
#include "fast_path/routine_layout.h"

namespace tyxemu::fast_path {

// A native call's number by its name ("read"), from the one list; -1 for
// a name that is no call.
constexpr int32_t native_number(std::string_view name) {
#define NATIVE_CALL(number, call) \
    if (name == #call) return number;
#define NATIVE_PLACEHOLDER(number)
#include "abi/native_calls.def"
#undef NATIVE_CALL
#undef NATIVE_PLACEHOLDER
    return -1;
}

static_assert(NATIVE_LOCAL == tyxos::SOCKET_LOCAL && NATIVE_STREAM == tyxos::SOCKET_STREAM &&
              NATIVE_NO_HANG == tyxos::WAIT_NO_HANG && NATIVE_POLL_UNITS_PER_TICK == tyxos::POLL_UNITS_PER_TICK,
              "the routine checks the interface's own values");

constexpr uint64_t routine_base = ROUTINE_BASE;
constexpr uint64_t page_size = ROUTINE_PAGE;
constexpr uint64_t mapped_size = ROUTINE_MAPPED_PAGES * ROUTINE_PAGE;
constexpr uint64_t counters_address = ROUTINE_COUNTERS;
constexpr uint64_t records_address = ROUTINE_RECORDS;
constexpr std::size_t table_size = TABLE_SIZE;
constexpr int special_fd_limit = SPECIAL_FD_LIMIT;

// The routine's code and where its entry points are, in the process.
struct routine_code {
    std::span<const uint8_t> bytes;
    uint64_t entry = 0;           // a patched stub jumps here
    uint64_t linux_return = 0;    // past the syscall of every Linux call it makes
    uint64_t forward_return = 0;  // past the syscall that hands a call to tyxemu
    uint64_t tyxemu_call = 0;     // where tyxemu makes a Linux call of a native call outside the routine
    uint64_t tyxemu_call_then_trap = 0;  // the same, stopping at tyxemu_trap's int3 with the result
    uint64_t tyxemu_trap = 0;
    uint64_t record_trap = 0;     // the int3 that has tyxemu take the call records now
    uint64_t begin = 0;           // a new image's first instruction: the routine's start, then the image's entry
    uint64_t state_trap = 0;      // the int3 at which process 1's state socket is handed to tyxemu
    // The range of addresses from which syscall user dispatch lets calls
    // reach Linux: past the syscalls of linux_call and of the two above,
    // which are adjacent (the kernel compares the address just past the
    // instruction).
    uint64_t allowed_from = 0;
    uint64_t allowed_length = 0;
};
// The embedded routine; its header is checked once (a wrong build fails loudly).
const routine_code& routine();

// The kind (KIND_*) the routine gives a native number, or nothing for a
// call that always goes to tyxemu. By name from native_calls.def.
std::optional<uint8_t> fast_kind(int64_t number);

// The settings page, field by field (routine_layout.h gives the offsets).
struct settings {
    uint64_t entry = 0;
    uint64_t start_ns = 0;
    uint64_t tick_ns = 0;
    uint64_t framebuffer_device = 0;
    uint64_t framebuffer_inode = 0;
    uint32_t flags = 0;
    uint32_t child_ended = 0;
    uint64_t state_device = 0;
    uint8_t reserved[SETTINGS_TABLE - 56] = {};
    uint8_t table[TABLE_SIZE] = {};
    uint8_t reserved2[SETTINGS_SPECIAL_FDS - SETTINGS_TABLE - TABLE_SIZE] = {};
    uint8_t special_fds[SPECIAL_FD_LIMIT / 8] = {};

    // Marks a descriptor as tyxemu's own; one above the limit makes every
    // descriptor call go to tyxemu.
    void mark_special(int fd);
};
static_assert(offsetof(settings, entry) == SETTINGS_ENTRY);
static_assert(offsetof(settings, start_ns) == SETTINGS_START_NS);
static_assert(offsetof(settings, tick_ns) == SETTINGS_TICK_NS);
static_assert(offsetof(settings, framebuffer_device) == SETTINGS_FB_DEVICE);
static_assert(offsetof(settings, framebuffer_inode) == SETTINGS_FB_INODE);
static_assert(offsetof(settings, flags) == SETTINGS_FLAGS);
static_assert(offsetof(settings, child_ended) == SETTINGS_CHILD_ENDED);
static_assert(offsetof(settings, state_device) == SETTINGS_STATE_DEVICE);
static_assert(offsetof(settings, table) == SETTINGS_TABLE);
static_assert(offsetof(settings, special_fds) == SETTINGS_SPECIAL_FDS);
static_assert(sizeof(settings) == SETTINGS_USED && sizeof(settings) <= ROUTINE_PAGE);

// The two pages tyxemu writes at routine_base: the code, then the settings.
std::vector<uint8_t> mapped_pages(const settings& s);
// Offsets in the settings page of fields tyxemu rewrites in a live process.
constexpr uint64_t child_ended_address = ROUTINE_SETTINGS + SETTINGS_CHILD_ENDED;
constexpr uint64_t flags_address = ROUTINE_SETTINGS + SETTINGS_FLAGS;
constexpr uint64_t special_fds_address = ROUTINE_SETTINGS + SETTINGS_SPECIAL_FDS;
constexpr uint64_t fast_calls_address = ROUTINE_COUNTERS + COUNTER_FAST_CALLS;
constexpr uint64_t records_made_address = ROUTINE_COUNTERS + COUNTER_RECORDS_MADE;

// One record of a fast call, as the routine writes it (routine_layout.h).
struct call_record {
    uint32_t number = 0;
    uint32_t data_size = 0;
    uint64_t args[6] = {};
    int64_t result = 0;
    int64_t entry_time[2] = {};  // seconds, nanoseconds
    int64_t exit_time[2] = {};
    uint32_t flags = 0;
    uint32_t reserved = 0;
    uint8_t data[RECORD_DATA_MAX] = {};
};
static_assert(offsetof(call_record, data_size) == RECORD_DATA_SIZE);
static_assert(offsetof(call_record, args) == RECORD_ARGS);
static_assert(offsetof(call_record, result) == RECORD_RESULT);
static_assert(offsetof(call_record, entry_time) == RECORD_ENTRY_TIME);
static_assert(offsetof(call_record, exit_time) == RECORD_EXIT_TIME);
static_assert(offsetof(call_record, flags) == RECORD_FLAGS);
static_assert(offsetof(call_record, data) == RECORD_DATA);
static_assert(sizeof(call_record) <= RECORD_SIZE && RECORD_SIZE == 1 << RECORD_SHIFT);
static_assert(RECORD_SHOWN + 1 <= RECORD_DATA_MAX, "a path's one byte past what is shown tells a cut");
static_assert((RECORD_COUNT & (RECORD_COUNT - 1)) == 0, "the ring is indexed by a mask");

// The counter page's head: what the routine made and tyxemu took.
struct record_counts {
    uint64_t fast_calls = 0;
    uint64_t made = 0;
    uint64_t taken = 0;
    uint64_t lost = 0;
    int64_t giving_since[2] = {};  // seconds, nanoseconds
};
static_assert(offsetof(record_counts, made) == COUNTER_RECORDS_MADE);
static_assert(offsetof(record_counts, taken) == COUNTER_RECORDS_TAKEN);
static_assert(offsetof(record_counts, lost) == COUNTER_RECORDS_LOST);
static_assert(offsetof(record_counts, giving_since) == COUNTER_GIVING_SINCE);

}  // namespace tyxemu::fast_path
