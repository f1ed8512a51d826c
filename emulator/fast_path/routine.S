// The translation routine that tyxemu maps into every native process at
// ROUTINE_BASE (routine_layout.h). A native call whose stub tyxemu has
// patched jumps here instead of trapping; the routine checks the number
// against the settings page's table (read-only to the program), makes the
// Linux call itself and returns to the stub's caller. What it does not
// translate it hands to tyxemu from its forward syscall, with the caller's
// registers as the stub had them.
//
// The contract of a native call holds: the result in rax; rcx and r11
// changed; r10 holds the fourth argument, as the stub itself leaves it;
// every other register and the flags as they were; the signal mask as it
// was; the stack as the caller left it: the routine's own frame lies below
// the 128-byte red zone under the stub's return address, as a signal
// handler's would.
//
// Position-independent and free of relocations: it is copied as bytes.
#include <asm/unistd_64.h>

#include "fast_path/routine_layout.h"

#define EFAULT 14
#define ENAMETOOLONG 36

#define AT_FDCWD -100
#define O_NOCTTY 0x100
#define O_NONBLOCK 0x800
#define ROUTINE_OPEN_FLAGS (O_NOCTTY | O_NONBLOCK) /* O_RDONLY is 0; the filter lets only these through */
#define STAT_MODE 24
#define S_IFMT 0170000
#define S_IFDIR 0040000
#define S_IFREG 0100000
#define CLOCK_MONOTONIC 1
#define NS_PER_SECOND 1000000000
#define SIG_BLOCK 0
#define SIG_SETMASK 2
#define SIGCHLD_BIT 0x10000
#define SIGSET_BYTES 8
#define TIOCSCTTY 0x540e
#define AF_UNIX 1
#define SOCK_SEQPACKET 5
#define PROT_EXEC 4
#define PROT_BITS 7
#define MAP_SHARED 1
#define MAP_PRIVATE 2
#define SOCK_CLOEXEC 02000000
#define O_CLOEXEC 02000000
#define PR_SET_DUMPABLE 4
#define PROCESS_ONE 1
#define NATIVE_OPEN_FAILED -1      /* an open the routine refused without a call */

// Addresses in the settings and counter pages, relative to rip.
#define SETTING(offset) start + ROUTINE_PAGE + offset(%rip)
#define COUNTER(offset) start + 2 * ROUTINE_PAGE + offset(%rip)
#define RECORDS start + 3 * ROUTINE_PAGE(%rip)

// A translation's frame: the number and the six argument registers are
// saved above LOCALS bytes of its own (a stat buffer, timespecs, masks;
// at ENTRY_TIME the time the call came in, when calls are recorded).
#define LOCALS 176
#define ENTRY_TIME 160
#define RED_ZONE 128
#define SAVED_R9 (LOCALS + 0)
#define SAVED_R8 (LOCALS + 8)
#define SAVED_R10 (LOCALS + 16)
#define SAVED_RDX (LOCALS + 24)
#define SAVED_RSI (LOCALS + 32)
#define SAVED_RDI (LOCALS + 40)
#define SAVED_NUMBER (LOCALS + 48)

    .text
    .code64
start:
    .long ROUTINE_MAGIC
    .long entry - start
    .long linux_return - start
    .long forward_return - start
    .long tyxemu_call - start
    .long tyxemu_trap - start
    .long record_trap - start
    .long begin - start
    .long state_trap - start
    .long end - start

// ---- the two system calls ----

// Every Linux call the routine makes comes from here: dispatch lets a call
// through from linux_return alone (with --seccomp, the filter also only
// the numbers used below).
linux_call:
    syscall
linux_return:
    ret

