// Where the translation routine lives in a native process and how its
// pages are laid out. Read by routine.S (as plain #defines) and by tyxemu.
//
//   ROUTINE_BASE             code page, read and execute: routine.S
//   ROUTINE_BASE + 1 page    settings page, read and execute (never
//                            writable by the program): the call table and
//                            what the routine must know of this process
//   ROUTINE_BASE + 2 pages   counter page, read and write, mapped by
//                            tyxemu under --stats or --trace, with the call
//                            records after it
//   ROUTINE_BASE + 3 pages   call records (RECORD_PAGES), under --trace: the
//                            fast calls the routine made, for tyxemu to take
//
// The routine sits below 2 GiB so that a patched stub in the image at
// 0x400000 reaches it with a 32-bit relative jump, and far from anything a
// native program maps (the image is small; mmap places above 4 GiB).
#pragma once

#define ROUTINE_BASE 0x7ff00000
#define ROUTINE_PAGE 4096
#define ROUTINE_SETTINGS (ROUTINE_BASE + ROUTINE_PAGE)
#define ROUTINE_COUNTERS (ROUTINE_BASE + 2 * ROUTINE_PAGE)
#define ROUTINE_RECORDS (ROUTINE_BASE + 3 * ROUTINE_PAGE)
#define ROUTINE_MAPPED_PAGES 2 /* code and settings, mapped by tyxemu */
#define RECORD_PAGES 16
#define COUNTER_MAPPED_PAGES (1 + RECORD_PAGES) /* the counter page and the records */

// The blob's header: offsets from its start, each a 32-bit word.
#define HEADER_MAGIC 0
#define HEADER_ENTRY 4        /* where a patched stub jumps */
#define HEADER_LINUX_RETURN 8 /* just past the one syscall that makes Linux calls */
#define HEADER_FORWARD_RETURN 12 /* just past the syscall that hands a call to tyxemu */
#define HEADER_TYXEMU_CALL 16 /* the syscall of a call that tyxemu made a Linux call of */
#define HEADER_TYXEMU_TRAP 20 /* the int3 after the syscall of one whose result tyxemu sees */
#define HEADER_RECORD_TRAP 24 /* the int3 that has tyxemu take the records now */
#define HEADER_BEGIN 28       /* where a new image is entered, before its own entry */
#define HEADER_STATE_TRAP 32  /* the int3 at which tyxemu takes its end of the state socket */
#define HEADER_SIZE 36        /* bytes of code */
#define ROUTINE_MAGIC 0x52587954 /* "TyXR" */

// The settings page: offsets.
#define SETTINGS_ENTRY 0          /* u64: the image's entry point */
#define SETTINGS_START_NS 8       /* u64: CLOCK_MONOTONIC at tyxemu's start */
#define SETTINGS_TICK_NS 16       /* u64: one clock tick */
#define SETTINGS_FB_DEVICE 24     /* u64: st_dev of /dev/fb0's file, 0: none */
#define SETTINGS_FB_INODE 32      /* u64: st_ino of it */
#define SETTINGS_FLAGS 40         /* u32: FLAG_* */
#define SETTINGS_CHILD_ENDED 44   /* u32: a child ended that no poll or wait has seen */
#define SETTINGS_STATE_DEVICE 48  /* u64: st_dev of /proc/tyxinit's file system, 0: none */
#define SETTINGS_TABLE 64         /* u8 [TABLE_SIZE]: the kind of each native number */
#define SETTINGS_SPECIAL_FDS 512  /* bit per descriptor [SPECIAL_FD_LIMIT]: tyxemu's own */
#define SETTINGS_USED 1024

#define TABLE_SIZE 256
#define SPECIAL_FD_LIMIT 4096

#define FLAG_COUNT_CALLS 1  /* count fast calls in the counter page */
#define FLAG_ALL_FDS_SPECIAL 2  /* a special descriptor above the limit: forward every fd call */
#define FLAG_RECORD_CALLS 4  /* record each fast call for the trace */
#define FLAG_STATE_SOCKET 8  /* process 1: its writes of /proc/tyxinit go down a socket to tyxemu */

// Process 1's state socket: made by the routine as the image begins, kept
// at STATE_SOCKET_FD (close-on-exec, so no job inherits it), its other end
// at STATE_PEER_FD until tyxemu has taken it at the state trap. A
// write-open of /proc/tyxinit in process 1 becomes a dup2 of the socket,
// each write one message that tyxemu puts in place as the file's content.
#define STATE_SOCKET_FD 1023
#define STATE_PEER_FD 1022

