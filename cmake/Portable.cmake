# The release (portable) build: -DVELKIN_PORTABLE=ON.
#
# The program travels to players inside every release and must start on their desktops, so its executable
# asks the system only for what every x86-64 Linux desktop has: the C library (glibc, no symbol version newer
# than 2.34) and libX11 and libGL for the window. Everything else is linked in from static archives:
#   - curl, libzip, GLFW and fmt, built from Debian's source packages by scripts/build-third-party.sh
#     (once, into VELKIN_THIRD_PARTY_DIR, keyed by version and build options);
#   - OpenSSL, zlib, libpng, libdeflate, Dear ImGui and stb from the static archives Debian ships;
#   - the C++ runtime (-static-libstdc++ -static-libgcc).
# The targets keep the names the development build gets from pkg-config, so the rest of the build is the same.

if(VELKIN_SANITIZE)
  message(FATAL_ERROR "VELKIN_PORTABLE and VELKIN_SANITIZE do not go together: the sanitizers bring their own runtimes")
endif()
set(VELKIN_THIRD_PARTY_DIR ${CMAKE_BINARY_DIR}/third-party CACHE PATH
    "where the static third-party libraries of the release build are built and kept")
execute_process(
  COMMAND ${PROJECT_SOURCE_DIR}/scripts/build-third-party.sh ${VELKIN_THIRD_PARTY_DIR}
  RESULT_VARIABLE third_party_result)
if(NOT third_party_result EQUAL 0)
  message(FATAL_ERROR "building the static third-party libraries failed (scripts/build-third-party.sh)")
endif()
include(${VELKIN_THIRD_PARTY_DIR}/prefixes.cmake)
# Changed build options in the script build afresh on the next build.
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/scripts/build-third-party.sh)

find_package(Threads REQUIRED)
find_package(X11 REQUIRED)

# velkin_static_target(<name> ARCHIVE <file.a> [INCLUDE <dirs...>] [DEPS <libraries...>] [DEFINE <definitions...>]):
# an imported static library; CMake then orders each archive before the ones it depends on.
function(velkin_static_target name)
  cmake_parse_arguments(arg "" "ARCHIVE" "DEPS;INCLUDE;DEFINE" ${ARGN})
  if(NOT EXISTS ${arg_ARCHIVE})
    message(FATAL_ERROR "${arg_ARCHIVE} not found (needed by the release build's ${name})")
  endif()
  add_library(${name} STATIC IMPORTED)
  set_target_properties(${name} PROPERTIES
    IMPORTED_LOCATION "${arg_ARCHIVE}"
    INTERFACE_LINK_LIBRARIES "${arg_DEPS}"
    INTERFACE_INCLUDE_DIRECTORIES "${arg_INCLUDE}"
    INTERFACE_COMPILE_DEFINITIONS "${arg_DEFINE}")
endfunction()

set(debian_lib /usr/lib/${CMAKE_LIBRARY_ARCHITECTURE})
if(NOT CMAKE_LIBRARY_ARCHITECTURE)
  set(debian_lib /usr/lib/x86_64-linux-gnu)
endif()

velkin_static_target(velkin_zlib_static ARCHIVE ${debian_lib}/libz.a)
velkin_static_target(velkin_crypto_static ARCHIVE ${debian_lib}/libcrypto.a DEPS Threads::Threads ${CMAKE_DL_LIBS})
velkin_static_target(velkin_ssl_static ARCHIVE ${debian_lib}/libssl.a DEPS velkin_crypto_static)
# Signed releases verify Ed25519 with the same libcrypto that TLS uses, and the transport hands curl's
# connections roots it read itself, with the same libssl.
add_library(PkgConfig::LIBCRYPTO INTERFACE IMPORTED)
set_target_properties(PkgConfig::LIBCRYPTO PROPERTIES INTERFACE_LINK_LIBRARIES velkin_crypto_static)
add_library(PkgConfig::LIBSSL INTERFACE IMPORTED)
set_target_properties(PkgConfig::LIBSSL PROPERTIES INTERFACE_LINK_LIBRARIES velkin_ssl_static)
velkin_static_target(PkgConfig::CURL ARCHIVE ${VELKIN_CURL_PREFIX}/lib/libcurl.a
  INCLUDE ${VELKIN_CURL_PREFIX}/include DEPS velkin_ssl_static Threads::Threads DEFINE CURL_STATICLIB)
velkin_static_target(PkgConfig::LIBZIP ARCHIVE ${VELKIN_LIBZIP_PREFIX}/lib/libzip.a
  INCLUDE ${VELKIN_LIBZIP_PREFIX}/include DEPS velkin_zlib_static)