// A native call outside the routine that tyxemu made a Linux call of, set
// at tyxemu_call with the stack pointer on the caller's return address and
// stack pointer (below the red zone and what the call needs in memory), or
// at tyxemu_call_then_trap when tyxemu must see the result: the int3 stops
// the process at tyxemu, which is cheaper than a syscall's entry and exit
// stops. rcx ends as the return address, as after the caller's own
// syscall. Both syscalls lie just past linux_return, so that one range of
// dispatch lets all three through.
tyxemu_call:
    syscall
    jmp tyxemu_back
tyxemu_call_then_trap:
    syscall
tyxemu_trap:
    int3
tyxemu_back:
    movq (%rsp), %rcx
    movq 8(%rsp), %rsp
    jmp *%rcx

// A call for tyxemu, jumped to with the caller's registers and the stub's
// return address on top of the stack: dispatch (or the filter) stops it at tyxemu.
forward:
    syscall
forward_return:
    ret

// ---- a new image's start ----

// tyxemu enters a new image here, with the registers of its entry: the
// image is made non-dumpable (so that no other process of the machine may
// read or write its memory), process 1 gets its state socket, and the
// image's own entry follows with the registers that exec left, rdi and
// rsi its argument count and vector.
begin:
    pushq %rdi
    pushq %rsi
    movl $PR_SET_DUMPABLE, %edi
    xorl %esi, %esi
    movl $__NR_prctl, %eax
    call linux_call
    testl $FLAG_STATE_SOCKET, SETTING(SETTINGS_FLAGS)
    jz 1f
    call make_state_socket
1:  popq %rsi
    popq %rdi
    xorl %eax, %eax
    xorl %ecx, %ecx
    xorl %r11d, %r11d
    jmp *SETTING(SETTINGS_ENTRY)

// The pair lands on the lowest free descriptors, which belong to the
// program: both ends move to their own numbers first. At the trap tyxemu
// takes the peer and answers 0 in rax, or a negative number when it could
// not, and then no state write may go down the socket.
make_state_socket:
    subq $16, %rsp
    movl $AF_UNIX, %edi
    movl $(SOCK_SEQPACKET | SOCK_CLOEXEC), %esi
    xorl %edx, %edx
    leaq 0(%rsp), %r10
    movl $__NR_socketpair, %eax
    call linux_call
    testq %rax, %rax
    js state_trap               // nothing made: tyxemu finds no peer
    movslq 0(%rsp), %rdi
    movl $STATE_SOCKET_FD, %esi
    movl $O_CLOEXEC, %edx
    movl $__NR_dup3, %eax
    call linux_call
    movslq 4(%rsp), %rdi
    movl $STATE_PEER_FD, %esi
    movl $O_CLOEXEC, %edx
    movl $__NR_dup3, %eax
    call linux_call
    movslq 0(%rsp), %rdi
    movl $__NR_close, %eax
    call linux_call
    movslq 4(%rsp), %rdi
    movl $__NR_close, %eax
    call linux_call
state_trap:
    int3
    testq %rax, %rax
    jns 1f
    movl $STATE_SOCKET_FD, %edi
    movl $__NR_close, %eax
    call linux_call
1:  movl $STATE_PEER_FD, %edi
    movl $__NR_close, %eax
    call linux_call
    addq $16, %rsp
    ret

// ---- the entry of every patched stub ----
// eax: the native number; rdi, rsi, rdx, rcx, r8, r9: the arguments.
entry:
    leaq -RED_ZONE(%rsp), %rsp
    pushfq
    movq %rcx, %r10            // the fourth argument, as the stub's own move did
    movl %eax, %eax
    cmpl $TABLE_SIZE, %eax
    jae hand_over_unsaved
    leaq start + ROUTINE_PAGE(%rip), %r11
    movzbl SETTINGS_TABLE(%r11, %rax, 1), %ecx
    cmpl $KIND_COUNT, %ecx
    jae hand_over_unsaved
    leaq kinds(%rip), %r11
    movslq (%r11, %rcx, 4), %rcx
    addq %r11, %rcx
    jmp *%rcx

hand_over_unsaved:
    popfq
    leaq RED_ZONE(%rsp), %rsp
    jmp forward

