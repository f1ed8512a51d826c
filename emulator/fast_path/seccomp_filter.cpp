#include "fast_path/seccomp_filter.h"

#include <linux/audit.h>
#include <linux/seccomp.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstddef>
#include <fcntl.h>
#include <string>

#include "core/say.h"

namespace tyxemu {

namespace {

constexpr uint32_t WORD = sizeof(uint32_t);
constexpr uint32_t NR = offsetof(seccomp_data, nr);
constexpr uint32_t ARCH = offsetof(seccomp_data, arch);
constexpr uint32_t IP_LOW = offsetof(seccomp_data, instruction_pointer);
constexpr uint32_t IP_HIGH = IP_LOW + WORD;

constexpr uint32_t arg_low(int i) { return offsetof(seccomp_data, args) + static_cast<uint32_t>(i) * 8; }
constexpr uint32_t arg_high(int i) { return arg_low(i) + WORD; }

// The Linux calls the routine makes, from its own list: with any
// arguments, and with the arguments that check_arguments lets through.
constexpr uint32_t ROUTINE_CALLS[] = {
#define FAST_CALL(kind, native_call, linux_call) __NR_##linux_call,
#define FAST_CALL_CHECKED(kind, native_call, linux_call)
#define ROUTINE_HELPER_CALL(linux_call) __NR_##linux_call,
#define ROUTINE_HELPER_CALL_CHECKED(linux_call)
#include "fast_path/fast_calls.def"
#undef FAST_CALL
#undef FAST_CALL_CHECKED
#undef ROUTINE_HELPER_CALL
#undef ROUTINE_HELPER_CALL_CHECKED
};
constexpr uint32_t ROUTINE_CHECKED_CALLS[] = {
#define FAST_CALL(kind, native_call, linux_call)
#define FAST_CALL_CHECKED(kind, native_call, linux_call) __NR_##linux_call,
#define ROUTINE_HELPER_CALL(linux_call)
#define ROUTINE_HELPER_CALL_CHECKED(linux_call) __NR_##linux_call,
#include "fast_path/fast_calls.def"
#undef FAST_CALL
#undef FAST_CALL_CHECKED
#undef ROUTINE_HELPER_CALL
#undef ROUTINE_HELPER_CALL_CHECKED
};
// The routine's open is always read-only and never makes a controlling terminal.
constexpr uint32_t ROUTINE_OPEN_FLAGS = O_RDONLY | O_NOCTTY | O_NONBLOCK;  // as routine.S opens

// A tiny assembler with labels, since cBPF jumps are relative counts.
enum class label { allow, trace, no_such_arch, not_ioctl, not_mmap, not_openat, not_prctl, count };

class program_builder {
public:
    void load(uint32_t offset) { add(BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offset)); }
    // if A == value go on, else to the label
    void require_equal(uint32_t value, label otherwise) { jump(BPF_JEQ, value, std::nullopt, otherwise); }
    void require_clear(uint32_t bits, label otherwise) { jump(BPF_JSET, bits, otherwise, std::nullopt); }
    void if_equal(uint32_t value, label then) { jump(BPF_JEQ, value, then, std::nullopt); }
    void ret(uint32_t action) { add(BPF_STMT(BPF_RET | BPF_K, action)); }
    void place(label l) { at_[static_cast<std::size_t>(l)] = code_.size(); }

    std::vector<sock_filter> finish() {
        for (const auto& fix : fixes_) {
            std::size_t target = at_[static_cast<std::size_t>(fix.target)];
            auto offset = static_cast<uint8_t>(target - fix.at - 1);
            if (fix.true_branch) code_[fix.at].jt = offset;
            else code_[fix.at].jf = offset;
        }
        return code_;
    }

private:
    struct fixup {
        std::size_t at;
        bool true_branch;
        label target;
    };
    void add(sock_filter f) { code_.push_back(f); }
    void jump(uint16_t op, uint32_t value, std::optional<label> if_true, std::optional<label> if_false) {
        std::size_t at = code_.size();
        add(BPF_JUMP(BPF_JMP | op | BPF_K, value, 0, 0));
        if (if_true) fixes_.push_back({at, true, *if_true});
        if (if_false) fixes_.push_back({at, false, *if_false});
    }

