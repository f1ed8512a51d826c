/*
 * Turns the list in abi/native_calls.def into rows, joining each named call to its compile-time
 * spec and giving each number without a meaning a row that has no handler. The rows are built
 * once, at the first lookup of any sort, and never change afterwards. Both forms of find_call and
 * call_rows hand out views of that one vector, so a row pointer stays good until the program's
 * statics are destroyed. decode_argument stands apart from the rows: its caller passes the kind it
 * read from one.
 */
#include "calls/call_table.h"

#include <deque>
#include <string>
#include <vector>

#include "calls/handlers.h"

namespace tyxemu {

namespace {

using k = arg_kind;

// A row without its number and name, which the .def list supplies. The specs use designated
// initializers, so they must name fields in the order declared here, and a field left out keeps
// its default: no arguments, no Linux call, a null handler.
struct call_spec {
    std::array<arg_kind, 6> args{};
    linux_call becomes;
    bool address_result = false;
    bool gives_to_others = false;
    call_handler handler = nullptr;
    std::string_view note;
};

namespace lc = linux_calls;

// One spec per name of abi/native_calls.def; a name without a spec here does
// not compile, so no call can be listed without a row.
constexpr call_spec spec_fork{.becomes = lc::fork, .handler = handle_fork,
    .note = "the parent gets the child's pid in the machine's namespace"};
constexpr call_spec spec_exit{.becomes = lc::exit_group, .handler = handle_exit,
    .note = "no status: 0; process 1 is reincarnated by an execve in its place"};
constexpr call_spec spec_read{.args = {k::fd, k::bytes_out, k::count}, .becomes = lc::read, .handler = handle_read,
    .note = "negative counts fail"};
constexpr call_spec spec_kill{.args = {k::pid}, .becomes = lc::none, .handler = handle_kill,
    .note = "SIGKILL to a process of this machine only; pid 1 is reincarnated"};
constexpr call_spec spec_exec{.args = {k::path, k::string_list, k::string_list}, .becomes = lc::execve,
    .handler = handle_exec,
    .note = "the kernel resolves the path in the machine; descriptors stay open; a null envp is allowed"};
constexpr call_spec spec_dup{.args = {k::fd}, .becomes = lc::dup, .handler = handle_dup,
    .note = "lowest free descriptor"};
constexpr call_spec spec_sleep{.args = {k::integer}, .becomes = lc::clock_nanosleep, .handler = handle_sleep,
    .note = "ticks of --tick-us"};
constexpr call_spec spec_uptime{.becomes = lc::none, .handler = handle_uptime,
    .note = "ticks since tyxemu started, across reincarnations"};
// args describes the native registers and becomes the Linux ones, so the two counts may differ:
// two arguments here, while openat reads four, which handle_open fills in with AT_FDCWD, the path,
// its own flags and a zero mode.
constexpr call_spec spec_open{.args = {k::path, k::integer}, .becomes = lc::openat, .handler = handle_open,
    .note = "flags 0, 1, 2 only, always O_NOCTTY, never creates; writes to /proc/tyxinit and /dev/fb0 are tyxemu's"};
constexpr call_spec spec_write{.args = {k::fd, k::bytes_in, k::count}, .becomes = lc::write,
    .gives_to_others = true, .handler = handle_write,
    .note = "writes to /proc/tyxinit are kept inside tyxemu"};
constexpr call_spec spec_mknod{.args = {k::path, k::integer, k::integer}, .becomes = lc::none,
    .handler = handle_mknod, .note = "only 1, 1: a new empty file with the console mounted on it, never a host device"};
constexpr call_spec spec_mkdir{.args = {k::path}, .becomes = lc::mkdirat, .handler = handle_mkdir,
    .note = "mode 0755"};
constexpr call_spec spec_close{.args = {k::fd}, .becomes = lc::close, .gives_to_others = true,
    .handler = handle_close, .note = ""};
constexpr call_spec spec_wait{.args = {k::pid, k::status_out, k::integer}, .becomes = lc::wait4,
    .handler = handle_wait, .note = "pid -1 or a pid of the machine's namespace; option 1 is WNOHANG"};
constexpr call_spec spec_setsid{.becomes = lc::setsid, .handler = handle_setsid, .note = ""};
constexpr call_spec spec_dup2{.args = {k::fd, k::fd}, .becomes = lc::dup2, .gives_to_others = true,
    .handler = handle_dup2, .note = ""};
// The one spec that uses all six argument slots, so no none entry ends its list.
constexpr call_spec spec_mmap{.args = {k::wide, k::wide, k::integer, k::integer, k::fd, k::wide},
    .becomes = lc::mmap, .address_result = true, .handler = handle_mmap,
    .note = "prot and flags bits as Linux's; /dev/fb0 by framebuffer.cpp"};
constexpr call_spec spec_poll{.args = {k::memory_out, k::count, k::integer}, .becomes = lc::ppoll,
    .handler = handle_poll, .note = "timeout in tenths of a tick"};
constexpr call_spec spec_ioctl{.args = {k::fd, k::integer, k::pointer}, .becomes = lc::ioctl,
    .handler = handle_ioctl, .note = "TIOCSCTTY only; FBIOGET_* on /dev/fb0 by framebuffer.cpp"};
constexpr call_spec spec_getdents{.args = {k::fd, k::memory_out, k::count}, .becomes = lc::getdents64,
    .handler = handle_getdents, .note = "linux_dirent64 records"};
constexpr call_spec spec_mount{.args = {k::text, k::path, k::text, k::integer, k::pointer}, .becomes = lc::mount,
    .handler = handle_mount,
    .note = "devtmpfs: tyxemu's /dev, proc: its /proc (read-only), on any directory; "
            "the Linux mount is Linux's procfs below a proc"};
constexpr call_spec spec_socketpair{.args = {k::integer, k::integer, k::integer, k::fds_out},
    .becomes = lc::socketpair, .handler = handle_socketpair,
    .note = "AF_UNIX SOCK_SEQPACKET: one write arrives whole at one read"};
constexpr call_spec spec_attr_set{.args = {k::path, k::text, k::bytes_in, k::count, k::integer},
    .becomes = lc::none, .handler = handle_attr_set, .note = "SQLite beside the root, keyed by inode; flags 0 only"};
constexpr call_spec spec_attr_get{.args = {k::path, k::text, k::bytes_out, k::count}, .becomes = lc::none,
    .handler = handle_attr_get, .note = "at most the capacity is stored"};
constexpr call_spec spec_attr_remove{.args = {k::path, k::text}, .becomes = lc::none, .handler = handle_attr_remove,
    .note = "fails when the attribute is missing"};
constexpr call_spec spec_index_create{.args = {k::text}, .becomes = lc::none, .handler = handle_index_create,
    .note = "values set from now on are found"};
constexpr call_spec spec_index_find{.args = {k::text, k::text, k::memory_out, k::count}, .becomes = lc::none,
    .handler = handle_index_find, .note = "u64 inode numbers, at most the capacity; fails without an index"};

// Positional initialization: the order here must follow call_row's fields. The name is kept as a
// view, so its characters must outlive the table; the macro in table() passes string literals.
call_row named_row(int32_t number, std::string_view name, const call_spec& spec) {
    return {number, name, spec.args, spec.becomes, spec.address_result, spec.gives_to_others, spec.handler, spec.note};
}

// "sys_native_N" names, kept alive for the table's string_views.
std::string_view placeholder_name(int32_t number) {
    static std::deque<std::string> names;  // a deque never moves its elements
    // Each call adds another string, even for a number seen before. It runs only while table()
    // builds its rows, and the language lets one thread do that, so the deque needs no lock.
    names.push_back("sys_native_" + std::to_string(number));
    return names.back();
}

// What isn't set here stays at call_row's defaults, so arg_count() is 0 and the handler is null,
// which marks the number as one that fails. Number 7 would be named "sys_native_7".
call_row placeholder_row(int32_t number) {
    call_row row;
    row.number = number;
    row.name = placeholder_name(number);
    row.note = "no meaning here: fails";
    return row;
}

// find_call's index keeps pointers into this vector, so it must not grow or be reordered once
// built; the const static ensures that.
const std::vector<call_row>& table() {
    static const std::vector<call_row> rows = [] {
        std::vector<call_row> out;
        // Only spares reallocations: a longer list still works, since no pointer to a row is taken
        // before the vector is complete.
        out.reserve(128);
// An entry named open gives the name "sys_open" and the spec spec_open. Rows keep the order of the
// list, so the number order promised by call_rows() rests on the .def file.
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

// Counts up to the first none, so a spec must leave no gap: fd, none, count would give 1. The
// bound of 6 is what stops the loop for mmap.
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
        // A row numbered outside 0 to 511 would be left out here and be found by name only. If two
        // rows shared a number, the later one would win.
        for (const auto& row : table())
            if (row.number >= 0 && row.number < INDEX_SIZE) out[static_cast<std::size_t>(row.number)] = &row;
        return out;
    }();
    // The number may be any 64-bit value, so it is checked before the cast: -1 would otherwise
    // become a huge index. A number in range without a row gives the null pointer the index was
    // filled with.
    if (number < 0 || number >= INDEX_SIZE) return nullptr;
    return index[static_cast<std::size_t>(number)];
}

// A linear scan, unlike the lookup by number. substr(4) drops the "sys_" that every row's name
// starts with; it would throw on a name shorter than four characters, so new kinds of row must
// keep the prefix.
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
        // The first cast drops the high half and the second brings back the sign:
        // 0x00000000FFFFFFFF is read as -1, and 0x0000000100000005 as 5.
        return static_cast<int32_t>(static_cast<uint32_t>(raw));
    default:
        // All 64 bits are kept, so an address with its top bit set comes out negative, and casting
        // it back to uint64_t restores it.
        return static_cast<int64_t>(raw);
    }
}

}  // namespace tyxemu
