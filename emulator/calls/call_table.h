// The TyxOS call table: one row per number of abi/native_calls.def,
// the same list the runtime's stubs are made from. The translation, the
// trace and the faults all read from these rows and nothing else.
#pragma once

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
    bytes_out,    // a buffer the call fills; shown after the call
    pointer,      // an address, shown in hexadecimal
    wide,         // a 64-bit value (mmap's address, length and offset)
    string_list,  // a NULL-terminated vector of strings (exec)
};

enum class carried_out : uint8_t {
    rewritten,  // the tracee makes the Linux call that stands for it
    inside,     // tyxemu does the work; the call itself is skipped
    not_yet,    // the row waits for its implementation and fails meanwhile
    no_call,    // a number without a meaning here: always fails
};

struct call_context;
struct call_action;
using call_handler = call_action (*)(call_context&);

struct call_row {
    int32_t number = 0;
    std::string_view name;  // "sys_open"; placeholders are "sys_native_N"
    std::array<arg_kind, 6> args{};
    carried_out how = carried_out::no_call;
    std::string_view linux_call;  // what a rewritten row turns into
    call_handler handler = nullptr;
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
