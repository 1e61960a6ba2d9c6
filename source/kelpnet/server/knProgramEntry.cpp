// What makes the library a program as well: the interpreter request that the
// kernel reads when the file is executed, and the entry point it jumps to.
// Loaded as a library (linked or opened), neither is ever used.
#if defined(__x86_64__) && defined(KN_PROGRAM_INTERPRETER)

// The dynamic linker the kernel starts for us; the build takes its path from
// the toolchain.
extern "C" const char knProgramInterpreter[] __attribute__((section(".interp"), used)) =
    KN_PROGRAM_INTERPRETER;

// The kernel starts us with the argument count on top of the stack, the
// argument and environment vectors above it, and in %rdx the dynamic linker's
// finaliser. The C library's start routine runs every static constructor of
// the process, then main, and exits with main's result. main is hidden, so
// this jump never lands in the main of a program that links the library.
asm(R"(
  .text
  .globl knProgramEntry
  .hidden knProgramEntry
  .type knProgramEntry, @function
knProgramEntry:
  .cfi_startproc
  .cfi_undefined rip
  xor %ebp, %ebp
  mov %rdx, %r9
  pop %rsi
  mov %rsp, %rdx
  and $-16, %rsp
  push %rax
  push %rsp
  xor %r8d, %r8d
  xor %ecx, %ecx
  lea main(%rip), %rdi
  call *__libc_start_main@GOTPCREL(%rip)
  hlt
  .cfi_endproc
  .size knProgramEntry, .-knProgramEntry
)");

#endif
