// Devices: ioctl and mmap. The console is a pty, so TIOCSCTTY works on it
// as on any terminal; the framebuffer's requests belong to framebuffer.cpp.
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/syscall.h>

#include "machine.h"

namespace tyxemu {

namespace {

// Screens device requests before the host sees them. Both handlers first ask on_framebuffer, which
// reads the process's specials table, whether the descriptor belongs to the framebuffer code; what
// remains is checked against short lists of accepted values and translated into a Linux call, or
// fails with -1.
constexpr uint32_t NATIVE_TIOCSCTTY = 0x540e;
constexpr uint32_t NATIVE_FBIOGET_VSCREENINFO = 0x4600;
constexpr uint32_t NATIVE_FBIOGET_FSCREENINFO = 0x4602;
constexpr int64_t PROT_BITS = PROT_READ | PROT_WRITE | PROT_EXEC;
constexpr int64_t NATIVE_MAP_SHARED = 1;
constexpr int64_t NATIVE_MAP_PRIVATE = 2;

uint64_t as_register(int64_t value) { return static_cast<uint64_t>(value); }

bool on_framebuffer(call_context& ctx, int64_t fd) {
    auto special = ctx.p.specials.find(static_cast<int>(fd));
    return special != ctx.p.specials.end() && special->second.kind == special_kind::framebuffer;
}

}  // namespace

call_action handle_ioctl(call_context& ctx) {
    // Only the low 32 bits count, so a sign-extended request word still matches its constant.
    uint32_t request = static_cast<uint32_t>(ctx.raw(1));
    if (request == NATIVE_TIOCSCTTY)
        return call_action::linux_call(SYS_ioctl, {as_register(ctx.arg(0)), TIOCSCTTY, ctx.raw(2)});
    if ((request == NATIVE_FBIOGET_VSCREENINFO || request == NATIVE_FBIOGET_FSCREENINFO) &&
        on_framebuffer(ctx, ctx.arg(0)))
        return framebuffer_ioctl(ctx);
    return call_action::fail();  // no other request reaches the host
}

call_action handle_mmap(call_context& ctx) {
    // This comes before the checks below, so framebuffer_mmap receives protection and flags
    // unchecked.
    if (on_framebuffer(ctx, ctx.arg(4))) return framebuffer_mmap(ctx);
    int64_t prot = ctx.arg(2);
    int64_t flags = ctx.arg(3);
    // Read plus write is 3 and passes; 8 has a bit outside the mask of 7 and fails.
    if ((prot & ~PROT_BITS) != 0) return call_action::fail();
    int64_t linux_flags = 0;
    // The flags must equal 1 or 2 exactly. An added bit, such as the one for a fixed address,
    // fails the call, so the address passed on is only a hint.
    if (flags == NATIVE_MAP_SHARED) linux_flags = MAP_SHARED;
    else if (flags == NATIVE_MAP_PRIVATE) linux_flags = MAP_PRIVATE;
    else return call_action::fail();
    return call_action::linux_call(SYS_mmap, {ctx.raw(0), ctx.raw(1), as_register(prot),
                                              as_register(linux_flags), as_register(ctx.arg(4)), ctx.raw(5)});
}

}  // namespace tyxemu
