# BLAKE3 from the C implementation shipped in Debian's librust-blake3-dev
# (portable code, SIMD assembly for x86-64 and run-time dispatch).
set(BLAKE3_C_DIR "" CACHE PATH "Folder of the BLAKE3 C sources")
if(NOT BLAKE3_C_DIR)
  file(GLOB _b3dirs /usr/share/cargo/registry/blake3-*/c)
  list(SORT _b3dirs)
  list(POP_BACK _b3dirs BLAKE3_C_DIR)
endif()
if(NOT EXISTS ${BLAKE3_C_DIR}/blake3.h)
  message(FATAL_ERROR "BLAKE3 C sources not found (install librust-blake3-dev)")
endif()
message(STATUS "BLAKE3 sources: ${BLAKE3_C_DIR}")

add_library(nimbrel_blake3 STATIC
  ${BLAKE3_C_DIR}/blake3.c
  ${BLAKE3_C_DIR}/blake3_dispatch.c
  ${BLAKE3_C_DIR}/blake3_portable.c)
if(CMAKE_SYSTEM_PROCESSOR MATCHES "x86_64|AMD64")
  target_sources(nimbrel_blake3 PRIVATE
    ${BLAKE3_C_DIR}/blake3_sse2_x86-64_unix.S
    ${BLAKE3_C_DIR}/blake3_sse41_x86-64_unix.S
    ${BLAKE3_C_DIR}/blake3_avx2_x86-64_unix.S
    ${BLAKE3_C_DIR}/blake3_avx512_x86-64_unix.S)
else()
  target_compile_definitions(nimbrel_blake3 PRIVATE
    BLAKE3_NO_SSE2 BLAKE3_NO_SSE41 BLAKE3_NO_AVX2 BLAKE3_NO_AVX512)
endif()
target_include_directories(nimbrel_blake3 SYSTEM PUBLIC ${BLAKE3_C_DIR})
# Hashing is hot even in debug builds, and the library is not ours to sanitize.
target_compile_options(nimbrel_blake3 PRIVATE -O3 -fno-sanitize=all)