    std::vector<sock_filter> code_;
    std::vector<fixup> fixes_;
    std::size_t at_[static_cast<std::size_t>(label::count)] = {};
};

// A Linux call of the routine's that passes with the arguments the
// routine gives it alone; the accumulator holds its number, and keeps it
// for the next check when the number is another.
void check_arguments(program_builder& b, uint32_t number) {
    switch (number) {
    case __NR_ioctl:  // TIOCSCTTY alone
        b.require_equal(__NR_ioctl, label::not_ioctl);
        b.load(arg_high(1));
        b.require_equal(0, label::trace);
        b.load(arg_low(1));
        b.require_equal(TIOCSCTTY, label::trace);
        b.ret(SECCOMP_RET_ALLOW);
        b.place(label::not_ioctl);
        return;
    case __NR_mmap:  // never executable, never in place of a mapping
        b.require_equal(__NR_mmap, label::not_mmap);
        b.load(arg_low(2));
        b.require_clear(PROT_EXEC, label::trace);
        b.load(arg_low(3));
        b.require_clear(MAP_FIXED, label::trace);
        b.ret(SECCOMP_RET_ALLOW);
        b.place(label::not_mmap);
        return;
    case __NR_openat:  // read-only, as the routine opens
        b.require_equal(__NR_openat, label::not_openat);
        b.load(arg_high(2));
        b.require_equal(0, label::trace);
        b.load(arg_low(2));
        b.require_equal(ROUTINE_OPEN_FLAGS, label::trace);
        b.ret(SECCOMP_RET_ALLOW);
        b.place(label::not_openat);
        return;
    case __NR_prctl:  // a new image's PR_SET_DUMPABLE 0 alone
        b.require_equal(__NR_prctl, label::not_prctl);
        b.load(arg_high(0));
        b.require_equal(0, label::trace);
        b.load(arg_low(0));
        b.require_equal(PR_SET_DUMPABLE, label::trace);
        b.load(arg_high(1));
        b.require_equal(0, label::trace);
        b.load(arg_low(1));
        b.require_equal(0, label::trace);
        b.ret(SECCOMP_RET_ALLOW);
        b.place(label::not_prctl);
        return;
    default:
        // A call the routine's list checks that the filter does not: the
        // routine would stop at tyxemu in the middle of its translation.
        say("the seccomp filter has no check of Linux call " + std::to_string(number));
        std::abort();
    }
}

}  // namespace

std::vector<sock_filter> call_filter(const filter_plan& plan) {
    program_builder b;
    b.load(IP_HIGH);
    b.require_equal(0, label::allow);
    b.load(ARCH);
    b.require_equal(AUDIT_ARCH_X86_64, label::no_such_arch);
    if (plan.routine_linux_return) {
        uint64_t ip = *plan.routine_linux_return;
        b.load(IP_LOW);
        b.require_equal(static_cast<uint32_t>(ip), label::trace);
        b.load(NR);
        for (uint32_t number : ROUTINE_CALLS) b.if_equal(number, label::allow);
        for (uint32_t number : ROUTINE_CHECKED_CALLS) check_arguments(b, number);
    }
    b.place(label::trace);
    b.ret(SECCOMP_RET_TRACE);
    b.place(label::allow);
    b.ret(SECCOMP_RET_ALLOW);
    b.place(label::no_such_arch);
    b.ret(SECCOMP_RET_ERRNO | ENOSYS);
    return b.finish();
}

bool install_call_filter(const std::vector<sock_filter>& program) {
    sock_fprog filter{static_cast<unsigned short>(program.size()), const_cast<sock_filter*>(program.data())};
    // The filter guards no secret: it need not cost the Linux personality
    // the speculative-store-bypass mitigation that seccomp turns on.
    auto install = [&] {
        return syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, SECCOMP_FILTER_FLAG_SPEC_ALLOW, &filter) == 0 ||
               prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &filter) == 0;
    };
    if (install()) return true;
    // Without CAP_SYS_ADMIN a filter needs no_new_privs.
    if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) return false;
    return install();
}

}  // namespace tyxemu