// The counter page: offsets.
#define COUNTER_FAST_CALLS 0  /* u64 */
#define COUNTER_RECORDS_MADE 8   /* u64: records the routine has written, ever */
#define COUNTER_RECORDS_TAKEN 16 /* u64: records tyxemu has taken, ever (tyxemu writes it) */
#define COUNTER_RECORDS_LOST 24  /* u64: fast calls left out: no room even after the trap */
#define COUNTER_GIVING_SINCE 32  /* timespec: the entry of a write, close or dup2 not yet recorded, or 0 */

// A call record, one per fast call under --trace, in a ring of
// RECORD_COUNT: record i is at ROUTINE_RECORDS + (i % RECORD_COUNT) *
// RECORD_SIZE. The routine writes one when the call returns, then counts
// it in COUNTER_RECORDS_MADE; when the ring is full it stops at the record
// trap first. The data is what the trace shows of the call's memory, read
// where the call proved it readable (a read's filled bytes, a write's
// bytes, an open's path, a wait's status, a socketpair's pair); where it
// did not (a failed write), the record says so and the routine stops at
// the record trap, so that tyxemu reads the memory while it is as the call
// left it.
#define RECORD_SIZE 256
#define RECORD_SHIFT 8
#define RECORD_COUNT (RECORD_PAGES * ROUTINE_PAGE / RECORD_SIZE)
#define RECORD_NUMBER 0       /* u32: the native number */
#define RECORD_DATA_SIZE 4    /* u32: bytes in RECORD_DATA */
#define RECORD_ARGS 8         /* u64 [6]: rdi, rsi, rdx, r10, r8, r9 as the caller set them */
#define RECORD_RESULT 56      /* i64 */
#define RECORD_ENTRY_TIME 64  /* timespec, CLOCK_MONOTONIC, as the call came in */
#define RECORD_EXIT_TIME 80   /* timespec, as it returned */
#define RECORD_FLAGS 96       /* u32: RECORD_FLAG_* */
#define RECORD_DATA 104       /* bytes [RECORD_DATA_MAX] */
#define RECORD_DATA_MAX 72
#define RECORD_SHOWN 64       /* the trace shows at most this much of a buffer */
#define RECORD_FLAG_READ_MEMORY 1  /* no data: tyxemu reads the call's memory at the trap */

// Values of the native interface that the routine checks and converts, and
// tyxemu's own bound on a poll; routine.h checks them against abi/ and the
// slow path uses the same bound.
#define NATIVE_LOCAL 1
#define NATIVE_STREAM 1
#define NATIVE_NO_HANG 1
#define NATIVE_POLL_UNITS_PER_TICK 10
#define MAX_POLL_ENTRIES 4096

// What the routine does with a number. KIND_FORWARD hands the call to
// tyxemu unchanged (it is made from the forward syscall, which stops at
// tyxemu); every other kind is one translation of routine.S, numbered by
// its place in fast_calls.def.
#ifdef __ASSEMBLER__
.set KIND_FORWARD, 0
.set kind_next, 1
#define FAST_CALL(kind, native_call, linux_call) .set KIND_##kind, kind_next; .set kind_next, kind_next + 1;
#define FAST_CALL_CHECKED FAST_CALL
#define ROUTINE_HELPER_CALL(linux_call)
#define ROUTINE_HELPER_CALL_CHECKED(linux_call)
#include "fast_path/fast_calls.def"
#undef FAST_CALL
#undef FAST_CALL_CHECKED
#undef ROUTINE_HELPER_CALL
#undef ROUTINE_HELPER_CALL_CHECKED
.set KIND_COUNT, kind_next
#else
enum routine_kind : unsigned char {
    KIND_FORWARD,
#define FAST_CALL(kind, native_call, linux_call) KIND_##kind,
#define FAST_CALL_CHECKED FAST_CALL
#define ROUTINE_HELPER_CALL(linux_call)
#define ROUTINE_HELPER_CALL_CHECKED(linux_call)
#include "fast_path/fast_calls.def"
#undef FAST_CALL
#undef FAST_CALL_CHECKED
#undef ROUTINE_HELPER_CALL
#undef ROUTINE_HELPER_CALL_CHECKED
    KIND_COUNT
};
#endif
