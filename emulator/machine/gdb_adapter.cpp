#include "machine/gdb_adapter.h"

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <cstring>
#include <utility>

#include "core/say.h"
#include "machine/machine.h"

namespace tyxemu {

namespace {

constexpr uint8_t INT3 = 0xcc;
constexpr unsigned char SYSCALL_INSTRUCTION[] = {0x0f, 0x05};
constexpr uint64_t WORD_ALIGNMENT = sizeof(uint64_t);
constexpr uint64_t BITS_PER_BYTE = 8;
constexpr uint64_t BYTE_MASK = 0xff;
constexpr uint64_t PAGE = 4096;
constexpr uint64_t TRAP_FLAG = 0x100;  // eflags.TF, which single steps set

bool in_routine(uint64_t address) {
    return address >= fast_path::routine_base && address < fast_path::routine_base + fast_path::mapped_size;
}

// Puts byte at address of p's code and gives the byte it replaced: a word
// through PTRACE_PEEKTEXT and PTRACE_POKETEXT while p is stopped, through
// its memory file otherwise (a gdb that leaves while p runs).
std::optional<uint8_t> put_code_byte(process& p, uint64_t address, uint8_t byte) {
    uint64_t aligned = address & ~(WORD_ALIGNMENT - 1);
    uint64_t shift = BITS_PER_BYTE * (address - aligned);
    if (auto word = peek_text(p.pid, aligned)) {
        auto old = static_cast<uint8_t>((*word >> shift) & BYTE_MASK);
        uint64_t changed = (*word & ~(BYTE_MASK << shift)) | (static_cast<uint64_t>(byte) << shift);
        if (poke_text(p.pid, aligned, changed)) return old;
        return std::nullopt;
    }
    uint8_t old = 0;
    if (!p.memory.read(address, &old, 1) || !p.memory.write(address, &byte, 1)) return std::nullopt;
    return old;
}

}  // namespace

gdb_adapter::gdb_adapter(machine& m, std::string program)
    : machine_(m), program_(std::move(program)), server_(*this) {}

process* gdb_adapter::debuggee() const { return pid_ > 0 ? machine_.processes_.find(pid_) : nullptr; }

namespace {

std::optional<std::pair<dev_t, ino_t>> identity_of(int fd_or_minus, const std::string& path) {
    struct stat info{};
    int result = fd_or_minus >= 0 ? fstat(fd_or_minus, &info) : stat(path.c_str(), &info);
    if (result != 0) return std::nullopt;
    return std::make_pair(info.st_dev, info.st_ino);
}

std::optional<std::pair<dev_t, ino_t>> image_of(const process& p) {
    return identity_of(-1, "/proc/" + std::to_string(p.pid) + "/exe");
}

}  // namespace

bool gdb_adapter::is_program(const process& p) const {
    if (program_.empty()) return is_process_one(p);
    unique_fd named = open_in_machine(p.pid, program_);
    auto wanted = named ? identity_of(named.get(), "") : std::nullopt;
    return wanted && wanted == image_of(p);
}

void gdb_adapter::on_image_ready(process& p) {
    auto image = image_of(p);
    if (!claimed_ && !p.is_thread && is_program(p)) {
        claimed_ = true;
        pid_ = p.pid;
        thread_ = p.tyx_pid;
        if (image) image_ = {image->first, image->second};
        stop_wanted_ = SIGTRAP;  // held at its first instruction, as if a step had ended there
        if (!server_.connected())
            say("process " + std::to_string(p.tyx_pid) + " (" + p.program + ") waits for gdb on 127.0.0.1:" +
                std::to_string(server_.port()));
        return;
    }
    if (p.pid != pid_) return;
    // A new image of the same program (process 1's next incarnation) gets
    // gdb's breakpoints again; in another program they would mean nothing.
    if (!image || image_identity{image->first, image->second} != image_) {
        breakpoints_.clear();
        return;
    }
    insert_all(p);
}

void gdb_adapter::insert_all(process& p) {
    for (auto& [address, point] : breakpoints_) {
        auto saved = put_code_byte(p, address, INT3);
        point.inserted = saved.has_value();
        if (saved) point.saved = *saved;
    }
}

void gdb_adapter::remove_all(process& p) {
    for (auto& [address, point] : breakpoints_) {
        if (point.inserted) put_code_byte(p, address, point.saved);
        point.inserted = false;
    }
}

// The routine saves and restores the flags (pushfq, popfq): stepped
// through, it keeps the trap flag of the step, which the kernel then
// takes for the program's own and leaves set.
void gdb_adapter::end_step(process& p) {
    if (!stepping_) return;
    bool had_trap_flag = stepping_->had_trap_flag;
    stepping_.reset();
    registers regs;
    if (had_trap_flag || !get_registers(p.pid, regs) || (regs.eflags & TRAP_FLAG) == 0) return;
    regs.eflags &= ~TRAP_FLAG;
    set_registers(p.pid, regs);
}

void gdb_adapter::hold(process& p, resume_mode mode, int signal, const gdb::stop_report& report) {
    held_ = resume_request{mode, signal};
    end_step(p);
    stop_wanted_.reset();
    gdb::stop_report stop = report;
    stop.thread = p.tyx_pid;
    server_.stopped(stop);
}

bool gdb_adapter::intercept(process& p, resume_mode& mode, int signal) {
    if (p.pid != pid_) return false;
    if (held_) {
        held_ = resume_request{mode, signal};  // still held: gdb lets it go, with tyxemu's latest word
        return true;
    }
    // Between an exec and its routine's placing, the stubs are not what
    // they will be: a stop there waits for the image to be ready.
    if (p.fast.at == fast_path::process_state::stage::mapping) return false;
    if (stop_wanted_) {
        hold(p, mode, signal, {gdb::stop_report::kind::signal, *stop_wanted_, p.tyx_pid, false});
        return true;
    }
    if (!stepping_ || mode == resume_mode::listen) return false;
    registers regs;
    if (!get_registers(p.pid, regs)) return false;
    if (!in_routine(regs.rip) && (stepping_->trapped || regs.rip != stepping_->from)) {
        // Inside a call (its entry, the filter's stop, its fork event) the
        // step is not over: it ends once the call returns.
        if (!inside_system_call(p.pid)) {
            hold(p, mode, signal, {gdb::stop_report::kind::signal, SIGTRAP, p.tyx_pid, false});
            return true;
        }
        if (mode != resume_mode::syscall) mode = resume_mode::syscall;
        return false;
    }
    // A call whose stops tyxemu needs is not stepped over: its syscall
    // stops come first, and the step goes on after them.
    unsigned char next[sizeof SYSCALL_INSTRUCTION] = {};
    bool at_syscall = p.memory.read(regs.rip, next, sizeof next) &&
                      std::memcmp(next, SYSCALL_INSTRUCTION, sizeof next) == 0;
    if (mode == resume_mode::syscall && (p.flight.active || at_syscall)) return false;
    mode = resume_mode::step;
    return false;
}

bool gdb_adapter::on_signal(process& p, int signal) {
    if (p.pid != pid_ || held_) return false;
    if (signal == passed_signal_) {
        passed_signal_ = 0;
        return false;  // gdb sent it: it takes tyxemu's course
    }
    if (signal == SIGTRAP) {
        registers regs;
        if (!get_registers(p.pid, regs)) return false;
        auto hit = breakpoints_.find(regs.rip - 1);
        if (hit != breakpoints_.end() && hit->second.inserted) {
            regs.rip -= 1;  // back at the breakpoint, as gdb expects with swbreak
            set_registers(p.pid, regs);
            hold(p, machine_.mode_in_call(p), 0, {gdb::stop_report::kind::signal, SIGTRAP, p.tyx_pid, true});
            return true;
        }
        if (stepping_) {
            stepping_->trapped = true;
            machine_.resume_process(p, machine_.mode_in_call(p), 0);  // intercept ends the step or goes on
            return true;
        }
    }
    // gdb is told of the signals that would end the process (for process
    // 1: its death), not of those it lets pass anyway (SIGCHLD, job
    // control), nor of one the kernel drops for process 1.
    if (!fatal_for(p, signal)) return false;
    if (is_process_one(p) && !p.death_wanted && sent_from_inside(p.pid)) return false;
    hold(p, machine_.mode_in_call(p), 0, {gdb::stop_report::kind::signal, signal, p.tyx_pid, false});
    held_at_signal_ = signal;
    return true;
}

void gdb_adapter::on_fork(process& parent, process& child, bool shares_memory) {
    // A child keeps no breakpoint of gdb's: it would die of the int3.
    if (parent.pid != pid_ || shares_memory) return;
    for (const auto& [address, point] : breakpoints_)
        if (point.inserted) child.memory.write(address, &point.saved, 1);
}

void gdb_adapter::on_gone(pid_t pid, int status) {
    if (pid != pid_ || pid_ == 0) return;
    pid_ = 0;
    held_.reset();
    stepping_.reset();
    stop_wanted_.reset();
    breakpoints_.clear();
    if (WIFEXITED(status)) server_.stopped({gdb::stop_report::kind::exited, WEXITSTATUS(status), thread_, false});
    else server_.stopped({gdb::stop_report::kind::killed, WTERMSIG(status), thread_, false});
}

// ---- what gdb asks ----

bool gdb_adapter::read_cpu(gdb::cpu_state& cpu) {
    process* p = debuggee();
    return p && held_ && get_registers(p->pid, cpu.general) && get_fp_registers(p->pid, cpu.fpu);
}

bool gdb_adapter::write_cpu(const gdb::cpu_state& cpu) {
    process* p = debuggee();
    return p && held_ && set_registers(p->pid, cpu.general) && set_fp_registers(p->pid, cpu.fpu);
}

std::vector<uint8_t> gdb_adapter::read_memory(uint64_t address, std::size_t size) {
    std::vector<uint8_t> bytes;
    process* p = debuggee();
    if (!p) return bytes;
    // Page by page: what is readable before an unmapped page is an answer.
    while (bytes.size() < size) {
        uint64_t here = address + bytes.size();
        std::size_t piece = PAGE - here % PAGE;
        if (piece > size - bytes.size()) piece = size - bytes.size();
        std::size_t had = bytes.size();
        bytes.resize(had + piece);
        if (!p->memory.read(here, bytes.data() + had, piece)) {
            bytes.resize(had);
            break;
        }
    }
    // gdb sees its breakpoints' bytes as they were, never the int3.
    for (const auto& [at, point] : breakpoints_)
        if (point.inserted && at >= address && at < address + bytes.size()) bytes[at - address] = point.saved;
    return bytes;
}

bool gdb_adapter::write_memory(uint64_t address, const std::vector<uint8_t>& bytes) {
    process* p = debuggee();
    if (!p || !held_ || !p->memory.write(address, bytes.data(), bytes.size())) return false;
    // A write over a breakpoint changes the byte under it; the int3 stays.
    for (auto& [at, point] : breakpoints_) {
        if (!point.inserted || at < address || at >= address + bytes.size()) continue;
        point.saved = bytes[at - address];
        p->memory.write(at, &INT3, 1);
    }
    return true;
}

bool gdb_adapter::insert_breakpoint(uint64_t address) {
    process* p = debuggee();
    if (!p || !held_) return false;
    auto found = breakpoints_.find(address);
    if (found != breakpoints_.end() && found->second.inserted) return true;
    auto saved = put_code_byte(*p, address, INT3);
    if (!saved) return false;
    breakpoints_[address] = {*saved, true};
    return true;
}

bool gdb_adapter::remove_breakpoint(uint64_t address) {
    process* p = debuggee();
    if (!p || !held_) return false;
    auto found = breakpoints_.find(address);
    if (found == breakpoints_.end()) return true;
    if (found->second.inserted && !put_code_byte(*p, address, found->second.saved)) return false;
    breakpoints_.erase(found);
    return true;
}

void gdb_adapter::resume(bool step, int signal) {
    process* p = debuggee();
    if (!p || !held_) return;
    if (step) {
        registers regs;
        if (!get_registers(p->pid, regs)) return;
        stepping_ = gdb_adapter::step{regs.rip, false, (regs.eflags & TRAP_FLAG) != 0};
    }
    release(*p, signal);
}

// The held process goes on with tyxemu's own resume. At a signal gdb was
// told of, gdb decides: with the signal it takes tyxemu's course (process
// 1's death is a reincarnation), without it the signal is dropped.
void gdb_adapter::release(process& p, int signal) {
    resume_request request = *held_;
    held_.reset();
    int at_signal = std::exchange(held_at_signal_, 0);
    if (at_signal != 0) {
        if (signal != 0) machine_.deliver_signal(p, signal);
        else machine_.resume_process(p, request.mode, 0);
        return;
    }
    if (signal != 0) {
        passed_signal_ = signal;
        signal_process(p, signal);
    }
    machine_.resume_process(p, request.mode, request.signal);
}

void gdb_adapter::interrupt() {
    if (pid_ == 0 || held_) return;
    stop_wanted_ = SIGINT;
    tyxemu::interrupt(pid_);
}

void gdb_adapter::attach() {
    if (pid_ == 0 || held_ || stop_wanted_) return;  // not found yet, or stopping already
    stop_wanted_ = SIGTRAP;
    tyxemu::interrupt(pid_);
}

void gdb_adapter::detach() {
    stop_wanted_.reset();
    process* p = debuggee();
    if (p != nullptr) {
        end_step(*p);
        remove_all(*p);
        if (held_) release(*p, held_at_signal_);
    }
    breakpoints_.clear();
}

void gdb_adapter::kill() {
    process* p = debuggee();
    if (p == nullptr) return;
    held_at_signal_ = 0;  // the kill stands in for whatever signal it was held at
    machine_.kernel_.kill_tyx_pid(p->tyx_pid);
    detach();
}

// ---- the machine's part ----

bool machine::start_gdb() {
    gdb_ = std::make_unique<gdb_adapter>(*this, opts_.gdb->program);
    if (auto error = gdb_->listen(opts_.gdb->port)) {
        say(*error);
        stop_machine(EXIT_START_FAILED);
        return false;
    }
    say("gdb listens on 127.0.0.1:" + std::to_string(gdb_->port()));
    return true;
}

}  // namespace tyxemu
