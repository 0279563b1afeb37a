# velkin_embed(<target> <symbol> <file>): links the bytes of <file> into <target> as
#   extern "C" const unsigned char <symbol>[]; extern "C" const unsigned char <symbol>_end[];
# through the assembler's .incbin, so large files cost nothing at compile time.
function(velkin_embed target symbol file)
  set(asm ${CMAKE_BINARY_DIR}/generated/embed_${symbol}.S)
  file(WRITE ${asm}.tmp
    "    .section .rodata\n"
    "    .global ${symbol}\n"
    "    .global ${symbol}_end\n"
    "    .balign 16\n"
    "${symbol}:\n"
    "    .incbin \"${file}\"\n"
    "${symbol}_end:\n"
    "    .byte 0\n"
    "    .section .note.GNU-stack,\"\",@progbits\n")
  file(COPY_FILE ${asm}.tmp ${asm} ONLY_IF_DIFFERENT)
  set_source_files_properties(${asm} PROPERTIES OBJECT_DEPENDS ${file})
  target_sources(${target} PRIVATE ${asm})
endfunction()