// The translation of each kind, in the order of fast_calls.def.
kinds:
    .long hand_over_unsaved - kinds
#define FAST_CALL(kind, native_call, linux_call) .long do_##native_call - kinds;
#define FAST_CALL_CHECKED FAST_CALL
#define ROUTINE_HELPER_CALL(linux_call)
#define ROUTINE_HELPER_CALL_CHECKED(linux_call)
#include "fast_path/fast_calls.def"
#undef FAST_CALL
#undef FAST_CALL_CHECKED
#undef ROUTINE_HELPER_CALL
#undef ROUTINE_HELPER_CALL_CHECKED

// ---- frames and the ways out ----

// A write, close or dup2 is recorded or handed over: nothing waits for it.
.macro GIVEN
    movq $0, COUNTER(COUNTER_GIVING_SINCE)
    movq $0, COUNTER(COUNTER_GIVING_SINCE + 8)
.endm

.macro SAVE
    pushq %rax
    pushq %rdi
    pushq %rsi
    pushq %rdx
    pushq %r10
    pushq %r8
    pushq %r9
    subq $LOCALS, %rsp
    testl $FLAG_RECORD_CALLS, SETTING(SETTINGS_FLAGS)
    jz .Lsaved\@
    call stamp_entry
.Lsaved\@:
.endm

// A descriptor in reg (32 bits) that tyxemu keeps state for: the call is
// handed over.
.macro IF_SPECIAL reg
    testl $FLAG_ALL_FDS_SPECIAL, SETTING(SETTINGS_FLAGS)
    jnz hand_over
    cmpl $SPECIAL_FD_LIMIT, \reg
    jae .Lplain\@
    leaq start + ROUTINE_PAGE(%rip), %r11
    btl \reg, SETTINGS_SPECIAL_FDS(%r11)
    jc hand_over
.Lplain\@:
.endm

// rax: the result.
done:
    testl $FLAG_RECORD_CALLS, SETTING(SETTINGS_FLAGS)
    jz 1f
    call record
1:  testl $FLAG_COUNT_CALLS, SETTING(SETTINGS_FLAGS)
    jz leave
    incq COUNTER(COUNTER_FAST_CALLS)
// Back to the caller, the call neither recorded nor counted.
leave:
    addq $LOCALS, %rsp
    popq %r9
    popq %r8
    popq %r10
    popq %rdx
    popq %rsi
    popq %rdi
    addq $8, %rsp
    popfq
    leaq RED_ZONE(%rsp), %rsp
    ret

failed:
    movq $-1, %rax
    jmp done

// The call goes to tyxemu as it came (and tyxemu traces it).
hand_over:
    testl $FLAG_RECORD_CALLS, SETTING(SETTINGS_FLAGS)
    jz 1f
    GIVEN
1:  addq $LOCALS, %rsp
    popq %r9
    popq %r8
    popq %r10
    popq %rdx
    popq %rsi
    popq %rdi
    popq %rax
    popfq
    leaq RED_ZONE(%rsp), %rsp
    jmp forward

// ---- the translations, one per kind ----
// Integer arguments are 32-bit: only the low half of a register counts.

do_read:                        // fd, buffer, count
    SAVE
    movslq %edi, %rdi
    movslq %edx, %rdx
    testq %rdx, %rdx
    js failed
    movl $__NR_read, %eax
    call linux_call
    jmp done

do_write:                       // fd, buffer, count
    SAVE
    movslq %edx, %rdx
    testq %rdx, %rdx
    js failed
    IF_SPECIAL %edi
    movslq %edi, %rdi
    movl $__NR_write, %eax
    call linux_call
    jmp done

do_close:                       // fd
    SAVE
    IF_SPECIAL %edi
    movslq %edi, %rdi
    movl $__NR_close, %eax
    call linux_call
    jmp done

