/* The block list text, included by the assembler so that it is neither parsed by the C++
   compiler nor copied at start. HUSHGATE_BLOCKLIST_PATH is the quoted path of the text. */
#if defined(_WIN32)
  .section .rdata,"dr"
#else
  .section .rodata
#endif
  .balign 4096
  .globl hushgate_blocklist_begin
  .globl hushgate_blocklist_end
hushgate_blocklist_begin:
  .incbin HUSHGATE_BLOCKLIST_PATH
hushgate_blocklist_end:
  .byte 0
  .balign 4096
#if !defined(_WIN32)
  .section .note.GNU-stack,"",@progbits
#endif
