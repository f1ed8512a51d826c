#include "routine.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

extern "C" const uint8_t tyxemu_routine_bytes[];
extern "C" const uint8_t tyxemu_routine_bytes_end[];

namespace tyxemu::fast_path {

namespace {

uint32_t header_word(const uint8_t* bytes, std::size_t offset) {
    uint32_t value = 0;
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
    {native_number("read"), KIND_READ},         {native_number("write"), KIND_WRITE},
    {native_number("close"), KIND_CLOSE},       {native_number("dup"), KIND_DUP},
    {native_number("dup2"), KIND_DUP2},         {native_number("getdents"), KIND_GETDENTS},
    {native_number("mmap"), KIND_MMAP},         {native_number("poll"), KIND_POLL},
    {native_number("sleep"), KIND_SLEEP},       {native_number("uptime"), KIND_UPTIME},
    {native_number("open"), KIND_OPEN},         {native_number("wait"), KIND_WAIT},
    {native_number("ioctl"), KIND_IOCTL},       {native_number("socketpair"), KIND_SOCKETPAIR},
    {native_number("setsid"), KIND_SETSID},
};
static_assert(sizeof FAST_CALLS / sizeof FAST_CALLS[0] == KIND_COUNT - 1, "one fast call per kind");

routine_code parse() {
    std::size_t size = static_cast<std::size_t>(tyxemu_routine_bytes_end - tyxemu_routine_bytes);
    const uint8_t* bytes = tyxemu_routine_bytes;
    auto fail = [](const char* what) {
        std::fprintf(stderr, "tyxemu: the fast path's routine is broken: %s\n", what);
        std::abort();
    };
    if (size < HEADER_SIZE + sizeof(uint32_t) || header_word(bytes, HEADER_MAGIC) != ROUTINE_MAGIC)
        fail("no header");
    if (header_word(bytes, HEADER_SIZE) != size || size > ROUTINE_PAGE) fail("wrong size");
    routine_code code;
    code.bytes = {bytes, size};
    auto at = [&](std::size_t field) {
        uint32_t offset = header_word(bytes, field);
        if (offset >= size) fail("an entry point outside the code");
        return routine_base + offset;
    };
    code.entry = at(HEADER_ENTRY);
    code.linux_return = at(HEADER_LINUX_RETURN);
    code.forward_return = at(HEADER_FORWARD_RETURN);
    code.tyxemu_call = at(HEADER_TYXEMU_CALL);
    code.tyxemu_trap = at(HEADER_TYXEMU_TRAP);
    code.record_trap = at(HEADER_RECORD_TRAP);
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
    if (fd >= SPECIAL_FD_LIMIT) {
        flags |= FLAG_ALL_FDS_SPECIAL;
        return;
    }
    special_fds[fd / 8] = static_cast<uint8_t>(special_fds[fd / 8] | (1u << (fd % 8)));
}

std::vector<uint8_t> mapped_pages(const settings& s) {
    std::vector<uint8_t> pages(mapped_size, 0);
    const auto& code = routine().bytes;
    std::memcpy(pages.data(), code.data(), code.size());
    std::memcpy(pages.data() + page_size, &s, sizeof s);
    return pages;
}

}  // namespace tyxemu::fast_path