do_dup:                         // fd
    SAVE
    IF_SPECIAL %edi
    movslq %edi, %rdi
    movl $__NR_dup, %eax
    call linux_call
    jmp done

do_dup2:                        // old, new
    SAVE
    IF_SPECIAL %edi
    IF_SPECIAL %esi
    movslq %edi, %rdi
    movslq %esi, %rsi
    movl $__NR_dup2, %eax
    call linux_call
    jmp done

do_getdents:                    // fd, buffer, bytes
    SAVE
    movslq %edx, %rdx
    testq %rdx, %rdx
    js failed
    movslq %edi, %rdi
    movl $__NR_getdents64, %eax
    call linux_call
    jmp done

do_mmap:                        // address, length, prot, flags, fd, offset
    SAVE
    IF_SPECIAL %r8d
    movslq %edx, %rdx
    testq $~PROT_BITS, %rdx
    jnz failed
    testq $PROT_EXEC, %rdx      // executable memory: tyxemu decides
    jnz hand_over
    movslq %r10d, %r10          // TyxOS flags 1 and 2 are MAP_SHARED and MAP_PRIVATE
    cmpq $MAP_SHARED, %r10
    je 1f
    cmpq $MAP_PRIVATE, %r10
    jne failed
1:  movslq %r8d, %r8
    movl $__NR_mmap, %eax
    call linux_call
    jmp done

// poll: pollfd array, count, timeout in tenths of a tick. With a time-out
// it waits with SIGCHLD blocked until ppoll unblocks it, so that a child's
// end that tyxemu has not yet marked in the settings cannot slip in
// between the look at the mark and the wait.
// Frame: [0] SIGCHLD's set, [8] the caller's mask, [16] timespec,
// [32] timeout, [40] result.
do_poll:
    SAVE
    movslq %esi, %rsi
    testq %rsi, %rsi
    js failed
    cmpq $MAX_POLL_ENTRIES, %rsi
    jg failed
    movslq %edx, %rcx
    movq %rcx, 32(%rsp)
    testq %rcx, %rcx
    jnz poll_waits
    movq $0, 16(%rsp)           // no time-out: nothing can slip in
    movq $0, 24(%rsp)
    leaq 16(%rsp), %rdx
    xorl %r10d, %r10d
    movl $SIGSET_BYTES, %r8d
    movl $__NR_ppoll, %eax
    call linux_call
    jmp done
poll_waits:
    movq $SIGCHLD_BIT, 0(%rsp)
    movl $SIG_BLOCK, %edi
    leaq 0(%rsp), %rsi
    leaq 8(%rsp), %rdx
    movl $SIGSET_BYTES, %r10d
    movl $__NR_rt_sigprocmask, %eax
    call linux_call
    cmpl $0, SETTING(SETTINGS_CHILD_ENDED)
    jne poll_hand_over
    movq 32(%rsp), %rax
    xorl %edx, %edx             // a negative time-out waits for ever
    testq %rax, %rax
    js 1f
    imulq SETTING(SETTINGS_TICK_NS), %rax
    movl $NATIVE_POLL_UNITS_PER_TICK, %ecx
    divq %rcx
    xorl %edx, %edx
    movl $NS_PER_SECOND, %ecx
    divq %rcx
    movq %rax, 16(%rsp)
    movq %rdx, 24(%rsp)
    leaq 16(%rsp), %rdx
1:  movq SAVED_RDI(%rsp), %rdi
    movslq SAVED_RSI(%rsp), %rsi
    leaq 8(%rsp), %r10          // the caller's own mask while it waits
    movl $SIGSET_BYTES, %r8d
    movl $__NR_ppoll, %eax
    call linux_call
    movq %rax, 40(%rsp)
    call restore_mask
    movq 40(%rsp), %rax
    jmp done
poll_hand_over:
    call restore_mask
    jmp hand_over

