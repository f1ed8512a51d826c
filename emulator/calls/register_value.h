// A signed value as the register word that carries it to a Linux call.
#pragma once

#include <cstdint>

namespace tyxemu {

inline uint64_t as_register(int64_t value) { return static_cast<uint64_t>(value); }

}  // namespace tyxemu
