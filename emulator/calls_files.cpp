// Files: open, read, write, close, dup, dup2, mkdir, mknod, getdents, mount.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "machine.h"
#include "paths.h"

namespace tyxemu {

namespace {

constexpr int32_t OPEN_READ = 0;
constexpr int32_t OPEN_WRITE = 1;
constexpr int32_t OPEN_READ_WRITE = 2;
constexpr mode_t DIRECTORY_MODE = 0755;
constexpr mode_t MARKER_MODE = 0600;
constexpr int32_t CONSOLE_MAJOR = 1;
constexpr int32_t CONSOLE_MINOR = 1;
// More than /proc/tyxinit's longest text by far; a larger write fails.
constexpr int64_t MAX_TYXINIT_WRITE = 1 << 20;
const std::string DEV_NULL = "/dev/null";

uint64_t as_register(int64_t value) { return static_cast<uint64_t>(value); }

int64_t finish_open(call_context& ctx, int64_t result) {
    // The name goes whether or not the open succeeded. After a success the open descriptor keeps
    // the content readable without it.
    if (!ctx.flight.remove_after.empty()) unlink(ctx.flight.remove_after.c_str());
    if (result >= 0 && ctx.flight.saved_special) ctx.p.specials[static_cast<int>(result)] = *ctx.flight.saved_special;
    return result;
}

// The copy carries the same id as the original, so writes through either descriptor reach the same
// tyxinit writer.
int64_t finish_dup(call_context& ctx, int64_t result) {
    if (result >= 0 && ctx.flight.saved_special) ctx.p.specials[static_cast<int>(result)] = *ctx.flight.saved_special;
    return result;
}

int64_t finish_dup2(call_context& ctx, int64_t result) {
    // A failed dup2 leaves the target descriptor as it was, and equal numbers change nothing, so
    // the table must stay untouched too.
    if (result < 0 || ctx.arg(0) == ctx.arg(1)) return result;
    int new_fd = static_cast<int>(ctx.arg(1));
    // Linux has silently closed whatever new_fd was. With 5 special and 7 plain, dup2(5, 7) marks
    // 7; with 5 plain and 7 special, it removes the mark from 7, or later writes to 7 would still
    // be diverted.
    if (ctx.flight.saved_special) ctx.p.specials[new_fd] = *ctx.flight.saved_special;
    else ctx.p.specials.erase(new_fd);
    return result;
}

}  // namespace

std::optional<std::string> call_context::text(int i) const {
    // The limit bounds the read when the guest's string has no terminator.
    return p.memory.read_string(raw(i), MAX_GUEST_PATH);
}

// The path string must lie in the tracee's memory for its own openat to read, hence the copy into
// scratch space. A caller that wants the file removed afterwards sets flight.remove_after first,
// because the choice of finisher depends on it.
call_action open_host_file(call_context& ctx, const std::string& host_path, int linux_flags,
                           std::optional<special_fd> special) {
    auto where = ctx.scratch->place_string(host_path);
    if (!where) return call_action::fail();
    ctx.flight.saved_special = special;
    bool finish = special || !ctx.flight.remove_after.empty();
    // O_NOCTTY always: a session gets its controlling terminal only by TIOCSCTTY.
    return call_action::linux_call(SYS_openat,
                                   {as_register(AT_FDCWD), *where,
                                    static_cast<uint64_t>(linux_flags | O_NOCTTY), 0, 0, 0},
                                   finish ? finish_open : nullptr);
}

call_action handle_open(call_context& ctx) {
    int32_t flags = static_cast<int32_t>(ctx.arg(1));
    // Only the bare access modes pass: a value of 3 or more, such as one with a create or truncate
    // bit, fails here.
    if (flags < OPEN_READ || flags > OPEN_READ_WRITE) return call_action::fail();
    auto path = ctx.text(0);
    if (!path) return call_action::fail();
    node target = ctx.m.look_up(ctx.p, *path);
    // The TyxOS flags 0, 1, 2 are O_RDONLY, O_WRONLY, O_RDWR.
    switch (target.what) {
    case node::kind::missing:
        return call_action::fail();
    case node::kind::console:
        return open_host_file(ctx, ctx.m.console_device(), flags, std::nullopt);
    case node::kind::null_device:
        return open_host_file(ctx, DEV_NULL, flags, std::nullopt);
    case node::kind::framebuffer:
        return framebuffer_open(ctx, flags);
    case node::kind::tyxinit: {
        // The file belongs to the kernel and process 1: nobody else writes it.
        if (flags != OPEN_READ && !ctx.m.is_process_one(ctx.p)) {
            ctx.flight.saved_text = "only process 1 writes /proc/tyxinit";
            return call_action::fail();
        }
        // Stays empty for a plain read, so such a descriptor gets no entry in specials and
        // handle_write passes its writes to Linux.
        std::optional<special_fd> writer;
        if (flags != OPEN_READ) writer = special_fd{special_kind::tyxinit_writer, ctx.m.new_tyxinit_writer()};
        // Its writes stay inside tyxemu: an open only for writing needs no copy
        // of the content, just a descriptor (process 1 opens so at every change).
        if (flags == OPEN_WRITE) return open_host_file(ctx, DEV_NULL, flags, writer);
        // A reader gets the content as it stood at the open. With read and write, reads come from
        // this snapshot while handle_write diverts the writes, so a process does not read back its
        // own changes through the same descriptor.
        auto snapshot = ctx.m.tyxinit_snapshot();
        if (!snapshot) return call_action::fail();
        ctx.flight.remove_after = *snapshot;
        return open_host_file(ctx, *snapshot, flags, writer);
    }
    case node::kind::plain:
        break;
    }
    return open_host_file(ctx, target.host, flags, std::nullopt);
}

call_action handle_read(call_context& ctx) {
    // As an unsigned length a negative count would be enormous, so it is refused before the
    // conversion.
    if (ctx.arg(2) < 0) return call_action::fail();
    return call_action::linux_call(SYS_read, {as_register(ctx.arg(0)), ctx.raw(1), as_register(ctx.arg(2))});
}

call_action handle_write(call_context& ctx) {
    int64_t count = ctx.arg(2);
    if (count < 0) return call_action::fail();
    auto special = ctx.p.specials.find(static_cast<int>(ctx.arg(0)));
    // The bytes are copied out of the guest and handed over under the writer's id, with no Linux
    // write. The count is limited before the buffer is allocated, and success reports the whole
    // count, never a partial write.
    if (special != ctx.p.specials.end() && special->second.kind == special_kind::tyxinit_writer) {
        if (count > MAX_TYXINIT_WRITE) return call_action::fail();
        std::string bytes(static_cast<std::size_t>(count), '\0');
        if (!ctx.p.memory.read(ctx.raw(1), bytes.data(), bytes.size())) return call_action::fail();
        ctx.m.tyxinit_write(special->second.id, bytes);
        return call_action::done(count);
    }
    if (special != ctx.p.specials.end() && special->second.kind == special_kind::framebuffer)
        return framebuffer_write(ctx);
    return call_action::linux_call(SYS_write, {as_register(ctx.arg(0)), ctx.raw(1), as_register(count)});
}

call_action handle_close(call_context& ctx) {
    ctx.p.specials.erase(static_cast<int>(ctx.arg(0)));  // Linux frees the number even on failure
    return call_action::linux_call(SYS_close, {as_register(ctx.arg(0))});
}

call_action handle_dup(call_context& ctx) {
    auto special = ctx.p.specials.find(static_cast<int>(ctx.arg(0)));
    // An ordinary descriptor needs no table entry for its copy, so no finisher is requested.
    if (special == ctx.p.specials.end())
        return call_action::linux_call(SYS_dup, {as_register(ctx.arg(0))});
    ctx.flight.saved_special = special->second;
    return call_action::linux_call(SYS_dup, {as_register(ctx.arg(0))}, finish_dup);
}

call_action handle_dup2(call_context& ctx) {
    auto& specials = ctx.p.specials;
    auto old_special = specials.find(static_cast<int>(ctx.arg(0)));
    // Either side matters: a special source must be copied, and a special target must be forgotten
    // even when the source is ordinary.
    bool touches = old_special != specials.end() || specials.count(static_cast<int>(ctx.arg(1))) != 0;
    if (old_special != specials.end()) ctx.flight.saved_special = old_special->second;
    return call_action::linux_call(SYS_dup2, {as_register(ctx.arg(0)), as_register(ctx.arg(1))},
                                   touches ? finish_dup2 : nullptr);
}

call_action handle_mkdir(call_context& ctx) {
    auto path = ctx.text(0);
    if (!path) return call_action::fail();
    node target = ctx.m.look_up(ctx.p, *path);
    if (target.what != node::kind::plain) return call_action::fail();
    // Made by the emulator itself, so the emulator's umask applies to the mode and the tracee
    // makes no call.
    return call_action::done(mkdir(target.host.c_str(), DIRECTORY_MODE) == 0 ? 0 : -1);
}

// Never a host device node: major 1 minor 1 is /dev/mem on Linux. The
// console node is an empty marker file that tyxemu remembers.
call_action handle_mknod(call_context& ctx) {
    if (ctx.arg(1) != CONSOLE_MAJOR || ctx.arg(2) != CONSOLE_MINOR) return call_action::fail();
    auto path = ctx.text(0);
    if (!path) return call_action::fail();
    node target = ctx.m.look_up(ctx.p, *path);
    if (target.what != node::kind::plain) return call_action::fail();
    // O_EXCL makes an existing name fail, so a file already there cannot turn into a console node.
    // The descriptor only serves to create the file and is closed at once.
    int fd = open(target.host.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, MARKER_MODE);
    if (fd < 0) return call_action::fail();
    close(fd);
    ctx.m.add_console_node(target.host);
    return call_action::done(0);
}

call_action handle_getdents(call_context& ctx) {
    if (ctx.arg(2) < 0) return call_action::fail();
    return call_action::linux_call(SYS_getdents64,
                                   {as_register(ctx.arg(0)), ctx.raw(1), as_register(ctx.arg(2))});
}

call_action handle_mount(call_context& ctx) {
    auto target = ctx.text(1);
    auto type = ctx.text(2);
    if (!target || !type) return call_action::fail();
    node where = ctx.m.look_up(ctx.p, *target);
    // Any existing target is accepted, whatever its kind. The mount is recorded under the guest
    // path, not the host one.
    if (where.what == node::kind::missing) return call_action::fail();
    return call_action::done(ctx.m.mount(*type, where.guest) ? 0 : -1);
}

}  // namespace tyxemu
