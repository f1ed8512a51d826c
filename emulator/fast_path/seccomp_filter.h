// The seccomp filter of --seccomp, which every process of the machine then
// carries, and its installation: the one place where tyxemu speaks seccomp.
// With the fast path, it seals the routine: a program that jumps to the
// routine's Linux syscall gets no call that the routine itself would not
// make (syscall user dispatch, the default, lets that one syscall through
// whatever it asks).
//
// In the order the filter tests them:
//   1. a call from above 4 GiB passes: the Linux personality's libraries
//      and executables live there, so its calls cost three instructions
//      (a native image has no code there: its executable mappings are
//      placed below, and its vDSO is overwritten at its exec);
//   2. a call of another architecture fails with ENOSYS;
//   3. with the fast path, a call from the routine's Linux syscall passes
//      if it is one that the routine makes, with the arguments it uses;
//   4. everything else stops at tyxemu (SECCOMP_RET_TRACE): native calls
//      that are not translated in the process, the routine's forwards,
//      and the calls of Linux programs loaded low (static executables).
#pragma once

#include <linux/filter.h>

#include <cstdint>
#include <optional>
#include <vector>

namespace tyxemu {

struct filter_plan {
    // The address just past the routine's Linux syscall; nothing: no fast path.
    std::optional<uint64_t> routine_linux_return;
};

std::vector<sock_filter> call_filter(const filter_plan& plan);

// Installs it in the calling process (no_new_privs first when needed).
bool install_call_filter(const std::vector<sock_filter>& program);

}  // namespace tyxemu
