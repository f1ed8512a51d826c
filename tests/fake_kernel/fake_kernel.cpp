/*
 * Turns calls of the sys_* stubs into records and has the most recently constructed kernel answer
 * them. A stub packs its arguments with make, or by hand for exec, and dispatch logs the record
 * before it looks for a result: first in the script, then from a handler, then in the model. The
 * model's calls share the descriptor table, the file contents and the clock, so an open or a sleep
 * changes what later calls see. Kernels nest, and have to be destroyed in the reverse order of
 * their construction. Nothing is locked, so calls must not overlap between threads.
 */
#include "fake_kernel.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <sstream>

namespace fake {
namespace {
// Points at the kernel in use without owning it; null when none is alive.
kernel* installed = nullptr;
}  // namespace

// A null vector and one holding only its terminator both give an empty list. Where the difference
// matters, as for exec's environment, the caller tests for null first.
std::vector<std::string> string_vector(char* const* vector) {
    std::vector<std::string> out;
    for (int i = 0; vector != nullptr && vector[i] != nullptr; i++) out.emplace_back(vector[i]);
    return out;
}

// The call table is included inside the switch, so each entry expands to a case and both macros
// have to be defined before it. A placeholder entry 7 gives "native_7", and a number 999 missing
// from the table gives "unknown_999".
std::string call_name(int32_t number) {
    switch (number) {
#define NATIVE_CALL(n, name) \
    case n:                  \
        return #name;
#define NATIVE_PLACEHOLDER(n) \
    case n:                   \
        return "native_" #n;
#include "abi/native_calls.def"
#undef NATIVE_CALL
#undef NATIVE_PLACEHOLDER
    }
    return "unknown_" + std::to_string(number);
}

// The kernel in use is saved before the body replaces it, so the destructor can put it back.
// Descriptors 0 to 2 start with an empty path, which marks the console.
kernel::kernel() : previous_(installed) {
    installed = this;
    for (int32_t fd = 0; fd <= 2; fd++) fds_[fd] = open_file{};
}

kernel::~kernel() { installed = previous_; }

kernel& kernel::current() {
    if (installed == nullptr) {
        // Reporting may return, as it does under GoogleTest, and there is no kernel to hand back,
        // hence the abort.
        report_misuse("a native call was made with no fake kernel installed");
        std::abort();
    }
    return *installed;
}

// Results are queued behind those already waiting, and each answers one call. After script(n, {3,
// -1}) the first call gets 3, the second -1, and the third goes to the handler or the model.
void kernel::script(int32_t number, std::initializer_list<int64_t> results) {
    for (int64_t r : results) scripts_[number].push_back(r);
}

// A second handler for the same number replaces the first.
void kernel::on(int32_t number, handler answer) { handlers_[number] = std::move(answer); }

// Descriptors hold a path and a position, not the text, so one already open reads the new content
// from where it stands.
void kernel::add_file(const std::string& path, const std::string& content) { files_[path] = content; }

// A missing file and an empty one both give an empty string; has_file tells them apart.
std::string kernel::file(const std::string& path) const {
    auto it = files_.find(path);
    return it == files_.end() ? std::string() : it->second;
}

bool kernel::has_file(const std::string& path) const { return files_.count(path) != 0; }

// The console goes too, so the next open in the model gets descriptor 0.
void kernel::close_all() { fds_.clear(); }

bool kernel::is_open(int32_t fd) const { return fds_.count(fd) != 0; }

// The pointer leads into the descriptor table and is good only until that descriptor is closed or
// the kernel goes.
const open_file* kernel::descriptor(int32_t fd) const {
    auto it = fds_.find(fd);
    return it == fds_.end() ? nullptr : &it->second;
}

// This is the running total of bytes written, whereas file gives the content as it stands after
// overwriting.
std::string kernel::written(const std::string& path) const {
    auto it = written_.find(path);
    return it == written_.end() ? std::string() : it->second;
}

std::vector<call_record> kernel::calls_of(int32_t number) const {
    std::vector<call_record> out;
    for (const auto& c : calls) {
        if (c.number == number) out.push_back(c);
    }
    return out;
}

// Only strings and bytes are shown, not integer arguments: an open of /a answered with 3 reads
// open("/a") = 3.
std::string kernel::log() const {
    std::ostringstream out;
    for (const auto& c : calls) {
        out << c.name << "(";
        for (size_t i = 0; i < c.texts.size(); i++) out << (i ? ", " : "") << '"' << c.texts[i] << '"';
        if (!c.bytes.empty()) out << (c.texts.empty() ? "" : ", ") << "bytes=\"" << c.bytes << '"';
        out << ") = " << c.result << "\n";
    }
    return out.str();
}

// Gaps are filled first: with 0 to 2 open the next is 3, but once 1 is closed it is 1.
int32_t kernel::lowest_free_fd() const {
    int32_t fd = 0;
    while (fds_.count(fd) != 0) fd++;
    return fd;
}

int64_t kernel::dispatch(call_record record) {
    record.name = call_name(record.number);
    calls.push_back(record);
    call_record& stored = calls.back();
    // A handler may make native calls of its own, which grow calls and can move its elements. The
    // index still finds this record afterwards, where the reference might not.
    size_t index = calls.size() - 1;
    int64_t result;
    auto script = scripts_.find(record.number);
    // A used-up script stays in the map as an empty queue, so finding the number is not enough.
    if (script != scripts_.end() && !script->second.empty()) {
        result = script->second.front();
        script->second.pop_front();
    } else if (auto h = handlers_.find(record.number); h != handlers_.end()) {
        // The handler works on a copy that stays put if calls grows. What it changes in the record
        // does not reach the log; only its result does.
        call_record copy = stored;
        result = h->second(copy);
    } else {
        result = answer_from_model(stored);
    }
    // A call that ends in an exception, such as the model's exit, does not get here and stays
    // logged with result 0.
    calls[index].result = result;
    return result;
}

// The model: descriptors over named files and the console, and a clock.
int64_t kernel::answer_from_model(call_record& record) {
    namespace nc = native_call;
    // Read before the call is known; where the first argument is a pointer, as for open, the value
    // goes unused.
    const int32_t fd = static_cast<int32_t>(record.args[0]);
    switch (record.number) {
    case nc::open: {
        // Opening does not create a file, whatever the flags say: the path must already be in the
        // model.
        if (files_.count(record.texts[0]) == 0) return -1;
        int32_t new_fd = lowest_free_fd();
        fds_[new_fd] = open_file{record.texts[0], 0};
        return new_fd;
    }
    case nc::close:
        return fds_.erase(fd) != 0 ? 0 : -1;
    case nc::dup: {
        if (fds_.count(fd) == 0) return -1;
        int32_t new_fd = lowest_free_fd();
        fds_[new_fd] = fds_[fd];
        return new_fd;
    }
    case nc::dup2: {
        if (fds_.count(fd) == 0) return -1;
        // Whatever the target number referred to is simply overwritten, and duplicating a
        // descriptor onto itself changes nothing.
        fds_[static_cast<int32_t>(record.args[1])] = fds_[fd];
        return record.args[1];
    }
    case nc::write: {
        auto it = fds_.find(fd);
        if (it == fds_.end()) return -1;
        written_[it->second.path] += record.bytes;
        // Console bytes are kept only in the running total; a named file's content changes as
        // well.
        if (!it->second.path.empty()) {
            std::string& content = files_[it->second.path];
            // Overwrites from the position and grows the text when the bytes run past its end:
            // "hello" at position 3 with "XYZ" becomes "helXYZ". The position must not lie beyond
            // the end, or replace throws.
            content.replace(static_cast<size_t>(it->second.position), record.bytes.size(), record.bytes);
            it->second.position += static_cast<int64_t>(record.bytes.size());
        }
        return static_cast<int64_t>(record.bytes.size());
    }
    case nc::read: {
        auto it = fds_.find(fd);
        // The console has no input in the model, so a test that reads from it needs a script or a
        // handler.
        if (it == fds_.end() || it->second.path.empty()) return -1;
        const std::string& content = files_[it->second.path];
        int64_t available = static_cast<int64_t>(content.size()) - it->second.position;
        // With 10 bytes of text, position 8 and a request for 4, the count is 2. The next read
        // finds 0 available and returns 0 for the end of the file.
        int64_t count = std::min<int64_t>(available, record.args[2]);
        if (count <= 0) return 0;
        std::memcpy(reinterpret_cast<void*>(record.args[1]), content.data() + it->second.position,
                    static_cast<size_t>(count));
        it->second.position += count;
        return count;
    }
    case nc::poll: {
        // A file of the model always has its text ready; a descriptor it
        // does not know is invalid.
        auto* entries = reinterpret_cast<pollfd*>(record.args[0]);
        // Invalid descriptors count as well, since their revents is set too. The requested events
        // and the timeout are not looked at, so poll returns at once.
        int64_t ready = 0;
        for (int64_t i = 0; i < record.args[1]; i++) {
            entries[i].revents = fds_.count(entries[i].fd) != 0 ? POLLIN : POLLNVAL;
            ready++;
        }
        return ready;
    }
    case nc::uptime:
        return now;
    case nc::sleep:
        // No real time passes: with now at 100, a sleep of 50 makes uptime answer 150.
        now += static_cast<int32_t>(record.args[0]);
        return 0;
    case nc::exit:
        // The exception travels through the stub into the test, so code after sys_exit does not
        // run.
        throw process_exit{};
    default:
        // The current call is already in the log, with result 0. If reporting returns, the caller
        // sees -1.
        report_misuse("unexpected native call sys_" + record.name + "\ncalls so far:\n" + log());
        return -1;
    }
}

}  // namespace fake

