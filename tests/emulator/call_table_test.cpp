// The call table against the one list of call numbers, against Linux,
// against what its handlers really do, and against the stubs the runtime
// built from the list.
#include <asm/unistd_64.h>
#include <elf.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "abi/call_arguments.h"
#include "calls/call_table.h"
#include "calls/handlers.h"
#include "core/image.h"
#include "machine/kernel_state.h"
#include "temp_folder.h"

namespace {

using namespace tyxemu;

// Holds the rows of the call table to several sources that do not depend on each other. One list
// is expanded from a .def file, one table of Linux facts is written by hand, the handlers run
// inside the test's own process, and the stub numbers are read out of an ELF program's symbol
// table. The listed entries feed the first two table tests, and stub_numbers feeds the one on the
// runtime. A last test changes bytes of that same program to show what makes inspect_image call an
// image native.
struct listed {
    int32_t number;
    std::string name;
    bool named;
};

// The include expands into one initializer per line of the .def file, so the vector follows that
// file by itself. The # operator turns the name into text: NATIVE_CALL(1, fork) becomes {1,
// "sys_fork", true}. The vector is static, so pointers to its entries stay valid between calls.
const std::vector<listed>& listed_calls() {
    static const std::vector<listed> calls = {
#define NATIVE_CALL(number, name) {number, "sys_" #name, true},
#define NATIVE_PLACEHOLDER(number) {number, "sys_native_" #number, false},
#include "abi/native_calls.def"
#undef NATIVE_CALL
#undef NATIVE_PLACEHOLDER
    };
    return calls;
}

TEST(CallTable, HasOneRowPerListedNumberAndNoOther) {
    std::map<int32_t, const listed*> by_number;
    for (const auto& call : listed_calls()) by_number[call.number] = &call;
    // The loop below probes only -1 to 1023, so a row outside that range would show only here, as
    // a difference in size.
    EXPECT_EQ(call_rows().size(), listed_calls().size());
    // Starting at -1 also covers a negative number, which must give null like any other number
    // that is not listed.
    for (int32_t number = -1; number < 1024; number++) {
        const call_row* row = find_call(number);
        auto entry = by_number.find(number);
        if (entry == by_number.end()) {
            EXPECT_EQ(row, nullptr) << number;
            continue;
        }
        // Fatal, because the checks that follow read through the pointer.
        ASSERT_NE(row, nullptr) << number;
        EXPECT_EQ(row->name, entry->second->name);
        if (entry->second->named) {
            EXPECT_NE(row->handler, nullptr) << row->name;
        } else {
            EXPECT_EQ(row->handler, nullptr) << row->name << ": a placeholder always fails";
            EXPECT_FALSE(row->becomes.exists()) << row->name;
        }
    }
}

// What each native call is, written down here on its own, from Linux's
// side: the Linux call it becomes (none: tyxemu answers it), how many
// argument registers that call reads and how it comes back; and which
// arguments the call fills in, whether its result is an address, whether
// others see its effect before it returns. Every named row must agree, and
// every one is here.
struct call_facts {
    // Without the "sys_" that the row's own name carries; find_call takes this short form.
    std::string_view call;
    int64_t linux_number;  // -1: none
    // Counts the registers of the Linux call, not the native arguments. It is compared only when
    // there is a Linux call, so the entries with NONE hold a filler here and in comes_back.
    int linux_args;
    linux_return comes_back;
    // Positions among the native arguments, from 0 and in ascending order: the {1} of read is its
    // buffer, the {3} of socketpair its array of two descriptors.
    std::vector<std::size_t> filled;  // out-arguments
    bool address_result = false;
    bool gives_to_others = false;
};

const std::vector<call_facts>& facts() {
    constexpr int64_t NONE = -1;
    using r = linux_return;
    // The Linux call often reads more registers than the native call has arguments. A sleep is
    // given one value in the handler test below, yet clock_nanosleep reads 4; open becomes openat,
    // which also reads 4. An entry that ends in "false, true" sets only gives_to_others.
    static const std::vector<call_facts> all = {
        {"fork", __NR_fork, 0, r::returns, {}},
        {"exit", __NR_exit_group, 1, r::never, {}},
        {"read", __NR_read, 3, r::returns, {1}},
        {"kill", NONE, 0, r::returns, {}},
        {"exec", __NR_execve, 3, r::in_new_image, {}},
        {"dup", __NR_dup, 1, r::returns, {}},
        {"sleep", __NR_clock_nanosleep, 4, r::returns, {}},
        {"uptime", NONE, 0, r::returns, {}},
        {"open", __NR_openat, 4, r::returns, {}},
        {"write", __NR_write, 3, r::returns, {}, false, true},
        {"mknod", NONE, 0, r::returns, {}},
        {"mkdir", __NR_mkdirat, 3, r::returns, {}},
        {"close", __NR_close, 1, r::returns, {}, false, true},
        {"wait", __NR_wait4, 4, r::returns, {1}},
        {"setsid", __NR_setsid, 0, r::returns, {}},
        {"dup2", __NR_dup2, 2, r::returns, {}, false, true},
        {"mmap", __NR_mmap, 6, r::returns, {}, true},
        {"poll", __NR_ppoll, 5, r::returns, {0}},
        {"ioctl", __NR_ioctl, 3, r::returns, {}},
        {"getdents", __NR_getdents64, 3, r::returns, {1}},
        {"mount", __NR_mount, 5, r::returns, {}},
        {"socketpair", __NR_socketpair, 4, r::returns, {3}},
        {"attr_set", NONE, 0, r::returns, {}},
        {"attr_get", NONE, 0, r::returns, {2}},
        {"attr_remove", NONE, 0, r::returns, {}},
        {"index_create", NONE, 0, r::returns, {}},
        {"index_find", NONE, 0, r::returns, {2}},
    };
    return all;
}

TEST(CallTable, EveryRowSaysWhatLinuxMakesOfTheCall) {
    std::size_t named = 0;
    for (const auto& call : listed_calls()) named += call.named ? 1 : 0;
    // The loop below starts from the facts, so it would not notice a named call that they lack;
    // comparing the counts does.
    EXPECT_EQ(facts().size(), named) << "a named call without its facts here";
    for (const auto& fact : facts()) {
        const call_row* row = find_call(fact.call);
        ASSERT_NE(row, nullptr) << fact.call;
        SCOPED_TRACE(row->name);
        // Compared for every fact: a call that tyxemu answers itself must hold -1 here, the value
        // of NONE.
        EXPECT_EQ(row->becomes.number, fact.linux_number) << "the Linux call it becomes";
        if (fact.linux_number >= 0) {
            EXPECT_EQ(row->becomes.arg_count, fact.linux_args) << "the registers its Linux call reads";
            EXPECT_EQ(row->becomes.comes_back, fact.comes_back);
        }
        // Filled in ascending order, and vectors compare element by element, so the facts must
        // list their positions in that order too.
        std::vector<std::size_t> filled;
        for (std::size_t i = 0; i < row->args.size(); i++)
            if (is_out(row->args[i])) filled.push_back(i);
        EXPECT_EQ(filled, fact.filled) << "its out-arguments";
        EXPECT_EQ(row->address_result, fact.address_result);
        EXPECT_EQ(row->gives_to_others, fact.gives_to_others);
    }
}

// The machine as the handlers below need it: the clock, paths resolved
// as this process would, and tyxemu's own part of a mount done. Anything
// else a handler asks for fails the test by name.
class calls_only_kernel final : public kernel_services {
public:
    // From microseconds to nanoseconds, using the default options: a tick of 500 would give
    // 500000.
    int64_t tick_ns() const override { return options{}.tick_us * 1000; }
    // The comma operator records the failure first and then yields a value of the right type. The
    // handler can go on, and the test reports what was asked for instead of stopping there.
    uint64_t uptime_ticks() const override { return unexpected("uptime_ticks"), 0; }
    const std::string& root() const override { return unexpected("root"), root_; }
    // The tyxemu:: is needed: inside this class the plain name finds this member, which hides the
    // free function and takes other arguments.
    unique_fd open_in_machine(const process& p, const std::string& path) const override {
        return tyxemu::open_in_machine(p.pid, path);
    }
    bool is_kernel_node(const struct stat&) const override { return unexpected("is_kernel_node"), false; }
    // Mounts nothing. It keeps the type and target as text for the test to read afterwards, and
    // reports success so that the handler goes on to its Linux call.
    bool mount(const process&, const std::string& type, const std::string& target) override {
        mounted_ = type + " at " + target;
        return true;
    }
    bool make_console_node(const process&, const std::string&) override { return unexpected("make_console_node"), false; }
    // A plain no without a recorded failure, unlike is_framebuffer: a handler may ask this on its
    // way to the Linux call.
    bool is_tyxinit(const struct stat&) const override { return false; }
    bool tyxinit_write(const std::string&) override { return unexpected("tyxinit_write"), false; }
    void settle_tyxinit() override {}
    bool is_framebuffer(const process&, int) const override { return unexpected("is_framebuffer"), false; }
    bool kill_tyx_pid(int32_t) override { return unexpected("kill_tyx_pid"), false; }
    bool reincarnates(const process&) const override { return false; }
    call_action reincarnation_call(call_context&) override { return unexpected("reincarnation_call"), call_action::fail(); }

