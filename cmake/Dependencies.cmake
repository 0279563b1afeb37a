if(VELKIN_PORTABLE)
  include(${CMAKE_CURRENT_LIST_DIR}/Portable.cmake)
else()
  find_package(PkgConfig REQUIRED)
  pkg_check_modules(CURL REQUIRED IMPORTED_TARGET libcurl)
  pkg_check_modules(LIBZIP REQUIRED IMPORTED_TARGET libzip)
  # The package writer compresses with libdeflate (whole-buffer Deflate, about three times zlib's speed).
  pkg_check_modules(LIBDEFLATE REQUIRED IMPORTED_TARGET libdeflate)
  pkg_check_modules(FMT REQUIRED IMPORTED_TARGET fmt)
  # Ed25519 for signed releases, and the TLS roots read once per run (OpenSSL's, which curl already brings along).
  pkg_check_modules(LIBCRYPTO REQUIRED IMPORTED_TARGET libcrypto)
  pkg_check_modules(LIBSSL REQUIRED IMPORTED_TARGET libssl)
  pkg_check_modules(IMGUI REQUIRED IMPORTED_TARGET imgui)
  pkg_check_modules(GLFW REQUIRED IMPORTED_TARGET glfw3)
  pkg_check_modules(PNG REQUIRED IMPORTED_TARGET libpng)
  pkg_check_modules(GL REQUIRED IMPORTED_TARGET gl)
endif()
find_package(GTest REQUIRED)
find_package(Threads REQUIRED)
# The include check's tests and the generated source of the release keys.
find_package(Python3 REQUIRED COMPONENTS Interpreter)

# BLAKE3: the official C implementation, shipped as source by Debian's librust-blake3-dev.
# The version is globbed so that a newer package still builds.
file(GLOB BLAKE3_DIRS LIST_DIRECTORIES true /usr/share/cargo/registry/blake3-*/c)
list(SORT BLAKE3_DIRS COMPARE NATURAL ORDER DESCENDING)
list(GET BLAKE3_DIRS 0 BLAKE3_DIR)
if(NOT EXISTS "${BLAKE3_DIR}/blake3.h")
  message(FATAL_ERROR "BLAKE3 C sources not found; install librust-blake3-dev")
endif()
set(blake3_sources ${BLAKE3_DIR}/blake3.c ${BLAKE3_DIR}/blake3_dispatch.c ${BLAKE3_DIR}/blake3_portable.c)
if(CMAKE_SYSTEM_PROCESSOR MATCHES "x86_64|AMD64")
  list(APPEND blake3_sources
    ${BLAKE3_DIR}/blake3_sse2_x86-64_unix.S ${BLAKE3_DIR}/blake3_sse41_x86-64_unix.S
    ${BLAKE3_DIR}/blake3_avx2_x86-64_unix.S ${BLAKE3_DIR}/blake3_avx512_x86-64_unix.S)
  set(blake3_definitions)
elseif(CMAKE_SYSTEM_PROCESSOR MATCHES "aarch64|arm64")
  list(APPEND blake3_sources ${BLAKE3_DIR}/blake3_neon.c)
  set(blake3_definitions BLAKE3_USE_NEON=1)
else()
  set(blake3_definitions BLAKE3_NO_SSE2 BLAKE3_NO_SSE41 BLAKE3_NO_AVX2 BLAKE3_NO_AVX512)
endif()
add_library(blake3 STATIC ${blake3_sources})
target_include_directories(blake3 SYSTEM PUBLIC ${BLAKE3_DIR})
target_compile_definitions(blake3 PRIVATE ${blake3_definitions})
set_target_properties(blake3 PROPERTIES POSITION_INDEPENDENT_CODE ON)
# Third-party code: keep our warnings and the fuzzer coverage out of it.
target_compile_options(blake3 PRIVATE -w)

# The Mozilla root list from Debian's ca-certificates, joined into one PEM bundle at build time.
file(GLOB MOZILLA_ROOTS /usr/share/ca-certificates/mozilla/*.crt)
if(NOT MOZILLA_ROOTS)
  message(FATAL_ERROR "the Mozilla root list was not found; install ca-certificates")
endif()
list(SORT MOZILLA_ROOTS)
set(MOZILLA_BUNDLE ${CMAKE_BINARY_DIR}/generated/mozilla-roots.pem)
file(WRITE ${MOZILLA_BUNDLE}.tmp "")
foreach(cert IN LISTS MOZILLA_ROOTS)
  file(READ ${cert} pem)
  file(APPEND ${MOZILLA_BUNDLE}.tmp "${pem}\n")
endforeach()
file(COPY_FILE ${MOZILLA_BUNDLE}.tmp ${MOZILLA_BUNDLE} ONLY_IF_DIFFERENT)

# A proportional face for the window, from Debian's fonts-dejavu-core.
set(VELKIN_FONT /usr/share/fonts/truetype/dejavu/DejaVuSans.ttf CACHE FILEPATH "TTF font built into the window")
if(NOT EXISTS ${VELKIN_FONT})
  message(FATAL_ERROR "${VELKIN_FONT} not found; install fonts-dejavu-core")
endif()
