# The program for benchmarks over HTTPS: the same objects as VelkinBootstrapper, with a benchmark
# certificate authority made at build time as its only trusted root instead of the Mozilla list. A
# benchmark serves its release with a certificate signed by that authority and runs this executable as
# players run theirs. It takes no option and reads no setting to trust anything else: the root is linked
# in, and no launch link can make a player's program trust it. Built only when asked for
# (`--target velkin_bench_authority_program`), in the development and the release build alike, and never packed.
find_program(VELKIN_OPENSSL openssl)
set(bench_authority_dir ${CMAKE_BINARY_DIR}/bench-authority)
set(bench_authority ${bench_authority_dir}/authority.pem)
if(VELKIN_OPENSSL)
  add_custom_command(OUTPUT ${bench_authority} ${bench_authority_dir}/authority.key
    COMMAND ${CMAKE_COMMAND} -E make_directory ${bench_authority_dir}
    COMMAND ${VELKIN_OPENSSL} req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes
            -keyout ${bench_authority_dir}/authority.key -out ${bench_authority} -days 3650
            -subj "/CN=Velkin Bench Authority" -addext "basicConstraints=critical,CA:TRUE"
            -addext "keyUsage=critical,keyCertSign,cRLSign"
    COMMENT "Making the benchmark certificate authority" VERBATIM)
  # The roots symbols of the program, defined here so that the library's own (the Mozilla list) stay out.
  set(bench_roots_asm ${CMAKE_CURRENT_BINARY_DIR}/bench_authority_roots.S)
  file(WRITE ${bench_roots_asm}
    "    .section .rodata\n"
    "    .global velkin_mozilla_roots\n"
    "    .global velkin_mozilla_roots_end\n"
    "    .balign 16\n"
    "velkin_mozilla_roots:\n"
    "    .incbin \"${bench_authority}\"\n"
    "velkin_mozilla_roots_end:\n"
    "    .byte 0\n"
    "    .section .note.GNU-stack,\"\",@progbits\n")
  set_source_files_properties(${bench_roots_asm} PROPERTIES OBJECT_DEPENDS ${bench_authority})
  add_executable(velkin_bench_authority_program EXCLUDE_FROM_ALL $<TARGET_OBJECTS:velkin_main> ${bench_roots_asm})
  set_target_properties(velkin_bench_authority_program PROPERTIES OUTPUT_NAME VelkinBootstrapper
                        RUNTIME_OUTPUT_DIRECTORY ${bench_authority_dir})
  target_link_libraries(velkin_bench_authority_program PRIVATE velkin)
  if(VELKIN_PORTABLE)
    target_link_options(velkin_bench_authority_program PRIVATE -s)  # as the shipped executable
  endif()
endif()