velkin_static_target(PkgConfig::LIBDEFLATE ARCHIVE ${debian_lib}/libdeflate.a)
velkin_static_target(PkgConfig::FMT ARCHIVE ${VELKIN_FMT_PREFIX}/lib/libfmt.a INCLUDE ${VELKIN_FMT_PREFIX}/include)
velkin_static_target(PkgConfig::PNG ARCHIVE ${debian_lib}/libpng16.a INCLUDE /usr/include/libpng16
  DEPS velkin_zlib_static m)
# libX11 is linked (every desktop has it); GLFW opens Xrandr, Xinerama, Xcursor, XInput and libGL itself
# at run time and does without the extensions a system lacks.
velkin_static_target(PkgConfig::GLFW ARCHIVE ${VELKIN_GLFW_PREFIX}/lib/libglfw3.a INCLUDE ${VELKIN_GLFW_PREFIX}/include
  DEPS X11::X11 Threads::Threads ${CMAKE_DL_LIBS} m)
# Debian's libimgui.a (GLFW and OpenGL 3 backends included) uses the system's stb, whose libstb.a holds
# the TrueType rasteriser and rectangle packer.
velkin_static_target(velkin_stb_static ARCHIVE ${debian_lib}/libstb.a DEPS m)
velkin_static_target(PkgConfig::IMGUI ARCHIVE ${debian_lib}/libimgui.a INCLUDE /usr/include/imgui
  DEPS velkin_stb_static PkgConfig::GLFW ${CMAKE_DL_LIBS} m)
# The window calls a few GL functions directly; ImGui's OpenGL 3 backend loads the rest itself.
# -lGL: the libGL.so.1 of every desktop (GLVND's or Mesa's), not GLVND's split libOpenGL.
add_library(PkgConfig::GL INTERFACE IMPORTED)
set_target_properties(PkgConfig::GL PROPERTIES INTERFACE_LINK_LIBRARIES GL)

# Called once every target exists. The shipped executable, and the test programs that exercise the same
# code, carry their own C++ runtime and unwinder; the stand-in game client stays an ordinary program.
set(velkin_portable_dir ${CMAKE_CURRENT_LIST_DIR}/portable)
function(velkin_portable_finish)
  # An object library: its object is linked as such (an archive member would lose to glibc's definition).
  add_library(velkin_dl_find_object OBJECT ${velkin_portable_dir}/dl_find_object.c)
  foreach(target IN ITEMS VelkinBootstrapper velkin_test_keys_bootstrapper velkin_unit_tests velkin_e2e_tests
                          velkin_window_preview velkin_bench_authority_program)
    if(TARGET ${target})
      # --gc-sections also drops code nothing calls that would ask for a newer glibc: libstdc++.a's
      # std::random_device (arc4random, glibc 2.36) comes in with its copy-on-write string instances.
      target_link_options(${target} PRIVATE -static-libstdc++ -static-libgcc -Wl,--gc-sections)
      target_link_libraries(${target} PRIVATE velkin_dl_find_object)
    endif()
  endforeach()
  # The shipped executable goes without its symbol table (a megabyte); the link map beside it says which
  # library takes how much space (scripts/release-size.py).
  target_link_options(VelkinBootstrapper PRIVATE -s -Wl,-Map=$<TARGET_FILE:VelkinBootstrapper>.map)

  # What the shipped executable needs from the system, read from its dynamic section. The two fixtures
  # show that the check refuses what it must: a C++ program on the shared runtime, and a C program
  # calling a function of glibc 2.36.
  set(check ${PROJECT_SOURCE_DIR}/scripts/check-portable.sh)
  add_test(NAME portable_executable COMMAND ${check} $<TARGET_FILE:VelkinBootstrapper>)
  add_executable(velkin_too_new_glibc ${velkin_portable_dir}/too_new_glibc.c)
  add_test(NAME portable_check_refuses_shared_runtime COMMAND ${check} $<TARGET_FILE:velkin_demo_client>)
  add_test(NAME portable_check_refuses_newer_glibc COMMAND ${check} $<TARGET_FILE:velkin_too_new_glibc>)
  set_tests_properties(portable_executable PROPERTIES LABELS portable)
  set_tests_properties(portable_check_refuses_shared_runtime PROPERTIES LABELS portable
    PASS_REGULAR_EXPRESSION "needs libstdc\\+\\+\\.so\\.6, which is not allowed")
  set_tests_properties(portable_check_refuses_newer_glibc PROPERTIES LABELS portable
    PASS_REGULAR_EXPRESSION "needs GLIBC_2\\.36 \\(arc4random\\)")
endfunction()
