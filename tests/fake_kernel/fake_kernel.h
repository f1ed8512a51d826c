// A fake TyxOS kernel for unit tests of native modules compiled for the
// host. It provides every named sys_* stub, records each call with its
// decoded arguments, and answers from a script, from a handler, or from a
// small model of descriptors and files. A call that nothing answers fails
// the test by name.
//
// The kernel itself (fake_kernel.cpp) needs no GoogleTest: a unit test
// links it with fake_kernel_gtest.cpp (library fake_kernel), where a misuse
// fails the running test; a fuzz target compiles it with
// fake_kernel_abort.cpp, where a misuse aborts for the fuzzer to report.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "native.h"

namespace fake {

struct call_record {
    int32_t number = 0;
    std::string name;
    int64_t args[6] = {};
    std::vector<std::string> texts;  // string arguments, in order
    std::string bytes;               // bytes handed to the kernel (write, attr_set, ...)
    std::vector<std::string> argv;   // exec's argument vector
    std::optional<std::vector<std::string>> envp;  // exec's environment; nullopt: null vector
    int64_t result = 0;
};

// Thrown by sys_exit so that a test sees a program end where it would end.
struct process_exit {};

using handler = std::function<int64_t(call_record&)>;

struct open_file {
    std::string path;  // "" for the console
    int64_t position = 0;
};

class kernel {
public:
    kernel();
    ~kernel();
    kernel(const kernel&) = delete;
    kernel& operator=(const kernel&) = delete;

    static kernel& current();

    // Results for the next calls of a number, used before any handler.
    void script(int32_t number, std::initializer_list<int64_t> results);
    // Answers every call of a number that the script does not.
    void on(int32_t number, handler answer);

    // Descriptor and file model used when no script or handler answers
    // open, read, write, close, dup, dup2, poll (paths are taken as they
    // stand; a file is always ready to read).
    void add_file(const std::string& path, const std::string& content);
    std::string file(const std::string& path) const;
    bool has_file(const std::string& path) const;
    void close_all();  // no descriptor open (the console starts on 0 to 2)
    bool is_open(int32_t fd) const;
    const open_file* descriptor(int32_t fd) const;

    // Everything written to a path ("" is the console) in order.
    std::string written(const std::string& path = "") const;
    // Shorthand: the console's bytes.
    std::string console() const { return written(""); }

    // Clock: uptime answers now; sleep advances it.
    int32_t now = 0;

    std::vector<call_record> calls;
    std::vector<call_record> calls_of(int32_t number) const;
    // "name(args)" one per line, for readable failure messages.
    std::string log() const;

    int64_t dispatch(call_record record);

    // Lets a handler hand a call it does not want on to the model (e.g. a
    // channel on one descriptor while files still come from the model).
    int64_t model(call_record& record) { return answer_from_model(record); }

private:
    int64_t answer_from_model(call_record& record);
    int32_t lowest_free_fd() const;

    std::map<int32_t, std::deque<int64_t>> scripts_;
    std::map<int32_t, handler> handlers_;
    std::map<std::string, std::string> files_;
    std::map<std::string, std::string> written_;
    std::map<int32_t, open_file> fds_;
    kernel* previous_ = nullptr;
};

std::string call_name(int32_t number);
// A call nothing answers, or one made with no kernel installed: the one
// place the two ways of failing differ.
void report_misuse(const std::string& what);
std::vector<std::string> string_vector(char* const* vector);

}  // namespace fake
