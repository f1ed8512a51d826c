// How the trace shows a call: its arguments decoded by the row's kinds,
// its memory read from the process itself or from the copy that a fast
// call's record holds (describe.cpp).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "calls/call_table.h"
#include "core/tracee.h"

namespace tyxemu {

// What the trace reads a call's memory through.
class call_memory {
public:
    virtual ~call_memory() = default;
    virtual bool read(uint64_t address, void* out, std::size_t size) = 0;
    virtual std::optional<std::string> read_string(uint64_t address, std::size_t max_size) = 0;
};
class live_memory final : public call_memory {
public:
    explicit live_memory(tracee_memory& memory) : memory_(memory) {}
    bool read(uint64_t address, void* out, std::size_t size) override { return memory_.read(address, out, size); }
    std::optional<std::string> read_string(uint64_t address, std::size_t max_size) override {
        return memory_.read_string(address, max_size);
    }

private:
    tracee_memory& memory_;
};

// A call's arguments as the trace shows them: before the call every
// argument; after it the arguments again with what the call filled in,
// or "" when it filled in nothing worth showing.
std::string describe_args(call_memory& memory, const call_row& row, const std::array<int64_t, 6>& args,
                          const argument_values& raws, bool after, int64_t result);
// A call's line without its tick, pid and program: the arguments after
// the call where they show more than before it.
std::string call_line_text(const call_row& row, const std::string& before, const std::string& after, bool returns,
                           int64_t result, const std::string& notes);
// A call whose effect other processes can see while it is still in it (a
// write's bytes, a close's end of file): its line's place in the trace is
// its entry; every other call's is its return.
bool gives_to_others(const call_row& row);

}  // namespace tyxemu
