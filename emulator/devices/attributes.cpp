// Named file attributes and attribute indexes (native calls 193 to 197),
// carried out inside tyxemu: each call is skipped and answered from the
// root's attribute store (attribute_store.h). A file is named by its path,
// resolved by the kernel inside the machine like any other, and known by its inode number,
// so its attributes follow it through renames and links.
#include <sys/stat.h>

#include <memory>

#include "abi/call_arguments.h"
#include "calls/handlers.h"
#include "core/say.h"
#include "devices/attribute_store.h"

namespace tyxemu {

namespace {


// One machine per tyxemu, so one store; the database opens at first use.
attribute_store* store_of(const kernel_services& kernel) {
    static std::unique_ptr<attribute_store> store;
    static bool reported = false;
    if (!store) {
        auto path = default_attribute_database(kernel.root());
        if (!path) {
            if (!reported) say("no attribute database for the root " + kernel.root());
            reported = true;
            return nullptr;
        }
        store = std::make_unique<attribute_store>(*path);
    }
    return store.get();
}

// A database that cannot be used is said once; the calls fail quietly after.
void report_failure(const attribute_store& store) {
    static bool reported = false;
    if (!reported && !store.failure().empty()) {
        say(store.failure());
        reported = true;
    }
}

// The inode number of the file a path names. Every regular file and
// directory the machine can name carries attributes, the host's /usr seen
// inside included (the store, not the file, holds them); devices, FIFOs,
// sockets and the kernel's own nodes carry none.
std::optional<uint64_t> object_of(call_context& ctx, int path_arg) {
    auto path = ctx.text(path_arg);
    if (!path) return std::nullopt;
    unique_fd file = ctx.kernel.open_in_machine(ctx.p, *path);
    struct stat info {};
    if (!file || fstat(file.get(), &info) != 0 || ctx.kernel.is_kernel_node(info)) return std::nullopt;
    return static_cast<uint64_t>(info.st_ino);
}

std::optional<std::string> read_bytes(call_context& ctx, int arg, int64_t size) {
    std::string bytes(static_cast<std::size_t>(size), '\0');
    if (size > 0 && !ctx.p.memory.read(ctx.raw(arg), bytes.data(), bytes.size())) return std::nullopt;
    return bytes;
}

call_action answer(const attribute_store& store, bool ok) {
    if (!ok) report_failure(store);
    return ok ? call_action::done(0) : call_action::fail();
}

}  // namespace

call_action handle_attr_set(call_context& ctx) {
    const int64_t length = ctx.arg(3);
    if (length < 0 || static_cast<uint64_t>(length) > MAX_ATTR_VALUE || ctx.arg(4) != tyxos::ATTR_NO_FLAGS) {
        return call_action::fail();
    }
    attribute_store* store = store_of(ctx.kernel);
    auto object = object_of(ctx, 0);
    auto name = ctx.text(1);
    auto value = read_bytes(ctx, 2, length);
    if (store == nullptr || !object || !name || !value) return call_action::fail();
    return answer(*store, store->set(*object, *name, *value));
}

call_action handle_attr_get(call_context& ctx) {
    const int64_t capacity = ctx.arg(3);
    if (capacity < 0) return call_action::fail();
    attribute_store* store = store_of(ctx.kernel);
    auto object = object_of(ctx, 0);
    auto name = ctx.text(1);
    if (store == nullptr || !object || !name) return call_action::fail();
    auto value = store->get(*object, *name);
    if (!value) return answer(*store, false);
    // At most the capacity: the rest of a longer value is not handed out.
    const std::size_t stored = std::min(value->size(), static_cast<std::size_t>(capacity));
    if (stored > 0 && !ctx.p.memory.write(ctx.raw(2), value->data(), stored)) return call_action::fail();
    return call_action::done(static_cast<int64_t>(stored));
}

call_action handle_attr_remove(call_context& ctx) {
    attribute_store* store = store_of(ctx.kernel);
    auto object = object_of(ctx, 0);
    auto name = ctx.text(1);
    if (store == nullptr || !object || !name) return call_action::fail();
    return answer(*store, store->remove(*object, *name));
}

call_action handle_index_create(call_context& ctx) {
    attribute_store* store = store_of(ctx.kernel);
    auto name = ctx.text(0);
    if (store == nullptr || !name) return call_action::fail();
    return answer(*store, store->create_index(*name));
}

call_action handle_index_find(call_context& ctx) {
    const int64_t capacity = ctx.arg(3);
    if (capacity < 0) return call_action::fail();
    attribute_store* store = store_of(ctx.kernel);
    auto name = ctx.text(0);
    auto value = ctx.text(1);
    if (store == nullptr || !name || !value) return call_action::fail();
    auto found = store->find(*name, *value, static_cast<std::size_t>(capacity));
    if (!found) return answer(*store, false);
    if (!found->empty() &&
        !ctx.p.memory.write(ctx.raw(2), found->data(), found->size() * sizeof(uint64_t))) {
        return call_action::fail();
    }
    return call_action::done(static_cast<int64_t>(found->size()));
}

}  // namespace tyxemu
