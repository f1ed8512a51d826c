// The framebuffer /dev/fb0. Its pixels live in a file of tyxemu's /dev
// (framebuffer_device.h), so an open of /dev/fb0 is the tracee's own, and
// mmap, read and write are its own Linux calls on real shared memory. tyxemu itself answers the two screen
// queries, clips writes at the end of the memory and refuses mappings
// past it, as a Linux framebuffer does. At the end of a run it writes the
// screen out (--fb-png, --fb-dump).
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <memory>

#include "abi/call_arguments.h"
#include "abi/framebuffer.h"
#include "calls/handlers.h"
#include "core/host_files.h"
#include "core/say.h"
#include "devices/framebuffer_device.h"

namespace tyxemu {

namespace {

constexpr int64_t ALLOWED_PROT = tyxos::MMAP_READ_WRITE;
constexpr uint64_t PAGE_BYTES = 4096;

// One machine per tyxemu, so one screen, made as the machine starts;
// none under --no-fb.
std::unique_ptr<framebuffer_device>& screen() {
    static std::unique_ptr<framebuffer_device> device;
    return device;
}

framebuffer_device* device_of() { return screen().get(); }

// Where a tracee's descriptor stands, from the kernel's own account.
std::optional<uint64_t> position_of(pid_t pid, int64_t fd) {
    const std::string info = read_text("/proc/" + std::to_string(pid) + "/fdinfo/" + std::to_string(fd));
    for (std::string_view line : lines_of(info)) {
        std::vector<std::string_view> words = words_of(line);
        if (words.size() == 2 && words[0] == "pos:") return number_in(words[1]);
    }
    return std::nullopt;
}

uint64_t page_rounded(uint64_t size) { return (size + PAGE_BYTES - 1) / PAGE_BYTES * PAGE_BYTES; }

}  // namespace

bool prepare_framebuffer(const framebuffer_options& o, const std::string& file) {
    if (!o.present) return false;
    if (!screen()) {
        std::string error;
        screen() = framebuffer_device::create(o.geometry, error, file);
        if (!screen()) say(error);
    }
    return screen() != nullptr;
}

call_action framebuffer_ioctl(call_context& ctx) {
    framebuffer_device* device = device_of();
    if (device == nullptr) return call_action::fail();
    const auto request = static_cast<uint32_t>(ctx.raw(1));
    bool written = false;
    if (request == tyxos::IOCTL_FB_GET_VSCREENINFO) {
        written = ctx.p.memory.write(ctx.raw(2), &device->var(), sizeof(fb_var_screeninfo));
    } else if (request == tyxos::IOCTL_FB_GET_FSCREENINFO) {
        written = ctx.p.memory.write(ctx.raw(2), &device->fix(), sizeof(fb_fix_screeninfo));
    }
    return written ? call_action::done(0) : call_action::fail();
}

// The mapping may not reach past the last page of the memory.
call_action framebuffer_mmap(call_context& ctx) {
    framebuffer_device* device = device_of();
    const uint64_t length = ctx.raw(1);
    const uint64_t offset = ctx.raw(5);
    const int64_t prot = ctx.arg(2);
    const int64_t flags = ctx.arg(3);
    const uint64_t limit = device == nullptr ? 0 : page_rounded(device->size());
    if (device == nullptr || length == 0 || offset % PAGE_BYTES != 0 || offset > limit ||
        length > limit - offset || (prot & ~ALLOWED_PROT) != 0 ||
        (flags != tyxos::MMAP_SHARED && flags != tyxos::MMAP_PRIVATE)) {
        return call_action::fail();
    }
    const uint64_t linux_flags = flags == tyxos::MMAP_SHARED ? MAP_SHARED : MAP_PRIVATE;
    return ctx.call_linux(
        {ctx.raw(0), length, static_cast<uint64_t>(prot), linux_flags, static_cast<uint64_t>(ctx.arg(4)), offset});
}

// A write takes what fits before the end of the memory; at the end it fails.
call_action framebuffer_write(call_context& ctx) {
    framebuffer_device* device = device_of();
    const int64_t fd = ctx.arg(0);
    const int64_t count = ctx.arg(2);  // a short-write fault has already cut it
    auto position = position_of(ctx.p.pid, fd);
    if (device == nullptr || count < 0 || !position) return call_action::fail();
    if (count == 0) return call_action::done(0);
    if (*position >= device->size()) return call_action::fail();
    const uint64_t fits = std::min<uint64_t>(static_cast<uint64_t>(count), device->size() - *position);
    return ctx.call_linux({static_cast<uint64_t>(fd), ctx.raw(1), fits});
}

void write_framebuffer_images(const framebuffer_options& o) {
    if (o.png_path.empty() && o.dump_path.empty()) return;
    framebuffer_device* device = device_of();
    if (device == nullptr) {
        if (!o.present) say("--no-fb: there is no screen to write out");
        return;
    }
    std::string error;
    if (!o.dump_path.empty() && !device->write_dump(o.dump_path, error)) say(error);
    if (!o.png_path.empty() && !device->write_png(o.png_path, error)) say(error);
}

}  // namespace tyxemu
