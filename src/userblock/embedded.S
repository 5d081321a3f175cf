/* The critical and popular site lists, included by the assembler. HUSHGATE_CRITICAL_PATH and
   HUSHGATE_POPULAR_PATH are the quoted paths of the texts. */
#include "os/embed_sections.inc"

  HUSHGATE_READ_ONLY_DATA
  .globl hushgate_critical_begin
  .globl hushgate_critical_end
  .globl hushgate_popular_begin
  .globl hushgate_popular_end
hushgate_critical_begin:
  .incbin HUSHGATE_CRITICAL_PATH
hushgate_critical_end:
  .byte 0
hushgate_popular_begin:
  .incbin HUSHGATE_POPULAR_PATH
hushgate_popular_end:
  .byte 0
  HUSHGATE_NO_EXECUTABLE_STACK
