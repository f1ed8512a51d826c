// call_with_known_registers(block): see register_harness.h. A function of
// the C convention: it keeps the callee-saved registers for its caller.
#include "register_harness.h"

#define RED_ZONE_OFFSETS -16, -24, -32, -40, -48, -56, -64, -72, -80, -88, -96, -104, -112, -120, -128

    .text
    .globl call_with_known_registers
    .type call_with_known_registers, @function
call_with_known_registers:
    push %rbx
    push %rbp
    push %r12
    push %r13
    push %r14
    push %r15
    push %rdi                       // the block, for after the call
    mov %rdi, %r11
    movabs $HARNESS_RED_ZONE_PATTERN, %rax
    .irp off, RED_ZONE_OFFSETS
    mov %rax, \off(%rsp)
    .endr
    mov HARNESS_BEFORE+0(%r11), %rbx
    mov HARNESS_BEFORE+8(%r11), %rdx
    mov HARNESS_BEFORE+16(%r11), %rsi
    mov HARNESS_BEFORE+24(%r11), %rdi
    mov HARNESS_BEFORE+32(%r11), %r8
    mov HARNESS_BEFORE+40(%r11), %r9
    mov HARNESS_BEFORE+48(%r11), %rcx
    mov %rcx, %r10
    not %r10                        // not the fourth argument until the target moves it
    mov HARNESS_BEFORE+56(%r11), %r12
    mov HARNESS_BEFORE+64(%r11), %r13
    mov HARNESS_BEFORE+72(%r11), %r14
    mov HARNESS_BEFORE+80(%r11), %r15
    mov HARNESS_BEFORE+88(%r11), %rbp
    mov HARNESS_RAX(%r11), %rax
    std                             // a flag that no arithmetic touches
    call *HARNESS_TARGET(%r11)
    pushf
    cld
    mov 8(%rsp), %r11               // the block, under the flags
    pop HARNESS_FLAGS(%r11)
    mov %rbx, HARNESS_AFTER+0(%r11)
    mov %rdx, HARNESS_AFTER+8(%r11)
    mov %rsi, HARNESS_AFTER+16(%r11)
    mov %rdi, HARNESS_AFTER+24(%r11)
    mov %r8, HARNESS_AFTER+32(%r11)
    mov %r9, HARNESS_AFTER+40(%r11)
    mov %r10, HARNESS_AFTER+48(%r11)
    mov %r12, HARNESS_AFTER+56(%r11)
    mov %r13, HARNESS_AFTER+64(%r11)
    mov %r14, HARNESS_AFTER+72(%r11)
    mov %r15, HARNESS_AFTER+80(%r11)
    mov %rbp, HARNESS_AFTER+88(%r11)
    mov %rax, HARNESS_RAX(%r11)
    movabs $HARNESS_RED_ZONE_PATTERN, %rax
    xor %ecx, %ecx
    .irp off, RED_ZONE_OFFSETS
    cmp %rax, \off(%rsp)
    setne %dl
    movzbl %dl, %edx
    add %rdx, %rcx
    .endr
    mov %rcx, HARNESS_RED_ZONE(%r11)
    pop %rdi
    pop %r15
    pop %r14
    pop %r13
    pop %r12
    pop %rbp
    pop %rbx
    ret
    .size call_with_known_registers, . - call_with_known_registers

    .section .note.GNU-stack, "", @progbits
