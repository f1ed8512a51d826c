// The fast calls in the trace. Under --trace the routine leaves a record
// of each call it makes in the process's own record ring (routine_layout.h),
// and tyxemu takes the records of every process whenever it writes a line
// of its own, at every stop, before a control command, every
// RECORD_TAKING_MS while the machine runs, and when the routine stops at
// its record trap (a full ring, or a call whose memory it could not read).
// Each record becomes the line the slow path would have written; the
// records taken at once are merged by the time each call returned, and
// each process's keep their order.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <vector>

#include "core/host_clock.h"
#include "machine/machine.h"
#include "trace_format/trace_line.h"

namespace tyxemu {

namespace {


int64_t as_ns(const int64_t (&time)[2]) { return time[0] * NS_PER_SECOND + time[1]; }

// Which argument the routine copied the record's data from, by its kind.
std::optional<std::size_t> data_argument(int64_t number) {
    auto kind = fast_path::fast_kind(number);
    if (!kind) return std::nullopt;
    switch (*kind) {
    case KIND_OPEN:
        return 0;
    case KIND_READ:
    case KIND_GETDENTS:
    case KIND_WRITE:
    case KIND_WAIT:
        return 1;
    case KIND_SOCKETPAIR:
        return 3;
    default:
        return std::nullopt;
    }
}

// The memory of a call as its record holds it: the bytes the routine
// copied from one argument's address, and nothing else.
class record_memory final : public call_memory {
public:
    explicit record_memory(const fast_path::call_record& record) : record_(record) {
        if (auto index = data_argument(record.number)) address_ = record.args[*index];
    }
    bool read(uint64_t address, void* out, std::size_t size) override {
        if (!address_ || address != *address_ || size > record_.data_size) return false;
        std::memcpy(out, record_.data, size);
        return true;
    }
    // A path is copied up to its end or one byte past what the trace shows.
    std::optional<std::string> read_string(uint64_t address, std::size_t max_size) override {
        if (!address_ || address != *address_) return std::nullopt;
        std::string text(reinterpret_cast<const char*>(record_.data), std::min<std::size_t>(record_.data_size, max_size));
        return text;
    }

private:
    const fast_path::call_record& record_;
    std::optional<uint64_t> address_;
};

}  // namespace

bool gives_to_others(const call_row& row) { return row.gives_to_others; }

bool machine::at_record_trap(const process& p) const {
    registers regs;
    return fast_path::records_calls(p.fast) && get_registers(p.pid, regs) &&
           regs.rip == fast_path::routine().record_trap + 1;
}

void machine::take_fast_records(bool everything) {
    if (!tracing()) return;
    tyxinit_.settle();  // a write the trace shows is the file's content already
    const int64_t tick_ns = opts_.tick_us * NS_PER_US;
    int64_t giving_since = 0;
    auto hold_from = [&](int64_t since) {
        if (since > 0 && (giving_since == 0 || since < giving_since)) giving_since = since;
    };
    const int64_t taking_began = monotonic_ns();
    processes_.for_each([&](process& p) {
        if (p.is_thread || !fast_path::records_calls(p.fast)) return;
        fast_path::taken_records taken = fast_path::take_records(p.memory, p.fast);
        hold_from(taken.giving_since_ns);
        for (const auto& record : taken.records) {
            const call_row* row = find_call(record.number);
            if (row == nullptr) continue;
            argument_values raws{};
            std::array<int64_t, 6> args{};
            for (std::size_t i = 0; i < raws.size(); i++) {
                raws[i] = record.args[i];
                args[i] = decode_argument(row->args[i], raws[i]);
            }
            // A record without the call's memory was made just before the
            // routine stopped at its trap, where the memory is as the call left it.
            record_memory copied(record);
            live_memory live(p.memory);
            call_memory& memory = (record.flags & RECORD_FLAG_READ_MEMORY) ? static_cast<call_memory&>(live) : copied;
            std::string before = tyxemu::describe_args(memory, *row, args, raws, false, 0);
            std::string after = tyxemu::describe_args(memory, *row, args, raws, true, record.result);
            std::string note;
            if (fast_path::fast_kind(record.number) == KIND_POLL && p.fast_poll_cut) {
                note = "a child ended";
                p.fast_poll_cut = false;
            }
            int64_t entered = as_ns(record.entry_time) - start_ns_;
            trace_.add(gives_to_others(*row) ? as_ns(record.entry_time) : as_ns(record.exit_time),
                       entered > 0 ? static_cast<uint64_t>(entered / tick_ns) : 0, p.tyx_pid, p.program,
                       call_line_text(*row, before, after, true, record.result, note));
        }
        if (taken.lost > 0)
            trace_.add(0, uptime_ticks(), p.tyx_pid, p.program,
                       trace_format::event_text(std::to_string(taken.lost) + " fast calls not traced"));
    });
    // The processes were read one after another: one that began a giving
    // call, or made more records, after its turn may have been seen by one
    // read later. Whatever came after the taking began then waits.
    processes_.for_each([&](process& p) {
        if (p.is_thread || !fast_path::records_calls(p.fast)) return;
        fast_path::record_look look = fast_path::look_at_records(p.memory, p.fast);
        hold_from(look.giving_since_ns);
        if (look.made_more) hold_from(taking_began);
    });
    trace_.set_giving_since(giving_since);
    release_held_lines(everything);
}

void machine::release_held_lines(bool everything) {
    if (!trace_.holding()) return;
    int64_t giving_since = trace_.giving_since();
    // A giving call that stopped at tyxemu: its line comes at its exit stop.
    processes_.for_each([&](const process& p) {
        if (!p.flight.active || p.flight.row == nullptr || !gives_to_others(*p.flight.row)) return;
        if (giving_since == 0 || p.flight.entry_ns < giving_since) giving_since = p.flight.entry_ns;
    });
    trace_.release(giving_since, everything);
}

}  // namespace tyxemu
