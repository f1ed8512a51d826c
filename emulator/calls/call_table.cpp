#include "call_table.h"

#include <deque>
#include <string>
#include <vector>

#include "handlers.h"

namespace tyxemu {

namespace {

using k = arg_kind;
using c = carried_out;

struct call_spec {
    std::array<arg_kind, 6> args;
    carried_out how;
    std::string_view linux_call;
    call_handler handler;
    std::string_view note;
};

// One spec per name of abi/native_calls.def; a name without a spec here does
// not compile, so no call can be listed without a row.
constexpr call_spec spec_fork{{}, c::rewritten, "fork", handle_fork,
    "the parent gets the child's pid in the machine's namespace"};
constexpr call_spec spec_exit{{}, c::rewritten, "exit_group", handle_exit,
    "no status: 0; process 1 is reincarnated by an execve in its place"};
constexpr call_spec spec_read{{k::fd, k::bytes_out, k::count}, c::rewritten, "read", handle_read,
    "negative counts fail"};
constexpr call_spec spec_kill{{k::pid}, c::inside, "", handle_kill,
    "SIGKILL to a process of this machine only; pid 1 is reincarnated"};
constexpr call_spec spec_exec{{k::path, k::string_list, k::string_list}, c::rewritten, "execve",
    handle_exec, "the kernel resolves the path in the machine; descriptors stay open; a null envp is allowed"};
constexpr call_spec spec_dup{{k::fd}, c::rewritten, "dup", handle_dup, "lowest free descriptor"};
constexpr call_spec spec_sleep{{k::integer}, c::rewritten, "clock_nanosleep", handle_sleep,
    "ticks of --tick-us"};
constexpr call_spec spec_uptime{{}, c::inside, "", handle_uptime,
    "ticks since tyxemu started, across reincarnations"};
constexpr call_spec spec_open{{k::path, k::integer}, c::rewritten, "openat", handle_open,
    "flags 0, 1, 2 only, always O_NOCTTY, never creates; writes to /proc/tyxinit and /dev/fb0 are tyxemu's"};
constexpr call_spec spec_write{{k::fd, k::bytes_in, k::count}, c::rewritten, "write", handle_write,
    "writes to /proc/tyxinit are kept inside tyxemu"};
constexpr call_spec spec_mknod{{k::path, k::integer, k::integer}, c::inside, "", handle_mknod,
    "only 1, 1: a new empty file with the console mounted on it, never a host device"};
constexpr call_spec spec_mkdir{{k::path}, c::rewritten, "mkdirat", handle_mkdir, "mode 0755"};
constexpr call_spec spec_close{{k::fd}, c::rewritten, "close", handle_close, ""};
constexpr call_spec spec_wait{{k::pid, k::pointer, k::integer}, c::rewritten, "wait4", handle_wait,
    "pid -1 or a pid of the machine's namespace; option 1 is WNOHANG"};
constexpr call_spec spec_setsid{{}, c::rewritten, "setsid", handle_setsid, ""};
constexpr call_spec spec_dup2{{k::fd, k::fd}, c::rewritten, "dup2", handle_dup2, ""};
constexpr call_spec spec_mmap{{k::wide, k::wide, k::integer, k::integer, k::fd, k::wide},
    c::rewritten, "mmap", handle_mmap, "prot and flags bits as Linux's; /dev/fb0 by framebuffer.cpp"};
constexpr call_spec spec_poll{{k::pointer, k::count, k::integer}, c::rewritten, "ppoll", handle_poll,
    "timeout in tenths of a tick"};
constexpr call_spec spec_ioctl{{k::fd, k::integer, k::pointer}, c::rewritten, "ioctl", handle_ioctl,
    "TIOCSCTTY only; FBIOGET_* on /dev/fb0 by framebuffer.cpp"};
constexpr call_spec spec_getdents{{k::fd, k::pointer, k::count}, c::rewritten, "getdents64",
    handle_getdents, "linux_dirent64 records"};
constexpr call_spec spec_mount{{k::text, k::path, k::text, k::integer, k::pointer}, c::inside, "",
    handle_mount, "devtmpfs: tyxemu's /dev, proc: its /proc (read-only), on any directory"};
constexpr call_spec spec_socketpair{{k::integer, k::integer, k::integer, k::pointer}, c::rewritten,
    "socketpair", handle_socketpair, "AF_UNIX SOCK_SEQPACKET: one write arrives whole at one read"};
constexpr call_spec spec_attr_set{{k::path, k::text, k::bytes_in, k::count, k::integer},
    c::inside, "", handle_attr_set, "SQLite beside the root, keyed by inode; flags 0 only"};
constexpr call_spec spec_attr_get{{k::path, k::text, k::bytes_out, k::count}, c::inside, "",
    handle_attr_get, "at most the capacity is stored"};
constexpr call_spec spec_attr_remove{{k::path, k::text}, c::inside, "", handle_attr_remove,
    "fails when the attribute is missing"};
constexpr call_spec spec_index_create{{k::text}, c::inside, "", handle_index_create,
    "values set from now on are found"};
constexpr call_spec spec_index_find{{k::text, k::text, k::pointer, k::count}, c::inside, "",
    handle_index_find, "u64 inode numbers, at most the capacity; fails without an index"};

call_row named_row(int32_t number, std::string_view name, const call_spec& spec) {
    return {number, name, spec.args, spec.how, spec.linux_call, spec.handler, spec.note};
}

// "sys_native_N" names, kept alive for the table's string_views.
std::string_view placeholder_name(int32_t number) {
    static std::deque<std::string> names;  // a deque never moves its elements
    names.push_back("sys_native_" + std::to_string(number));
    return names.back();
}

call_row placeholder_row(int32_t number) {
    return {number, placeholder_name(number), {}, carried_out::no_call, "", nullptr,
            "no meaning here: fails"};
}

const std::vector<call_row>& table() {
    static const std::vector<call_row> rows = [] {
        std::vector<call_row> out;
        out.reserve(128);
#define NATIVE_CALL(number, name) out.push_back(named_row(number, "sys_" #name, spec_##name));
#define NATIVE_PLACEHOLDER(number) out.push_back(placeholder_row(number));
#include "abi/native_calls.def"
#undef NATIVE_CALL
#undef NATIVE_PLACEHOLDER
        return out;
    }();
    return rows;
}

}  // namespace

int call_row::arg_count() const {
    int n = 0;
    while (n < 6 && args[static_cast<std::size_t>(n)] != arg_kind::none) n++;
    return n;
}

std::span<const call_row> call_rows() { return table(); }

const call_row* find_call(int64_t number) {
    // Looked up at every native call: an index by number, made once.
    constexpr int64_t INDEX_SIZE = 512;
    static const std::vector<const call_row*> index = [] {
        std::vector<const call_row*> out(INDEX_SIZE, nullptr);
        for (const auto& row : table())
            if (row.number >= 0 && row.number < INDEX_SIZE) out[static_cast<std::size_t>(row.number)] = &row;
        return out;
    }();
    if (number < 0 || number >= INDEX_SIZE) return nullptr;
    return index[static_cast<std::size_t>(number)];
}

const call_row* find_call(std::string_view name) {
    for (const auto& row : table())
        if (row.name == name || row.name.substr(4) == name) return &row;
    return nullptr;
}

int64_t decode_argument(arg_kind kind, uint64_t raw) {
    switch (kind) {
    case arg_kind::integer:
    case arg_kind::fd:
    case arg_kind::pid:
    case arg_kind::count:
        return static_cast<int32_t>(static_cast<uint32_t>(raw));
    default:
        return static_cast<int64_t>(raw);
    }
}

}  // namespace tyxemu
