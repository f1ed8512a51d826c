/*
 * Turns the embedded routine into addresses in the native process and builds the pages written
 * there. The first call of routine() parses the blob's header, aborting tyxemu if it is malformed;
 * later calls, mapped_pages() included, share that result. Which native numbers are fast comes
 * from a table generated from fast_calls.def.
 */
#include "fast_path/routine.h"

#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "core/say.h"

extern "C" const uint8_t tyxemu_routine_bytes[];
extern "C" const uint8_t tyxemu_routine_bytes_end[];

namespace tyxemu::fast_path {

namespace {

uint32_t header_word(const uint8_t* bytes, std::size_t offset) {
    uint32_t value = 0;
    // Copied because a byte array promises no alignment for a 32-bit load.
    std::memcpy(&value, bytes + offset, sizeof value);
    return value;
}

struct fast_call {
    int32_t number;
    uint8_t kind;
};

// The plain translations: what these calls do needs nothing of tyxemu's
// own state, apart from the descriptors it keeps (checked by the routine).
constexpr fast_call FAST_CALLS[] = {
#define FAST_CALL(kind, native_call, linux_call) {native_number(#native_call), KIND_##kind},
#define FAST_CALL_CHECKED FAST_CALL
#define ROUTINE_HELPER_CALL(linux_call)
#define ROUTINE_HELPER_CALL_CHECKED(linux_call)
#include "fast_path/fast_calls.def"
#undef FAST_CALL
#undef FAST_CALL_CHECKED
#undef ROUTINE_HELPER_CALL
#undef ROUTINE_HELPER_CALL_CHECKED
};
// native_number() gives -1 for an unknown name, so a misspelt entry stops the build here.
static_assert([] {
    for (const auto& call : FAST_CALLS)
        if (call.number < 0 || call.number >= static_cast<int32_t>(TABLE_SIZE)) return false;
    return true;
}(), "every fast call is a native call the settings table has room for");

routine_code parse() {
    std::size_t size = static_cast<std::size_t>(tyxemu_routine_bytes_end - tyxemu_routine_bytes);
    const uint8_t* bytes = tyxemu_routine_bytes;
    auto fail = [](const char* what) {
        say(std::string("the fast path's routine is broken: ") + what);
        std::abort();
    };
    // The size is tested first, so that each header word read below lies inside the blob.
    if (size < HEADER_SIZE + sizeof(uint32_t) || header_word(bytes, HEADER_MAGIC) != ROUTINE_MAGIC)
        fail("no header");
    if (header_word(bytes, HEADER_SIZE) != size || size > ROUTINE_PAGE) fail("wrong size");
    routine_code code;
    code.bytes = {bytes, size};
    auto at = [&](std::size_t field) {
        uint32_t offset = header_word(bytes, field);
        // Header fields are offsets from the blob's start: 0x40 would become 0x7ff00040 in the
        // process.
        if (offset >= size) fail("an entry point outside the code");
        return routine_base + offset;
    };
    code.entry = at(HEADER_ENTRY);
    code.linux_return = at(HEADER_LINUX_RETURN);
    code.forward_return = at(HEADER_FORWARD_RETURN);
    code.tyxemu_call = at(HEADER_TYXEMU_CALL);
    code.tyxemu_trap = at(HEADER_TYXEMU_TRAP);
    code.record_trap = at(HEADER_RECORD_TRAP);
    code.begin = at(HEADER_BEGIN);
    code.state_trap = at(HEADER_STATE_TRAP);
    constexpr uint64_t SYSCALL_SIZE = 2;
    constexpr uint64_t RET_SIZE = 1;
    constexpr uint64_t SHORT_JUMP_SIZE = 2;
    code.tyxemu_call_then_trap = code.tyxemu_trap - SYSCALL_SIZE;
    // Only linux_call's ret and tyxemu_call's short jump may lie between the
    // three syscalls: any syscall instruction ending in the range would pass.
    if (code.tyxemu_call != code.linux_return + RET_SIZE ||
        code.tyxemu_call_then_trap != code.tyxemu_call + SYSCALL_SIZE + SHORT_JUMP_SIZE)
        fail("tyxemu's syscalls are not just past linux_return");
    code.allowed_from = code.linux_return;
    // The extra 1 keeps the trap's address, where the last syscall returns, inside the range: 8
    // bytes from R.
    code.allowed_length = code.tyxemu_trap + 1 - code.linux_return;
    return code;
}

}  // namespace

const routine_code& routine() {
    static const routine_code code = parse();
    return code;
}

std::optional<uint8_t> fast_kind(int64_t number) {
    for (const auto& call : FAST_CALLS)
        if (call.number == number) return call.kind;
    return std::nullopt;
}

void settings::mark_special(int fd) {
    if (fd < 0) return;
    // Descriptor 4095 has the last bit; from 4096 on, only the flag can cover it.
    if (fd >= SPECIAL_FD_LIMIT) {
        flags |= FLAG_ALL_FDS_SPECIAL;
        return;
    }
    // Descriptor 10 sets bit 2 of byte 1.
    special_fds[fd / 8] = static_cast<uint8_t>(special_fds[fd / 8] | (1u << (fd % 8)));
}

std::vector<uint8_t> mapped_pages(const settings& s) {
    std::vector<uint8_t> pages(mapped_size, 0);
    const auto& code = routine().bytes;
    // parse() has limited the code to one page, so it cannot run into the settings.
    std::memcpy(pages.data(), code.data(), code.size());
    std::memcpy(pages.data() + page_size, &s, sizeof s);
    return pages;
}

}  // namespace tyxemu::fast_path
