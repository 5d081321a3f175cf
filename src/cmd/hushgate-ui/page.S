/* The window's page files, included by the assembler. HUSHGATE_INDEX_PATH and
   HUSHGATE_I18N_PATH are the quoted paths of frontend/index.html and frontend/i18n.js. */
#if defined(_WIN32)
  .section .rdata,"dr"
#else
  .section .rodata
#endif
  .globl hushgate_index_begin
  .globl hushgate_index_end
  .globl hushgate_i18n_begin
  .globl hushgate_i18n_end
hushgate_index_begin:
  .incbin HUSHGATE_INDEX_PATH
hushgate_index_end:
  .byte 0
hushgate_i18n_begin:
  .incbin HUSHGATE_I18N_PATH
hushgate_i18n_end:
  .byte 0
#if !defined(_WIN32)
  .section .note.GNU-stack,"",@progbits
#endif
