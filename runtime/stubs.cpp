// One stub per number of abi/native_calls.def. Each stub loads its number,
// moves its fourth argument from rcx (function convention) to r10 (kernel
// convention), traps, and returns rax unchanged: no check, no error variable.

#define NATIVE_STUB(number, symbol)                   \
    asm(".text\n"                                      \
        ".globl " symbol "\n"                          \
        ".type " symbol ", @function\n" symbol ":\n"   \
        "    movl $" #number ", %eax\n"                \
        "    movq %rcx, %r10\n"                        \
        "    syscall\n"                                \
        "    ret\n"                                    \
        ".size " symbol ", . - " symbol "\n");

#define NATIVE_CALL(number, name) NATIVE_STUB(number, "sys_" #name)
#define NATIVE_PLACEHOLDER(number) NATIVE_STUB(number, "sys_native_" #number)
#include "abi/native_calls.def"