// The caller's mask back from 8 bytes above the return address.
restore_mask:
    movl $SIG_SETMASK, %edi
    leaq 16(%rsp), %rsi
    xorl %edx, %edx
    movl $SIGSET_BYTES, %r10d
    movl $__NR_rt_sigprocmask, %eax
    jmp linux_call

do_sleep:                       // ticks
    SAVE
    movslq %edi, %rax
    testq %rax, %rax
    jle 1f
    imulq SETTING(SETTINGS_TICK_NS), %rax
    xorl %edx, %edx
    movl $NS_PER_SECOND, %ecx
    divq %rcx
    movq %rax, 0(%rsp)
    movq %rdx, 8(%rsp)
    movl $CLOCK_MONOTONIC, %edi
    xorl %esi, %esi
    leaq 0(%rsp), %rdx
    xorl %r10d, %r10d
    movl $__NR_clock_nanosleep, %eax
    call linux_call
    jmp done
1:  xorl %eax, %eax
    jmp done

do_uptime:                      // ticks since tyxemu started, 32-bit
    SAVE
    movl $CLOCK_MONOTONIC, %edi
    leaq 0(%rsp), %rsi
    movl $__NR_clock_gettime, %eax
    call linux_call
    movq 0(%rsp), %rax
    imulq $NS_PER_SECOND, %rax
    addq 8(%rsp), %rax
    subq SETTING(SETTINGS_START_NS), %rax
    xorl %edx, %edx
    divq SETTING(SETTINGS_TICK_NS)
    movslq %eax, %rax
    jmp done

// open: path, flags 0, 1, 2. Only a read-only open is made here, of a
// regular file or a directory: it opens without waiting (a FIFO would
// wait for a writer), and any other node, the framebuffer among them, is
// closed again and handed over, to be opened or refused by tyxemu. So is
// a read of /proc/tyxinit: tyxemu puts process 1's last write in place
// first. Process 1's write-only open of /proc/tyxinit is made here too:
// the descriptor becomes its state socket. Every other open for writing
// is tyxemu's.
// O_NONBLOCK changes nothing for the reads of the two kinds kept.
// Frame: [0] struct stat, [152] the descriptor.
do_open:
    SAVE
    movslq %esi, %rsi
    cmpq $0, %rsi
    jl failed
    cmpq $2, %rsi
    jg failed
    testq %rsi, %rsi
    jz 4f
    cmpq $1, %rsi
    jne hand_over
    testl $FLAG_STATE_SOCKET, SETTING(SETTINGS_FLAGS)
    jz hand_over
    movl $__NR_getpid, %eax     // a child of process 1 keeps its settings
    call linux_call
    cmpq $PROCESS_ONE, %rax
    jne hand_over
    movq SAVED_RDI(%rsp), %rdi
4:  movq %rdi, %rsi
    movq $AT_FDCWD, %rdi
    movl $ROUTINE_OPEN_FLAGS, %edx
    xorl %r10d, %r10d
    movl $__NR_openat, %eax
    call linux_call
    testq %rax, %rax
    jns 5f
    cmpq $0, SAVED_RSI(%rsp)
    je done
    jmp hand_over               // what a write-open of it does is tyxemu's to say
5:  movq %rax, 152(%rsp)
    movq %rax, %rdi
    leaq 0(%rsp), %rsi
    movl $__NR_fstat, %eax
    call linux_call
    movq 152(%rsp), %rdi
    testq %rax, %rax
    jnz 2f
    movl STAT_MODE(%rsp), %eax
    andl $S_IFMT, %eax
    cmpl $S_IFREG, %eax
    je 1f
    cmpl $S_IFDIR, %eax
    jne 2f
    cmpq $0, SAVED_RSI(%rsp)
    jne 2f
    jmp 3f
1:  movq 0(%rsp), %rax          // st_dev
    cmpq $0, SETTING(SETTINGS_STATE_DEVICE)
    je 6f
    cmpq SETTING(SETTINGS_STATE_DEVICE), %rax
    je state_open
