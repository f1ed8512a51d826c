// Program entry and the TyxOS brand of every native executable.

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

// PT_NOTE owned by "TyxOS", type 1, a 4-byte ABI version: tyxemu and the
// kernel recognise native programs by this note and nothing else.
asm(".section .note.tyxos, \"a\", @note\n"
    ".balign 4\n"
    ".long 6\n"           // name size: "TyxOS" and its NUL
    ".long 4\n"           // descriptor size
    ".long 1\n"           // type: ABI version
    ".asciz \"TyxOS\"\n"
    ".balign 4\n"
    ".long 1\n"           // ABI version 1
    ".balign 4\n"
    ".text\n");
