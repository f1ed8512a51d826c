// Devices: ioctl and mmap. The console is a pty, so TIOCSCTTY works on it
// as on any terminal; the framebuffer's requests belong to framebuffer.cpp.
#include <sys/ioctl.h>
#include <sys/mman.h>

#include "abi/call_arguments.h"
#include "abi/framebuffer.h"
#include "calls/handlers.h"
#include "calls/register_value.h"

namespace tyxemu {

namespace {

constexpr int64_t PROT_BITS = tyxos::MMAP_READ | tyxos::MMAP_WRITE | tyxos::MMAP_EXECUTE;
// The native protection bits are Linux's, so prot goes through as it is.
static_assert(tyxos::MMAP_READ == PROT_READ && tyxos::MMAP_WRITE == PROT_WRITE && tyxos::MMAP_EXECUTE == PROT_EXEC);

bool on_framebuffer(call_context& ctx, int64_t fd) {
    auto special = ctx.p.specials.find(static_cast<int>(fd));
    return special != ctx.p.specials.end() && special->second.kind == special_kind::framebuffer;
}

}  // namespace

call_action handle_ioctl(call_context& ctx) {
    uint32_t request = static_cast<uint32_t>(ctx.raw(1));
    if (request == tyxos::IOCTL_SET_CONTROLLING_TERMINAL)
        return ctx.call_linux({as_register(ctx.arg(0)), TIOCSCTTY, ctx.raw(2)});
    if ((request == tyxos::IOCTL_FB_GET_VSCREENINFO || request == tyxos::IOCTL_FB_GET_FSCREENINFO) &&
        on_framebuffer(ctx, ctx.arg(0)))
        return framebuffer_ioctl(ctx);
    return call_action::fail();  // no other request reaches the host
}

call_action handle_mmap(call_context& ctx) {
    if (on_framebuffer(ctx, ctx.arg(4))) return framebuffer_mmap(ctx);
    int64_t prot = ctx.arg(2);
    int64_t flags = ctx.arg(3);
    if ((prot & ~PROT_BITS) != 0) return call_action::fail();
    int64_t linux_flags = 0;
    if (flags == tyxos::MMAP_SHARED) linux_flags = MAP_SHARED;
    else if (flags == tyxos::MMAP_PRIVATE) linux_flags = MAP_PRIVATE;
    else return call_action::fail();
    uint64_t address = ctx.raw(0);
    // Code of a native program stays below 4 GiB, where --seccomp's filter
    // stops every call made from it.
    if ((prot & tyxos::MMAP_EXECUTE) != 0) {
        address = 0;
        linux_flags |= MAP_32BIT;
    }
    return ctx.call_linux({address, ctx.raw(1), as_register(prot), as_register(linux_flags), as_register(ctx.arg(4)),
                           ctx.raw(5)});
}

}  // namespace tyxemu
