// The TyxOS call table: one row per number of abi/native_calls.def,
// the same list the runtime's stubs are made from. Every fact about a
// native call is in its row: how its arguments are read and shown, the
// Linux call it becomes (and how many registers that reads, and how it
// comes back), what it fills in, what its result is. The translation, the
// trace and the faults all read from these rows and nothing else.
#pragma once

#include <asm/unistd_64.h>

#include <array>
#include <cstdint>
#include <span>
#include <string_view>

namespace tyxemu {

// How an argument register is read and shown. Integer kinds are signed
// 32-bit (only the low half of the register counts); the rest are 64-bit.
enum class arg_kind : uint8_t {
    none,
    integer,      // any int32
    fd,           // a descriptor
    pid,          // a TyxOS pid
    count,        // a byte or element count
    path,         // a NUL-terminated path
    text,         // a NUL-terminated string
    bytes_in,     // a buffer the call reads; its size is the next argument
    pointer,      // an address, shown in hexadecimal
    wide,         // a 64-bit value (mmap's address, length and offset)
    string_list,  // a NULL-terminated vector of strings (exec)
    // What the call fills in (its out-arguments):
    bytes_out,    // a buffer, as many bytes as the call returns; shown after the call
    status_out,   // one int32 (may be null), filled when the call returns a pid; shown after
    fds_out,      // two int32 descriptors, filled when the call succeeds; shown after
    memory_out,   // memory the call writes in, shown by its address only
};

constexpr bool is_out(arg_kind kind) {
    return kind == arg_kind::bytes_out || kind == arg_kind::status_out || kind == arg_kind::fds_out ||
           kind == arg_kind::memory_out;
}

// How a Linux call comes back to its caller.
enum class linux_return : uint8_t {
    returns,       // with its result, at its exit stop
    never,         // the process is gone (exit_group)
    in_new_image,  // a success is the exec event of a new image; only a failure returns (execve)
};

// A Linux call that a native call becomes: its number, the argument
// registers it reads (those above keep what the native caller put there)
// and how it comes back.
struct linux_call {
    int64_t number = -1;  // -1: none, tyxemu answers the call itself
    int arg_count = 0;
    linux_return comes_back = linux_return::returns;

    bool exists() const { return number >= 0; }
};

// Every Linux call a row or a handler turns into.
namespace linux_calls {
constexpr linux_call none{};
constexpr linux_call fork{__NR_fork, 0};
constexpr linux_call exit_group{__NR_exit_group, 1, linux_return::never};
constexpr linux_call read{__NR_read, 3};
constexpr linux_call execve{__NR_execve, 3, linux_return::in_new_image};
constexpr linux_call dup{__NR_dup, 1};
constexpr linux_call clock_nanosleep{__NR_clock_nanosleep, 4};
constexpr linux_call openat{__NR_openat, 4};
constexpr linux_call write{__NR_write, 3};
constexpr linux_call mkdirat{__NR_mkdirat, 3};
constexpr linux_call close{__NR_close, 1};
constexpr linux_call wait4{__NR_wait4, 4};
constexpr linux_call setsid{__NR_setsid, 0};
constexpr linux_call dup2{__NR_dup2, 2};
constexpr linux_call mmap{__NR_mmap, 6};
constexpr linux_call ppoll{__NR_ppoll, 5};
constexpr linux_call ioctl{__NR_ioctl, 3};
constexpr linux_call getdents64{__NR_getdents64, 3};
constexpr linux_call mount{__NR_mount, 5};
constexpr linux_call socketpair{__NR_socketpair, 4};
}  // namespace linux_calls

struct call_context;
struct call_action;
using call_handler = call_action (*)(call_context&);

struct call_row {
    int32_t number = 0;
    std::string_view name;  // "sys_open"; placeholders are "sys_native_N"
    std::array<arg_kind, 6> args{};
    // What the tracee makes in the call's place, given by the handler's
    // arguments; none: tyxemu does the work and the call is skipped.
    linux_call becomes;
    bool address_result = false;   // the result is an address, shown in hexadecimal
    bool gives_to_others = false;  // others see its effect before it returns (a write's bytes, a close's end of file)
    call_handler handler = nullptr;  // none: the number has no meaning here and always fails
    std::string_view note;

    int arg_count() const;
};

// Every row, in number order.
std::span<const call_row> call_rows();
// The row of a number, or nothing when the list does not have it.
const call_row* find_call(int64_t number);
const call_row* find_call(std::string_view name);  // "open" or "sys_open"

// An argument register as the row's kind reads it.
int64_t decode_argument(arg_kind kind, uint64_t raw);

}  // namespace tyxemu