// The stubs. Integer arguments are recorded as the callee sees them.
namespace {
using fake::call_record;
// Strings and bytes are copied into the record, so a test can check them after the caller's
// buffers are gone. The record has room for six integer arguments, and a null string is noted as
// "(null)".
int64_t make(int32_t number, std::initializer_list<int64_t> args, std::initializer_list<const char*> texts = {},
             std::string bytes = {}) {
    call_record r;
    r.number = number;
    int i = 0;
    for (int64_t a : args) r.args[i++] = a;
    for (const char* t : texts) r.texts.emplace_back(t == nullptr ? "(null)" : t);
    r.bytes = std::move(bytes);
    return fake::kernel::current().dispatch(std::move(r));
}
int64_t ptr(const void* p) { return static_cast<int64_t>(reinterpret_cast<uintptr_t>(p)); }
// A null pointer or a count of zero or less gives no bytes, while the record's arguments still
// show what was passed.
std::string bytes_of(const void* p, int32_t count) {
    return count > 0 && p != nullptr ? std::string(static_cast<const char*>(p), static_cast<size_t>(count)) : std::string();
}
}  // namespace

namespace nc = native_call;
extern "C" {

int32_t sys_fork() { return static_cast<int32_t>(make(nc::fork, {})); }
int32_t sys_exit() { return static_cast<int32_t>(make(nc::exit, {})); }
int32_t sys_read(int32_t fd, void* buffer, int32_t count) {
    return static_cast<int32_t>(make(nc::read, {fd, ptr(buffer), count}));
}
int32_t sys_kill(int32_t pid) { return static_cast<int32_t>(make(nc::kill, {pid})); }
// Built by hand because make has no room for the two vectors. A null environment leaves envp
// unset, unlike an empty one, and the path must not be null.
int32_t sys_exec(const char* path, char* const* argv, char* const* envp) {
    call_record r;
    r.number = nc::exec;
    r.args[0] = ptr(path);
    r.args[1] = ptr(argv);
    r.args[2] = ptr(envp);
    r.texts.emplace_back(path);
    r.argv = fake::string_vector(argv);
    if (envp != nullptr) r.envp = fake::string_vector(envp);
    return static_cast<int32_t>(fake::kernel::current().dispatch(std::move(r)));
}
int32_t sys_dup(int32_t fd) { return static_cast<int32_t>(make(nc::dup, {fd})); }
int32_t sys_sleep(int32_t ticks) { return static_cast<int32_t>(make(nc::sleep, {ticks})); }
int32_t sys_uptime() { return static_cast<int32_t>(make(nc::uptime, {})); }
int32_t sys_open(const char* path, int32_t flags) {
    return static_cast<int32_t>(make(nc::open, {ptr(path), flags}, {path}));
}
int32_t sys_write(int32_t fd, const void* buffer, int32_t count) {
    return static_cast<int32_t>(make(nc::write, {fd, ptr(buffer), count}, {}, bytes_of(buffer, count)));
}
int32_t sys_mknod(const char* path, int32_t major, int32_t minor) {
    return static_cast<int32_t>(make(nc::mknod, {ptr(path), major, minor}, {path}));
}
int32_t sys_mkdir(const char* path) { return static_cast<int32_t>(make(nc::mkdir, {ptr(path)}, {path})); }
int32_t sys_close(int32_t fd) { return static_cast<int32_t>(make(nc::close, {fd})); }
int32_t sys_wait(int32_t pid, int32_t* status, int32_t options) {
    return static_cast<int32_t>(make(nc::wait, {pid, ptr(status), options}));
}
int32_t sys_setsid() { return static_cast<int32_t>(make(nc::setsid, {})); }
int32_t sys_dup2(int32_t old_fd, int32_t new_fd) { return static_cast<int32_t>(make(nc::dup2, {old_fd, new_fd})); }
// The result is returned at full width, because an address would not survive the cut to 32 bits
// that other stubs make.
int64_t sys_mmap(uint64_t address, uint64_t length, int32_t prot, int32_t flags, int32_t fd, int64_t offset) {
    return make(nc::mmap, {static_cast<int64_t>(address), static_cast<int64_t>(length), prot, flags, fd, offset});
}
int32_t sys_poll(pollfd* fds, int32_t count, int32_t timeout) {
    return static_cast<int32_t>(make(nc::poll, {ptr(fds), count, timeout}));
}
// The request is unsigned and widens without a sign: 0x80000000 is recorded as 2147483648, not as
// a negative number.
int32_t sys_ioctl(int32_t fd, uint32_t request, void* argument) {
    return static_cast<int32_t>(make(nc::ioctl, {fd, request, ptr(argument)}));
}
int32_t sys_getdents(int32_t fd, void* buffer, int32_t bytes) {
    return static_cast<int32_t>(make(nc::getdents, {fd, ptr(buffer), bytes}));
}
int32_t sys_mount(const char* source, const char* target, const char* type, uint32_t flags, const void* data) {
    return static_cast<int32_t>(make(nc::mount, {ptr(source), ptr(target), ptr(type), flags, ptr(data)},
                                     {source, target, type}));
}
int32_t sys_socketpair(int32_t domain, int32_t type, int32_t protocol, int32_t* fds) {
    return static_cast<int32_t>(make(nc::socketpair, {domain, type, protocol, ptr(fds)}));
}
int32_t sys_attr_set(const char* path, const char* name, const void* value, int32_t length, int32_t flags) {
    return static_cast<int32_t>(
        make(nc::attr_set, {ptr(path), ptr(name), ptr(value), length, flags}, {path, name}, bytes_of(value, length)));
}
int32_t sys_attr_get(const char* path, const char* name, void* buffer, int32_t capacity) {
    return static_cast<int32_t>(make(nc::attr_get, {ptr(path), ptr(name), ptr(buffer), capacity}, {path, name}));
}
int32_t sys_attr_remove(const char* path, const char* name) {
    return static_cast<int32_t>(make(nc::attr_remove, {ptr(path), ptr(name)}, {path, name}));
}
int32_t sys_index_create(const char* name) { return static_cast<int32_t>(make(nc::index_create, {ptr(name)}, {name})); }
// The ids array is recorded only as a pointer, so a handler that finds something has to fill it
// through args[2].
int32_t sys_index_find(const char* name, const char* value, uint64_t* ids, int32_t capacity) {
    return static_cast<int32_t>(make(nc::index_find, {ptr(name), ptr(value), ptr(ids), capacity}, {name, value}));
}
}
