// Files: open, read, write, close, dup, dup2, mkdir, mknod, getdents, mount.
// Every path is the tracee's own: the kernel resolves it inside the machine.
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include "abi/call_arguments.h"
#include "calls/handlers.h"
#include "calls/register_value.h"
#include "core/container.h"  // LINUX_PROC
#include "core/paths.h"
#include "core/tyxinit_store.h"  // MAX_TYXINIT_WRITE

namespace tyxemu {

namespace {

constexpr mode_t DIRECTORY_MODE = 0755;
const std::string DEV_NULL = "/dev/null";

int64_t finish_open(call_context& ctx, int64_t result) {
    if (result < 0) return result;
    int fd = static_cast<int>(result);
    if (ctx.flight.saved_special) ctx.p.specials[fd] = *ctx.flight.saved_special;
    else if (ctx.kernel.is_framebuffer(ctx.p, fd)) ctx.p.specials[fd] = special_fd{special_kind::framebuffer, 0};
    return result;
}

int64_t finish_dup(call_context& ctx, int64_t result) {
    if (result >= 0 && ctx.flight.saved_special) ctx.p.specials[static_cast<int>(result)] = *ctx.flight.saved_special;
    return result;
}

int64_t finish_dup2(call_context& ctx, int64_t result) {
    if (result < 0 || ctx.arg(0) == ctx.arg(1)) return result;
    int new_fd = static_cast<int>(ctx.arg(1));
    if (ctx.flight.saved_special) ctx.p.specials[new_fd] = *ctx.flight.saved_special;
    else ctx.p.specials.erase(new_fd);
    return result;
}

// What the path names, as the tracee's own open would find it; nullopt
// when it names nothing.
std::optional<struct stat> node_named(call_context& ctx) {
    auto path = ctx.text(0);
    if (!path) return std::nullopt;
    unique_fd file = ctx.kernel.open_in_machine(ctx.p, *path);
    struct stat info{};
    if (!file || fstat(file.get(), &info) != 0) return std::nullopt;
    return info;
}

// TyxOS has neither: an open of a FIFO would wait for a writer for good,
// and a socket opens to nothing.
bool is_foreign_node(const struct stat& info) { return S_ISFIFO(info.st_mode) || S_ISSOCK(info.st_mode); }

}  // namespace

std::optional<std::string> call_context::text(int i) const {
    return p.memory.read_string(raw(i), MAX_GUEST_PATH);
}

// The kernel resolves the path in the tracee, inside the machine's root.
// tyxemu steps in only for what is its own: a write-open of /proc/tyxinit
// becomes a read-only open whose writes tyxemu keeps (process 1's own on
// the fast path is its state socket instead, see tyxinit_store.h), a descriptor on
// /dev/fb0 is marked for the framebuffer's calls, and a FIFO or a socket,
// which TyxOS does not have, is refused.
call_action handle_open(call_context& ctx) {
    ctx.kernel.settle_tyxinit();  // a read of it sees every write that came before
    int32_t flags = static_cast<int32_t>(ctx.arg(1));
    if (flags < tyxos::OPEN_READ || flags > tyxos::OPEN_READ_WRITE) return call_action::fail();
    // The TyxOS flags 0, 1, 2 are O_RDONLY, O_WRONLY, O_RDWR.
    int linux_flags = flags;
    const std::optional<struct stat> node = node_named(ctx);
    if (node && is_foreign_node(*node)) {
        ctx.flight.saved_text = "TyxOS opens no FIFO or socket";
        return call_action::fail();
    }
    if (flags != tyxos::OPEN_READ && node && ctx.kernel.is_tyxinit(*node)) {
        // The file belongs to the kernel and process 1: nobody else writes it.
        if (!is_process_one(ctx.p)) {
            ctx.flight.saved_text = "only process 1 writes /proc/tyxinit";
            return call_action::fail();
        }
        ctx.flight.saved_special = special_fd{special_kind::tyxinit_writer, 0};
        linux_flags = O_RDONLY;
    }
    // O_NOCTTY always: a session gets its controlling terminal only by TIOCSCTTY.
    return ctx.call_linux({as_register(AT_FDCWD), ctx.raw(0), static_cast<uint64_t>(linux_flags | O_NOCTTY), 0},
                          finish_open);
}

call_action handle_read(call_context& ctx) {
    if (ctx.arg(2) < 0) return call_action::fail();
    return ctx.call_linux({as_register(ctx.arg(0)), ctx.raw(1), as_register(ctx.arg(2))});
}

call_action handle_write(call_context& ctx) {
    int64_t count = ctx.arg(2);
    if (count < 0) return call_action::fail();
    auto special = ctx.p.specials.find(static_cast<int>(ctx.arg(0)));
    if (special != ctx.p.specials.end() && special->second.kind == special_kind::tyxinit_writer) {
        if (count > static_cast<int64_t>(MAX_TYXINIT_WRITE)) return call_action::fail();
        std::string bytes(static_cast<std::size_t>(count), '\0');
        if (!ctx.p.memory.read(ctx.raw(1), bytes.data(), bytes.size())) return call_action::fail();
        return call_action::done(ctx.kernel.tyxinit_write(bytes) ? count : -1);
    }
    if (special != ctx.p.specials.end() && special->second.kind == special_kind::framebuffer)
        return framebuffer_write(ctx);
    return ctx.call_linux({as_register(ctx.arg(0)), ctx.raw(1), as_register(count)});
}

call_action handle_close(call_context& ctx) {
    ctx.p.specials.erase(static_cast<int>(ctx.arg(0)));  // Linux frees the number even on failure
    return ctx.call_linux({as_register(ctx.arg(0))});
}

call_action handle_dup(call_context& ctx) {
    auto special = ctx.p.specials.find(static_cast<int>(ctx.arg(0)));
    if (special == ctx.p.specials.end())
        return ctx.call_linux({as_register(ctx.arg(0))});
    ctx.flight.saved_special = special->second;
    return ctx.call_linux({as_register(ctx.arg(0))}, finish_dup);
}

call_action handle_dup2(call_context& ctx) {
    auto& specials = ctx.p.specials;
    auto old_special = specials.find(static_cast<int>(ctx.arg(0)));
    bool touches = old_special != specials.end() || specials.count(static_cast<int>(ctx.arg(1))) != 0;
    if (old_special != specials.end()) ctx.flight.saved_special = old_special->second;
    return ctx.call_linux({as_register(ctx.arg(0)), as_register(ctx.arg(1))}, touches ? finish_dup2 : nullptr);
}

call_action handle_mkdir(call_context& ctx) {
    return ctx.call_linux({as_register(AT_FDCWD), ctx.raw(0), DIRECTORY_MODE});
}

call_action handle_mknod(call_context& ctx) {
    if (ctx.arg(1) != tyxos::CONSOLE_DEVICE_MAJOR || ctx.arg(2) != tyxos::CONSOLE_DEVICE_MINOR) return call_action::fail();
    auto path = ctx.text(0);
    if (!path || path->empty()) return call_action::fail();
    return call_action::done(ctx.kernel.make_console_node(ctx.p, *path) ? 0 : -1);
}

call_action handle_getdents(call_context& ctx) {
    if (ctx.arg(2) < 0) return call_action::fail();
    return ctx.call_linux({as_register(ctx.arg(0)), ctx.raw(1), as_register(ctx.arg(2))});
}

// Once tyxemu's /proc is in place, the tracee itself mounts Linux's
// procfs below it (it is in the machine's PID namespace, which a procfs
// takes from the process that mounts it). That mount is a help for Linux
// programs, not part of the call: its failure is not the call's.
int64_t finish_proc_mount(call_context&, int64_t) { return 0; }

call_action handle_mount(call_context& ctx) {
    auto target = ctx.text(1);
    auto type = ctx.text(2);
    if (!target || !type || target->empty()) return call_action::fail();
    if (!ctx.kernel.mount(ctx.p, *type, *target)) return call_action::fail();
    if (*type != "proc") return call_action::done(0);
    auto linux_proc = ctx.scratch->place_string(*target + "/" + LINUX_PROC);
    if (!linux_proc) return call_action::done(0);
    constexpr uint64_t LINUX_PROC_FLAGS = MS_NOSUID | MS_NODEV | MS_NOEXEC;
    return ctx.call_linux({ctx.raw(2), *linux_proc, ctx.raw(2), LINUX_PROC_FLAGS, 0}, finish_proc_mount);
}

}  // namespace tyxemu
