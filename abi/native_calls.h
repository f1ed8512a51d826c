// The TyxOS native call numbers, one enumerator per name of
// native_calls.def (native_call::open is 15). The runtime's stubs, tyxemu's
// call table and the fake kernel all read that one list.
#pragma once

#include <stdint.h>

namespace native_call {
enum : int32_t {
#define NATIVE_CALL(number, name) name = number,
#define NATIVE_PLACEHOLDER(number)
#include "abi/native_calls.def"
#undef NATIVE_CALL
#undef NATIVE_PLACEHOLDER
};
}  // namespace native_call