    const std::string& mounted() const { return mounted_; }

private:
    // ADD_FAILURE does not end the test, so one run can name several unexpected requests.
    static void unexpected(const char* what) { ADD_FAILURE() << "a handler asked the kernel for " << what; }
    std::string root_ = "/";
    std::string mounted_;
};

// A handler run for real, on this test's own process as the tracee, with
// arguments that take it to its Linux call.
class handler_run {
public:
    // The process described is the test itself, so the addresses of the test's own buffers are
    // valid in the memory that the handlers work on.
    handler_run() {
        process_.pid = getpid();
        process_.tyx_pid = 2;  // not process 1: an exit is an exit
        process_.memory.rebind(getpid());
    }

    // Sets up one call as a handler finds it at entry and returns the action the handler chose.
    // The Linux call named in that action is not made here, so the test goes on after the rows for
    // exit and exec.
    call_action run(const call_row& row, const argument_values& raws) {
        call_in_flight& flight = process_.flight;
        // Clears what the row before left behind, since one process object serves all the rows.
        flight = call_in_flight{};
        flight.row = &row;
        flight.raw = raws;
        // Both forms are kept: the raw register and the value decoded by the argument's kind. A
        // pid of 0x00000000ffffffff stays so in raw and becomes -1 in arg.
        for (std::size_t i = 0; i < raws.size(); i++) flight.arg[i] = decode_argument(row.args[i], raws[i]);
        registers regs{};
        // The stack grows downwards, so the pointer starts one past the end of the array. Its size
        // is a multiple of 16 and it is aligned to 16, which leaves rsp aligned as well.
        regs.rsp = reinterpret_cast<uint64_t>(stack_.data() + stack_.size());
        scratch_space scratch(process_.memory, regs.rsp);
        call_context ctx{kernel_, process_, row, flight, &regs, &scratch};
        return row.handler(ctx);
    }

