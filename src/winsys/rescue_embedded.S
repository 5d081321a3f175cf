/* The rescue script, included by the assembler so that its bytes are shipped exactly as in
   the source file. HUSHGATE_RESCUE_SCRIPT_PATH is the quoted path of the script. */
#include "os/embed_sections.inc"

  HUSHGATE_READ_ONLY_DATA
  .globl hushgate_rescue_script_begin
  .globl hushgate_rescue_script_end
hushgate_rescue_script_begin:
  .incbin HUSHGATE_RESCUE_SCRIPT_PATH
hushgate_rescue_script_end:
  .byte 0
  HUSHGATE_NO_EXECUTABLE_STACK
