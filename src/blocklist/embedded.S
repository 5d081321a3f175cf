/* The block list text, included by the assembler so that it is neither parsed by the C++
   compiler nor copied at start. HUSHGATE_BLOCKLIST_PATH is the quoted path of the text. */
#include "os/embed_sections.inc"

  HUSHGATE_READ_ONLY_DATA
  .balign 4096
  .globl hushgate_blocklist_begin
  .globl hushgate_blocklist_end
hushgate_blocklist_begin:
  .incbin HUSHGATE_BLOCKLIST_PATH
hushgate_blocklist_end:
  .byte 0
  .balign 4096
  HUSHGATE_NO_EXECUTABLE_STACK