6:  cmpq $0, SAVED_RSI(%rsp)
    jne 2f
    cmpq $0, SETTING(SETTINGS_FB_INODE)
    je 3f
    cmpq SETTING(SETTINGS_FB_DEVICE), %rax
    jne 3f
    movq 8(%rsp), %rax          // st_ino
    cmpq SETTING(SETTINGS_FB_INODE), %rax
    jne 3f
2:  movl $__NR_close, %eax
    call linux_call
    jmp hand_over
3:  movq %rdi, %rax
    jmp done
// /proc/tyxinit, which alone is a file on its file system.
state_open:
    cmpq $0, SAVED_RSI(%rsp)
    je 2b
    movl $STATE_SOCKET_FD, %edi
    movq 152(%rsp), %rsi
    movl $__NR_dup2, %eax
    call linux_call
    movq 152(%rsp), %rdi
    cmpq %rdi, %rax
    jne 2b                      // no socket: tyxemu keeps the writes itself
    jmp 3b

do_wait:                        // pid (-1 any), int32 status out, options (1: no wait)
    SAVE
    cmpl $0, SETTING(SETTINGS_CHILD_ENDED)
    jne hand_over
    movslq %edi, %rdi
    cmpq $-1, %rdi
    je 1f
    testq %rdi, %rdi
    jle failed
1:  movslq %edx, %rdx
    cmpq $NATIVE_NO_HANG, %rdx  // 0 and 1 only; 1 is WNOHANG
    ja failed
    xorl %r10d, %r10d
    movl $__NR_wait4, %eax
    call linux_call
    jmp done

do_ioctl:                       // fd, request, argument: TIOCSCTTY only
    SAVE
    cmpl $TIOCSCTTY, %esi
    jne hand_over
    movslq %edi, %rdi
    movl $TIOCSCTTY, %esi
    movl $__NR_ioctl, %eax
    call linux_call
    jmp done

do_socketpair:                  // domain 1, type 1, protocol 0, int[2] out
    SAVE
    cmpl $NATIVE_LOCAL, %edi
    jne failed
    cmpl $NATIVE_STREAM, %esi
    jne failed
    testl %edx, %edx
    jnz failed
    movl $AF_UNIX, %edi
    movl $SOCK_SEQPACKET, %esi  // one write arrives whole at one read
    xorl %edx, %edx
    movl $__NR_socketpair, %eax
    call linux_call
    jmp done

do_setsid:                      // no arguments
    SAVE
    movl $__NR_setsid, %eax
    call linux_call
    jmp done

// fork: tyxemu sees the child at the fork's event stop. Under --trace it
// is tyxemu's, which takes the records first: a child would copy those
// not yet taken. The child's return is its parent's call: neither counted
// nor recorded again.
do_fork:                        // no arguments
    testl $FLAG_RECORD_CALLS, SETTING(SETTINGS_FLAGS)
    jnz hand_over_unsaved
    SAVE
    movl $__NR_fork, %eax
    call linux_call
    testq %rax, %rax
    jz leave
    jmp done

// exec: path, argument vector, environment vector, as Linux's execve
// takes them. tyxemu learns of the new image at the exec's event stop,
// and of the path it was given from the new image's AT_EXECFN. One that
// fails is made again at tyxemu, which says how it failed. Under --trace
// or --stats it is tyxemu's, which takes the old image's records and
// count before they go.
do_exec:                        // path, argv, envp
    testl $(FLAG_RECORD_CALLS | FLAG_COUNT_CALLS), SETTING(SETTINGS_FLAGS)
    jnz hand_over_unsaved
    SAVE
    movl $__NR_execve, %eax
    call linux_call
    jmp hand_over

// ---- the record of a fast call, under --trace ----

