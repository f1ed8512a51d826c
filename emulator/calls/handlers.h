// What a row's handler sees and what it answers. Handlers live one file
// per family: calls_files.cpp, calls_processes.cpp, calls_time.cpp,
// calls_devices.cpp, calls_sockets.cpp here, and the two kept beside the
// attribute store and the framebuffer: devices/attributes.cpp,
// devices/framebuffer.cpp.
#pragma once

#include <array>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>

#include "calls/call_table.h"
#include "calls/kernel_services.h"
#include "core/tracee.h"
#include "processes/process.h"

namespace tyxemu {

struct framebuffer_options;

struct call_context {
    kernel_services& kernel;  // the machine's state beyond p
    process& p;
    const call_row& row;
    call_in_flight& flight;  // p.flight: arguments, and notes for the finisher
    registers* regs;         // at the entry stop only
    scratch_space* scratch;  // at the entry stop only

    int64_t arg(int i) const { return flight.arg[static_cast<std::size_t>(i)]; }
    uint64_t raw(int i) const { return flight.raw[static_cast<std::size_t>(i)]; }
    // A string argument; nothing when its pointer is bad.
    std::optional<std::string> text(int i) const;
    // The row's Linux call with these arguments (as many as it reads).
    call_action call_linux(std::initializer_list<uint64_t> args = {}, call_finisher finish = nullptr) const;
};

// A handler's answer: skip the call with a result, or let the tracee make
// a Linux call, optionally finishing the result at the exit stop.
struct call_action {
    bool skip = true;
    int64_t result = -1;
    linux_call call;
    std::array<uint64_t, 6> args{};
    // How many arguments the handler gave: the call table's test holds
    // every handler to its Linux call's count.
    std::size_t args_given = 0;
    call_finisher finish = nullptr;

    static call_action done(int64_t result) { return {true, result, linux_calls::none, {}, 0, nullptr}; }
    static call_action fail() { return done(-1); }
    static call_action call_linux(const linux_call& call, std::initializer_list<uint64_t> args = {},
                                  call_finisher finish = nullptr) {
        call_action action{false, 0, call, {}, args.size(), finish};
        std::size_t i = 0;
        for (uint64_t value : args)
            if (i < action.args.size()) action.args[i++] = value;
        return action;
    }
};

inline call_action call_context::call_linux(std::initializer_list<uint64_t> args, call_finisher finish) const {
    return call_action::call_linux(row.becomes, args, finish);
}

// Files (calls_files.cpp).
call_action handle_open(call_context&);
call_action handle_read(call_context&);
call_action handle_write(call_context&);
call_action handle_close(call_context&);
call_action handle_dup(call_context&);
call_action handle_dup2(call_context&);
call_action handle_mkdir(call_context&);
call_action handle_mknod(call_context&);
call_action handle_getdents(call_context&);
call_action handle_mount(call_context&);

// Processes (calls_processes.cpp).
call_action handle_fork(call_context&);
call_action handle_exit(call_context&);
call_action handle_kill(call_context&);
call_action handle_exec(call_context&);
call_action handle_wait(call_context&);
call_action handle_setsid(call_context&);

// Time (calls_time.cpp).
call_action handle_sleep(call_context&);
call_action handle_uptime(call_context&);
call_action handle_poll(call_context&);

// Devices (calls_devices.cpp).
call_action handle_ioctl(call_context&);
call_action handle_mmap(call_context&);

// Socket pairs (calls_sockets.cpp).
call_action handle_socketpair(call_context&);

// File attributes and attribute indexes (attributes.cpp).
call_action handle_attr_set(call_context&);
call_action handle_attr_get(call_context&);
call_action handle_attr_remove(call_context&);
call_action handle_index_create(call_context&);
call_action handle_index_find(call_context&);

// The framebuffer /dev/fb0 (framebuffer.cpp). prepare_framebuffer makes
// its file at start (false when it cannot); the calls are for a descriptor
// marked special_kind::framebuffer.
bool prepare_framebuffer(const framebuffer_options& screen, const std::string& file);
call_action framebuffer_ioctl(call_context&);
call_action framebuffer_mmap(call_context&);
call_action framebuffer_write(call_context&);
// At the end of a run: --fb-png and --fb-dump.
void write_framebuffer_images(const framebuffer_options& screen);

}  // namespace tyxemu
