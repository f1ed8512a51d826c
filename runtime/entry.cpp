// Program entry and the TyxOS brand of every native executable.
#include "abi/executable_note.h"

// The kernel enters at the ELF entry point with the argument count in rdi
// and the argument vector in rsi; the stack need not be aligned.
asm(".text\n"
    ".globl program_entry\n"
    ".type program_entry, @function\n"
    "program_entry:\n"
    "    xorl %ebp, %ebp\n"        // mark the outermost frame
    "    andq $-16, %rsp\n"        // the ABI's alignment for the call below
    "    call main\n"              // rdi and rsi pass through untouched
    "    call exit_process\n"     // main's result is not handed on
    "    hlt\n"
    ".size program_entry, . - program_entry\n");

// The TyxOS brand (abi/executable_note.h), built at compile time: the
// kernel and tyxemu recognise native programs by this note and nothing else.
[[gnu::section(".note.tyxos"), gnu::used]] alignas(tyxos::NOTE_ALIGNMENT) constexpr tyxos::abi_note native_note =
    tyxos::make_abi_note();