// Room for the call's record before the call is made: a full ring stops
// at the record trap first, so that tyxemu takes every record made before
// this call while none of the call's effects has been seen yet. Then the
// time the call came in, into the frame. Every argument register kept.
stamp_entry:
    pushq %rdi
    pushq %rsi
    movq COUNTER(COUNTER_RECORDS_MADE), %rdi
    subq COUNTER(COUNTER_RECORDS_TAKEN), %rdi
    cmpq $RECORD_COUNT, %rdi
    jb 1f
    call take_records
1:  movl $CLOCK_MONOTONIC, %edi
    leaq 24 + ENTRY_TIME(%rsp), %rsi  // past the return address and the two pushes
    movl $__NR_clock_gettime, %eax
    call linux_call
    // A call that others may see the effect of before it returns: until its
    // record is made, tyxemu holds back what came after its entry.
    movl 24 + SAVED_NUMBER(%rsp), %edi
    leaq start + ROUTINE_PAGE(%rip), %rsi
    movzbl SETTINGS_TABLE(%rsi, %rdi, 1), %edi
    cmpl $KIND_WRITE, %edi
    je 2f
    cmpl $KIND_CLOSE, %edi
    je 2f
    cmpl $KIND_DUP2, %edi
    jne 3f
2:  movq 24 + ENTRY_TIME(%rsp), %rdi
    movq %rdi, COUNTER(COUNTER_GIVING_SINCE)
    movq 24 + ENTRY_TIME + 8(%rsp), %rdi
    movq %rdi, COUNTER(COUNTER_GIVING_SINCE + 8)
3:  popq %rsi
    popq %rdi
    ret

// Has tyxemu take the records now: it sees the int3 and goes on past it.
take_records:
record_trap:
    int3
    ret

// rax: the result, kept; the frame lies past the return address. Uses the
// registers that done takes back from the frame, and rcx and r11. The
// ring had room at the call's entry; it has none only when tyxemu could
// not take the records, and then the call is counted as lost.
#define FRAME 8
record:
    movq COUNTER(COUNTER_RECORDS_MADE), %rdx
    movq %rdx, %rcx
    subq COUNTER(COUNTER_RECORDS_TAKEN), %rcx
    cmpq $RECORD_COUNT, %rcx
    jb 1f
    incq COUNTER(COUNTER_RECORDS_LOST)
    GIVEN
    ret
1:  movq %rdx, %r8
    andq $(RECORD_COUNT - 1), %r8
    shlq $RECORD_SHIFT, %r8
    leaq RECORDS, %rcx
    addq %rcx, %r8              // r8: the record; rdx: its index
    movq %rax, RECORD_RESULT(%r8)
    movl FRAME + SAVED_NUMBER(%rsp), %ecx
    movl %ecx, RECORD_NUMBER(%r8)
    movl $0, RECORD_DATA_SIZE(%r8)
    movl $0, RECORD_FLAGS(%r8)
    movq FRAME + SAVED_RDI(%rsp), %rcx
    movq %rcx, RECORD_ARGS + 0(%r8)
    movq FRAME + SAVED_RSI(%rsp), %rcx
    movq %rcx, RECORD_ARGS + 8(%r8)
    movq FRAME + SAVED_RDX(%rsp), %rcx
    movq %rcx, RECORD_ARGS + 16(%r8)
    movq FRAME + SAVED_R10(%rsp), %rcx
    movq %rcx, RECORD_ARGS + 24(%r8)
    movq FRAME + SAVED_R8(%rsp), %rcx
    movq %rcx, RECORD_ARGS + 32(%r8)
    movq FRAME + SAVED_R9(%rsp), %rcx
    movq %rcx, RECORD_ARGS + 40(%r8)
    movq FRAME + ENTRY_TIME(%rsp), %rcx
    movq %rcx, RECORD_ENTRY_TIME(%r8)
    movq FRAME + ENTRY_TIME + 8(%rsp), %rcx
    movq %rcx, RECORD_ENTRY_TIME + 8(%r8)
    movl $CLOCK_MONOTONIC, %edi
    leaq RECORD_EXIT_TIME(%r8), %rsi
    movl $__NR_clock_gettime, %eax
    call linux_call
    cld                         // the caller's direction flag comes back with its flags
    movq RECORD_RESULT(%r8), %rax
    movl RECORD_NUMBER(%r8), %ecx
    leaq start + ROUTINE_PAGE(%rip), %r11
    movzbl SETTINGS_TABLE(%r11, %rcx, 1), %ecx
    cmpl $KIND_READ, %ecx
    je record_filled
    cmpl $KIND_GETDENTS, %ecx
    je record_filled
    cmpl $KIND_WRITE, %ecx
    je record_written
    cmpl $KIND_OPEN, %ecx
    je record_path
    cmpl $KIND_WAIT, %ecx
    je record_status
    cmpl $KIND_SOCKETPAIR, %ecx
    je record_pair
    jmp record_made