    const calls_only_kernel& kernel() const { return kernel_; }

private:
    calls_only_kernel kernel_;
    process process_;
    alignas(16) std::array<unsigned char, 8192> stack_{};  // where a handler places what its Linux call reads
};

uint64_t address(const void* data) { return reinterpret_cast<uint64_t>(data); }

TEST(CallTable, EveryHandlerMakesItsRowsLinuxCallWithTheRegistersItReads) {
    static char buffer[64] = "hello";
    static char path[] = "/";
    static char program[] = "/bin/true";
    static char* vector[] = {program, nullptr};
    static int32_t pair[2] = {};
    static int32_t status = 0;
    static tyxos::pollfd polled[1] = {};
    static char mount_point[] = "/mnt";
    static char proc_type[] = "proc";
    // Going through uint32_t keeps the upper half of the register zero. A -1 becomes
    // 0x00000000ffffffff, not 64 set bits, and decoding has to recover the sign.
    const uint64_t ANY_CHILD = static_cast<uint32_t>(tyxos::WAIT_ANY_CHILD);
    // These are raw register contents, which is why buffers appear as integer addresses. The keys
    // are call names without "sys_".
    const std::map<std::string_view, argument_values> cases = {
        {"fork", {}},
        {"exit", {}},
        {"read", {0, address(buffer), sizeof buffer}},
        {"exec", {address(program), address(vector), 0}},
        {"dup", {0}},
        {"sleep", {5}},
        {"open", {address(path), tyxos::OPEN_READ}},
        {"write", {1, address(buffer), 5}},
        {"mkdir", {address(path)}},
        {"close", {99}},
        {"wait", {ANY_CHILD, address(&status), 0}},
        {"setsid", {}},
        {"dup2", {0, 99}},
        {"mmap", {0, 4096, tyxos::MMAP_READ, tyxos::MMAP_PRIVATE, static_cast<uint32_t>(-1), 0}},
        {"poll", {address(polled), 1, 10}},
        {"ioctl", {0, tyxos::IOCTL_SET_CONTROLLING_TERMINAL, 0}},
        {"getdents", {0, address(buffer), sizeof buffer}},
        {"socketpair", {tyxos::SOCKET_LOCAL, tyxos::SOCKET_STREAM, tyxos::SOCKET_DEFAULT_PROTOCOL, address(pair)}},
        // Its Linux call, Linux's procfs below tyxemu's /proc, comes after tyxemu's own mount.
        {"mount", {0, address(mount_point), address(proc_type)}},
    };
    handler_run handlers;
    // Goes over the rows, not the cases, so a row that gains a Linux call without a case here
    // fails.
    for (const auto& row : call_rows()) {
        if (!row.becomes.exists()) continue;
        SCOPED_TRACE(row.name);
        // Drops the "sys_": "sys_read" is looked up as "read".
        auto arguments = cases.find(row.name.substr(4));
        ASSERT_NE(arguments, cases.end()) << "a call with a Linux call needs a case here";
        call_action action = handlers.run(row, arguments->second);
        ASSERT_FALSE(action.skip) << "the handler made no Linux call";
        EXPECT_EQ(action.call.number, row.becomes.number);
        EXPECT_EQ(action.args_given, static_cast<std::size_t>(row.becomes.arg_count))
            << "the handler gives as many arguments as the Linux call reads";
    }
    // Shows that the mount handler also asked the kernel for tyxemu's own mount, which the
    // returned action alone would not tell.
    EXPECT_EQ(handlers.kernel().mounted(), "proc at /mnt");
}

// The routine makes the same Linux call as the slow path for each call it
// translates; one that tyxemu answers itself it answers from the clock.
TEST(CallTable, TheRoutineTranslatesACallIntoItsRowsLinuxCall) {
    struct translation {
        std::string_view native_call;
        int64_t linux_number;
    };
    // Both kinds of FAST_CALL line become a pair of native name and Linux number. The helper lines
    // name no native call, so they expand to nothing.
    const translation translations[] = {
#define FAST_CALL(kind, native_call, linux_call) {#native_call, __NR_##linux_call},
#define FAST_CALL_CHECKED FAST_CALL
#define ROUTINE_HELPER_CALL(linux_call)
#define ROUTINE_HELPER_CALL_CHECKED(linux_call)
#include "fast_path/fast_calls.def"
#undef FAST_CALL
#undef FAST_CALL_CHECKED
#undef ROUTINE_HELPER_CALL
#undef ROUTINE_HELPER_CALL_CHECKED
    };
    for (const auto& t : translations) {
        const call_row* row = find_call(t.native_call);
        ASSERT_NE(row, nullptr) << t.native_call;
        // A row without a Linux call has no number to compare; reading the clock is the one thing
        // the routine may do for it.
        if (!row->becomes.exists()) {
            EXPECT_EQ(t.linux_number, __NR_clock_gettime) << row->name;
            continue;
        }
        EXPECT_EQ(row->becomes.number, t.linux_number) << row->name;
    }
}

TEST(CallTable, DecodesIntegersAsSigned32BitAndPointersWhole) {
    // The upper half of the register is dropped, so only the low 1 counts. The pointer case below
    // has the same bits and keeps them all.
    EXPECT_EQ(decode_argument(arg_kind::integer, 0xffffffff00000001ull), 1);
    EXPECT_EQ(decode_argument(arg_kind::pid, 0x00000000ffffffffull), -1);
    // The low half is 0x80000000, which is the smallest value of a signed 32-bit integer; the
    // 0x12345678 above it is ignored.
    EXPECT_EQ(decode_argument(arg_kind::count, 0x1234567880000000ull), INT32_MIN);
    EXPECT_EQ(decode_argument(arg_kind::pointer, 0xffffffff00000001ull), static_cast<int64_t>(0xffffffff00000001ull));
}

// Gives an empty vector when the file cannot be opened, which the size check in the stub test
// turns into a failure.
std::vector<unsigned char> read_whole(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Each stub starts with `movl $N, %eax` (b8 and a 32-bit N): read N at
// every sys_* symbol of a real native program.
std::map<std::string, int32_t> stub_numbers(const std::vector<unsigned char>& image) {
    std::map<std::string, int32_t> out;
    Elf64_Ehdr header;
    // Copied with memcpy, as are the sections and symbols, because a position in a byte vector
    // need not be aligned for the structure.
    std::memcpy(&header, image.data(), sizeof header);
    std::vector<Elf64_Shdr> sections(header.e_shnum);
    std::memcpy(sections.data(), image.data() + header.e_shoff, header.e_shnum * sizeof(Elf64_Shdr));
    for (const auto& section : sections) {
        if (section.sh_type != SHT_SYMTAB) continue;
        // For a symbol table, sh_link is the index of the section that holds its names.
        const Elf64_Shdr& names = sections[section.sh_link];
        for (std::size_t at = 0; at + sizeof(Elf64_Sym) <= section.sh_size; at += sizeof(Elf64_Sym)) {
            Elf64_Sym symbol;
            std::memcpy(&symbol, image.data() + section.sh_offset + at, sizeof symbol);
            std::string name(reinterpret_cast<const char*>(image.data() + names.sh_offset + symbol.st_name));
            // Reserved section indexes such as SHN_ABS lie above the section count and stand for
            // no section to read from.
            if (name.rfind("sys_", 0) != 0 || symbol.st_shndx >= sections.size()) continue;
            const Elf64_Shdr& text = sections[symbol.st_shndx];
            // Turns an address into a position in the file. With the section at address 0x401000
            // and file offset 0x1000, a symbol at 0x401020 is found at 0x1020.
            std::size_t offset = text.sh_offset + (symbol.st_value - text.sh_addr);
            if (image[offset] != 0xb8) continue;
            int32_t number;
            // The number follows the opcode byte in little-endian order: b8 10 00 00 00 gives 16.
            std::memcpy(&number, image.data() + offset + 1, sizeof number);
            out[name] = number;
        }
    }
    return out;
}

TEST(CallTable, AgreesWithTheNumbersTheRuntimeStubsLoad) {
    auto image = read_whole(NATIVE_PROGRAM_PATH);
    // stub_numbers copies the ELF header without checking the length, so that must be settled
    // first.
    ASSERT_GT(image.size(), sizeof(Elf64_Ehdr));
    auto stubs = stub_numbers(image);
    // The loop finds a row without a stub; only this count finds a stub without a row.
    EXPECT_EQ(stubs.size(), call_rows().size()) << "one stub per row";
    for (const auto& row : call_rows()) {
        auto stub = stubs.find(std::string(row.name));
        ASSERT_NE(stub, stubs.end()) << row.name;
        EXPECT_EQ(stub->second, row.number) << row.name;
    }
}

TEST(Images, AreNativeByTheTyxosNoteAlone) {
    auto native = inspect_image(NATIVE_PROGRAM_PATH);
    ASSERT_TRUE(native);
    EXPECT_TRUE(native->native);
    EXPECT_NE(native->entry, 0u);

    auto host = inspect_image(HOST_PROGRAM_PATH);
    ASSERT_TRUE(host);
    EXPECT_FALSE(host->native);

    // The same bytes with another note owner are a Linux program.
    auto image = read_whole(NATIVE_PROGRAM_PATH);
    const char owner[] = "TyxOS";
    // The size of the array includes the closing null, so the search is for six bytes and a longer
    // word that merely begins the same way does not match.
    auto at = std::search(image.begin(), image.end(), owner, owner + sizeof owner);
    ASSERT_NE(at, image.end());
    // Replaces the last letter, giving "TyxOX". The length stays the same, so no offset in the
    // file moves, and the iterator remains valid for the change back further down.
    at[4] = 'X';
    test_support::temp_folder folder("tyxemu-image");
    std::string patched = folder / "patched_native";
    // The stream is a temporary, destroyed at the end of the statement. That flushes and closes
    // the file before inspect_image opens it.
    std::ofstream(patched, std::ios::binary).write(reinterpret_cast<const char*>(image.data()),
                                                  static_cast<std::streamsize>(image.size()));
    auto renamed = inspect_image(patched);
    ASSERT_TRUE(renamed);
    EXPECT_FALSE(renamed->native);

    // Rewritten in place to the same size, the file is read again, not
    // taken for the image it was.
    at[4] = 'S';
    std::ofstream(patched, std::ios::binary).write(reinterpret_cast<const char*>(image.data()),
                                                  static_cast<std::streamsize>(image.size()));
    auto restored = inspect_image(patched);
    ASSERT_TRUE(restored);
    EXPECT_TRUE(restored->native);

    // Opening for output truncates the file, so nothing of the ELF image is left behind the script
    // line.
    std::ofstream(patched, std::ios::binary) << "#!/bin/sh\n";
    EXPECT_FALSE(inspect_image(patched)) << "not an ELF image";
    EXPECT_FALSE(inspect_image(folder / "no_such_file"));
}

}  // namespace
