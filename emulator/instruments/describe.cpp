// How the trace shows a call's arguments: decoded by the row's kinds, its
// memory read from the process itself or from a fast call's record.
#include <array>

#include "instruments/describe.h"
#include "trace_format/escapes.h"
#include "trace_format/trace_line.h"

namespace tyxemu {

namespace {

using trace_format::BUFFER_SHOWN;
using trace_format::hex;
using trace_format::quote;

constexpr std::size_t MAX_LIST_SHOWN = 16;
constexpr std::size_t MAX_STRING_READ = 4096;

// Null is settled before any read, so the trace tells an absent string from an address that cannot
// be read.
std::string shown_string(call_memory& memory, uint64_t address) {
    if (address == 0) return "null";
    auto text = memory.read_string(address, MAX_STRING_READ);
    return text ? quote(*text) : hex(address) + " (bad)";
}

// The count is signed because it comes straight from a call's argument or result; zero or less
// shows an empty string without touching memory.
std::string shown_bytes(call_memory& memory, uint64_t address, int64_t count) {
    if (count <= 0) return quote("");
    std::size_t wanted = static_cast<std::size_t>(count);
    std::size_t read_size = wanted < BUFFER_SHOWN ? wanted : BUFFER_SHOWN;
    std::string bytes(read_size, '\0');
    if (!memory.read(address, bytes.data(), read_size)) return hex(address) + " (bad)";
    std::string out = quote(bytes);
    // quote may already have ended its text with the mark, which must not appear twice.
    if (wanted > read_size && !out.ends_with(trace_format::CUT_MARK)) out += trace_format::CUT_MARK;
    return out;
}

std::string shown_list(call_memory& memory, uint64_t address) {
    if (address == 0) return "null";
    std::string out = "[";
    for (std::size_t i = 0; i < MAX_LIST_SHOWN; i++) {
        uint64_t element = 0;
        // One unreadable element pointer gives up the whole list, whereas a bad string behind a
        // readable pointer spoils only its own entry.
        if (!memory.read(address + i * sizeof element, &element, sizeof element))
            return hex(address) + " (bad)";
        if (element == 0) return out + "]";
        if (i > 0) out += ", ";
        out += shown_string(memory, element);
    }
    return out + ", ...]";
}

std::string shown_ints(call_memory& memory, uint64_t address, std::size_t count) {
    std::array<int32_t, 2> values{};
    // The count is tested first, as the read would otherwise run past the two slots of values.
    if (count > values.size() || !memory.read(address, values.data(), count * sizeof(int32_t)))
        return hex(address) + " (bad)";
    std::string out = "[";
    for (std::size_t i = 0; i < count; i++) out += (i ? ", " : "") + std::to_string(values[i]);
    return out + "]";
}

}  // namespace

// Before the call: every argument. After it: the arguments again with
// what the call filled in, or "" when it filled in nothing worth showing.
std::string describe_args(call_memory& memory, const call_row& row, const std::array<int64_t, 6>& args,
                          const argument_values& raws, bool after, int64_t result) {
    // Set once an output argument is shown with its contents; it decides whether the text after
    // the call is worth returning.
    bool fills = false;
    std::string out;
    for (int i = 0; i < row.arg_count(); i++) {
        auto index = static_cast<std::size_t>(i);
        int64_t value = args[index];
        uint64_t raw = raws[index];
        std::string shown;
        switch (row.args[index]) {
        case arg_kind::integer:
        case arg_kind::fd:
        case arg_kind::pid:
        case arg_kind::count:
            shown = std::to_string(value);
            break;
        case arg_kind::path:
        case arg_kind::text:
            shown = shown_string(memory, raw);
            break;
        case arg_kind::bytes_in:
            // The length is the argument that follows the buffer. A buffer in the sixth place has
            // none after it and is shown as empty.
            shown = shown_bytes(memory, raw, index + 1 < 6 ? args[index + 1] : 0);
            break;
        case arg_kind::bytes_out:
            // The result is the number of bytes filled in, so it bounds what is read. Before the
            // call, or when it failed or gave 0, only the address is shown.
            if (after && result > 0) {
                shown = shown_bytes(memory, raw, result);
                fills = true;
            } else {
                shown = hex(raw);
            }
            break;
        case arg_kind::status_out:
            // The status pointer may be null even when the call succeeds; then nothing was stored
            // and the address is shown.
            if (after && result > 0 && raw != 0) {
                shown = shown_ints(memory, raw, 1);
                fills = true;
            } else {
                shown = hex(raw);
            }
            break;
        case arg_kind::fds_out:
            // Unlike the two kinds above, a result of 0 counts as success here, and both
            // descriptors are read.
            if (after && result >= 0) {
                shown = shown_ints(memory, raw, 2);
                fills = true;
            } else {
                shown = hex(raw);
            }
            break;
        case arg_kind::string_list:
            shown = shown_list(memory, raw);
            break;
        case arg_kind::pointer:
        case arg_kind::memory_out:
        case arg_kind::wide:
            shown = hex(raw);
            break;
        case arg_kind::none:
            break;
        }
        out += (i ? ", " : "") + shown;
    }
    // An empty text tells call_line_text to keep the arguments as they were described before the
    // call.
    return after && !fills ? "" : out;
}

std::string call_line_text(const call_row& row, const std::string& before, const std::string& after, bool returns,
                           int64_t result, const std::string& notes) {
    // Zero and negative results are not marked as addresses, even in a row whose result is one.
    bool address = row.address_result && result > 0;
    // A call that does not return passes no result at all, whatever value result holds.
    return trace_format::call_text(row.name, after.empty() ? before : after,
                                   returns ? std::optional<int64_t>(result) : std::nullopt, address, notes);
}

}  // namespace tyxemu