// What a read or getdents filled in: the kernel wrote it.
record_filled:
    testq %rax, %rax
    jle record_made
    movq RECORD_ARGS + 8(%r8), %rsi
    movq %rax, %rcx
    jmp record_copy

// A write's bytes, as far as the trace shows them: read by the kernel
// only when it wrote at least as many.
record_written:
    movslq RECORD_ARGS + 16(%r8), %rcx
    testq %rcx, %rcx
    jle record_made
    cmpq $RECORD_SHOWN, %rcx
    jbe 1f
    movl $RECORD_SHOWN, %ecx
1:  cmpq %rcx, %rax
    jl record_unread
    movq RECORD_ARGS + 8(%r8), %rsi
    jmp record_copy

// An open's path: read by the kernel unless the open was refused before
// the call, or the kernel found it unreadable or without an end in time.
record_path:
    testq %rax, %rax
    jns 1f
    cmpq $NATIVE_OPEN_FAILED, %rax
    je record_unread
    cmpq $-EFAULT, %rax
    je record_unread
    cmpq $-ENAMETOOLONG, %rax
    je record_unread
1:  movq RECORD_ARGS + 0(%r8), %rsi
    leaq RECORD_DATA(%r8), %rdi
    xorl %ecx, %ecx
2:  movb (%rsi, %rcx), %al      // one byte more than is shown tells a cut
    testb %al, %al
    jz 3f
    movb %al, (%rdi, %rcx)
    incl %ecx
    cmpl $RECORD_SHOWN + 1, %ecx
    jb 2b
3:  movl %ecx, RECORD_DATA_SIZE(%r8)
    jmp record_made

// A wait's status, written by the kernel when it reaped a child.
record_status:
    testq %rax, %rax
    jle record_made
    movq RECORD_ARGS + 8(%r8), %rsi
    testq %rsi, %rsi
    jz record_made
    movl $4, %ecx
    jmp record_copy

// A socketpair's two descriptors.
record_pair:
    testq %rax, %rax
    js record_made
    movq RECORD_ARGS + 24(%r8), %rsi
    movl $8, %ecx
    jmp record_copy

// rcx bytes from rsi, at most what the trace shows.
record_copy:
    cmpq $RECORD_SHOWN, %rcx
    jbe 1f
    movl $RECORD_SHOWN, %ecx
1:  movl %ecx, RECORD_DATA_SIZE(%r8)
    leaq RECORD_DATA(%r8), %rdi
    rep movsb
    jmp record_made

record_unread:
    movl $RECORD_FLAG_READ_MEMORY, RECORD_FLAGS(%r8)
record_made:
    leaq 1(%rdx), %rcx
    movq %rcx, COUNTER(COUNTER_RECORDS_MADE)
    GIVEN
    testl $RECORD_FLAG_READ_MEMORY, RECORD_FLAGS(%r8)
    jz 1f
    call take_records           // while the memory is as the call left it
1:  movq RECORD_RESULT(%r8), %rax
    ret

end:
