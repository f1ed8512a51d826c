// What an executable file is: a TyxOS native image carries a PT_NOTE owned
// by "TyxOS" of type 1; every other file runs in the Linux personality.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace tyxemu {

struct image_info {
    bool native = false;
    uint64_t entry = 0;
};

// Nothing when the file cannot be read as an ELF64 image at all (a script
// with "#!" is read through its interpreter by the caller, not here).
std::optional<image_info> inspect_image(const std::string& host_path);

}  // namespace tyxemu
