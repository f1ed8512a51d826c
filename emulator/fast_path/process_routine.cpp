#include "fast_path/process_routine.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <cstring>
#include <map>
#include <tuple>

#include "core/host_clock.h"
#include "core/unique_fd.h"

namespace tyxemu::fast_path {

namespace {

constexpr uint64_t NO_FD = ~0ull;
constexpr std::size_t MAX_IMAGE_SIZE = 64 * 1024 * 1024;
// The kernel's internal "restart this call" results seen at a stop inside a call.
constexpr int64_t ERESTARTSYS = -512;
constexpr int64_t ERESTARTNOHAND = -514;

// The stubs of each image file read so far, by its identity: an image is
// read once however often it is started.
using image_key = std::tuple<dev_t, ino_t, int64_t, int64_t, off_t>;

const std::vector<stub>* stubs_of(const std::string& exe) {
    static std::map<image_key, std::vector<stub>> known;
    unique_fd fd(open(exe.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) return nullptr;
    struct stat info{};
    if (fstat(fd.get(), &info) != 0 || info.st_size <= 0 || static_cast<std::size_t>(info.st_size) > MAX_IMAGE_SIZE)
        return nullptr;
    image_key key{info.st_dev, info.st_ino, info.st_mtim.tv_sec, info.st_mtim.tv_nsec, info.st_size};
    auto found = known.find(key);
    if (found == known.end()) {
        // Mapped, not read: a copy on the heap would stay resident once freed.
        auto size = static_cast<std::size_t>(info.st_size);
        void* image = mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd.get(), 0);
        if (image == MAP_FAILED) return nullptr;
        found = known.emplace(key, find_stubs({static_cast<const uint8_t*>(image), size})).first;
        munmap(image, size);
    }
    return &found->second;
}

bool write_all(tracee_memory& memory, uint64_t address, const void* data, std::size_t size) {
    return memory.patch(address, data, size);
}

}  // namespace

std::optional<uint64_t> call_site(const std::string& exe) {
    const std::vector<stub>* stubs = stubs_of(exe);
    if (stubs == nullptr || stubs->empty()) return std::nullopt;
    return stubs->front().address + STUB_CALL_OFFSET;
}

std::optional<registers> begin_routine(const std::string& exe, const registers& regs, const exec_plan& plan,
                                       process_state& state) {
    state = process_state{};
    const std::vector<stub>* stubs = stubs_of(exe);
    if (stubs == nullptr) return std::nullopt;
    // The mapping is made by the image's own stub of the number that is
    // Linux's mmap (a placeholder for TyxOS): it loads the number itself,
    // which matters because the kernel sets rax to execve's result after
    // this stop, and it moves the fourth argument from rcx to r10.
    const stub* mapper = nullptr;
    for (const auto& candidate : *stubs)
        if (candidate.number == SYS_mmap) mapper = &candidate;
    if (mapper == nullptr) return std::nullopt;
    const routine_code& code = routine();
    settings s;
    s.entry = regs.rip;
    s.start_ns = plan.start_ns;
    s.tick_ns = plan.tick_ns;
    s.framebuffer_device = plan.framebuffer_device;
    s.framebuffer_inode = plan.framebuffer_inode;
    s.state_device = plan.state_device;
    s.flags = (plan.count_calls ? FLAG_COUNT_CALLS : 0) | (plan.record_calls ? FLAG_RECORD_CALLS : 0) |
              (plan.begin_in_routine && plan.state_socket ? FLAG_STATE_SOCKET : 0);
    for (std::size_t n = 0; n < table_size; n++) {
        auto kind = fast_kind(static_cast<int64_t>(n));
        if (kind && plan.fast(static_cast<int32_t>(n))) s.table[n] = *kind;
    }
    // With no fast call the routine still serves: tyxemu makes calls from it.
    state.patches = stub_patches(*stubs, [&](int32_t n) {
        return n >= 0 && static_cast<std::size_t>(n) < table_size && s.table[n] != KIND_FORWARD;
    }, code.entry);
    state.written = s;
    state.entry_registers = regs;
    state.mapper = mapper->address;
    state.begins_in_routine = plan.begin_in_routine;
    state.at = process_state::stage::mapping;

    registers mapping = regs;
    mapping.rip = mapper->address;
    mapping.rdi = routine_base;
    mapping.rsi = mapped_size;
    mapping.rdx = PROT_READ | PROT_EXEC;
    mapping.rcx = MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE;
    mapping.r8 = NO_FD;
    mapping.r9 = 0;
    return mapping;
}

namespace {

registers entering(const process_state& state) {
    registers regs = state.entry_registers;
    if (state.begins_in_routine) regs.rip = routine().begin;
    return regs;
}

}  // namespace

registers finish_routine(tracee_memory& memory, int64_t result, process_state& state) {
    constexpr uint32_t COUNTING = FLAG_COUNT_CALLS | FLAG_RECORD_CALLS;
    if (state.mapping_counters) {
        state.mapping_counters = false;
        state.at = process_state::stage::ready;
        // Without its counter page the routine neither counts nor records.
        if (result != static_cast<int64_t>(counters_address)) {
            uint32_t flags = state.written.flags & ~COUNTING;
            if (memory.patch(flags_address, &flags, sizeof flags)) state.written.flags = flags;
        }
        return entering(state);
    }
    state.at = process_state::stage::none;
    registers plain = state.entry_registers;
    plain.rip = state.written.entry;  // the slow path: the image's own entry
    if (result != static_cast<int64_t>(routine_base)) return plain;
    auto pages = mapped_pages(state.written);
    if (!write_all(memory, routine_base, pages.data(), pages.size())) return plain;
    // The routine is in place before any stub leads to it.
    for (const auto& p : state.patches)
        if (!write_all(memory, p.address, p.bytes.data(), p.bytes.size())) break;
    if ((state.written.flags & COUNTING) == 0) {
        state.at = process_state::stage::ready;
        return entering(state);
    }
    state.at = process_state::stage::mapping;
    state.mapping_made = false;
    state.mapping_counters = true;
    registers mapping = state.entry_registers;
    mapping.rip = state.mapper;
    mapping.rdi = counters_address;
    mapping.rsi = COUNTER_MAPPED_PAGES * page_size;
    mapping.rdx = PROT_READ | PROT_WRITE;
    mapping.rcx = MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE;
    mapping.r8 = NO_FD;
    mapping.r9 = 0;
    return mapping;
}

bool waiting_in_routine_poll(const registers& regs) {
    auto result = static_cast<int64_t>(regs.rax);
    return regs.rip == routine().linux_return && regs.orig_rax == SYS_ppoll &&
           (result == ERESTARTNOHAND || result == ERESTARTSYS || result == -EINTR);
}

void sync_settings(tracee_memory& memory, process_state& state, const std::vector<int>& special_fds,
                   bool child_ended) {
    if (!state.ready()) return;
    settings wanted;
    wanted.flags = state.written.flags & ~static_cast<uint32_t>(FLAG_ALL_FDS_SPECIAL);
    for (int fd : special_fds) wanted.mark_special(fd);
    if (wanted.flags != state.written.flags) {
        if (memory.patch(flags_address, &wanted.flags, sizeof wanted.flags)) state.written.flags = wanted.flags;
    }
    if (std::memcmp(wanted.special_fds, state.written.special_fds, sizeof wanted.special_fds) != 0) {
        if (memory.patch(special_fds_address, wanted.special_fds, sizeof wanted.special_fds))
            std::memcpy(state.written.special_fds, wanted.special_fds, sizeof wanted.special_fds);
    }
    uint32_t ended = child_ended ? 1 : 0;
    if (ended != state.written.child_ended) {
        if (memory.patch(child_ended_address, &ended, sizeof ended)) state.written.child_ended = ended;
    }
}

uint64_t take_fast_calls(tracee_memory& memory, process_state& state) {
    if (!state.ready() || (state.written.flags & FLAG_COUNT_CALLS) == 0) return 0;
    uint64_t now = 0;
    if (!memory.read(fast_calls_address, &now, sizeof now) || now < state.fast_calls_seen) return 0;
    uint64_t made = now - state.fast_calls_seen;
    state.fast_calls_seen = now;
    return made;
}

bool records_calls(const process_state& state) {
    return state.ready() && (state.written.flags & FLAG_RECORD_CALLS) != 0;
}

taken_records take_records(tracee_memory& memory, process_state& state) {
    taken_records taken;
    record_counts counts;
    // Before the start code has mapped the records there is nothing to read.
    if (!records_calls(state) || !memory.read(counters_address, &counts, sizeof counts)) return taken;
    if (counts.lost > state.records_lost_seen) taken.lost = counts.lost - state.records_lost_seen;
    state.records_lost_seen = counts.lost;
    taken.giving_since_ns = counts.giving_since[0] * NS_PER_SECOND + counts.giving_since[1];
    if (counts.made == counts.taken) return taken;
    // The page is the program's to write too: counts that cannot be the
    // routine's start the ring afresh.
    uint64_t waiting = counts.made - counts.taken;
    if (counts.made < counts.taken || waiting > RECORD_COUNT) waiting = 0;
    // At most two runs of the ring, each in one read.
    std::vector<uint8_t> bytes;
    for (uint64_t next = counts.taken; next < counts.taken + waiting;) {
        uint64_t slot = next & (RECORD_COUNT - 1);
        uint64_t run = std::min<uint64_t>(counts.taken + waiting - next, RECORD_COUNT - slot);
        bytes.resize(run * RECORD_SIZE);
        if (!memory.read(records_address + slot * RECORD_SIZE, bytes.data(), bytes.size())) break;
        for (uint64_t i = 0; i < run; i++) {
            call_record& record = taken.records.emplace_back();
            std::memcpy(&record, bytes.data() + i * RECORD_SIZE, sizeof record);
            if (record.data_size > RECORD_DATA_MAX) record.data_size = RECORD_DATA_MAX;
        }
        next += run;
    }
    memory.write(counters_address + COUNTER_RECORDS_TAKEN, &counts.made, sizeof counts.made);
    state.records_taken = counts.made;
    return taken;
}

record_look look_at_records(tracee_memory& memory, const process_state& state) {
    record_look look;
    record_counts counts;
    if (!records_calls(state) || !memory.read(counters_address, &counts, sizeof counts)) return look;
    look.made_more = counts.made != state.records_taken;
    look.giving_since_ns = counts.giving_since[0] * NS_PER_SECOND + counts.giving_since[1];
    return look;
}

}  // namespace tyxemu::fast_path
