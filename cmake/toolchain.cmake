# Compiler flags shared by every target: warnings, sanitizers, a fast linker and ccache.

set(NIMBREL_WARNINGS -Wall -Wextra)

find_program(CCACHE_PROGRAM ccache)
if(CCACHE_PROGRAM)
  set(_launcher ${CMAKE_COMMAND} -E env
      CCACHE_SLOPPINESS=pch_defines,time_macros,include_file_mtime,include_file_ctime
      CCACHE_BASEDIR=${CMAKE_SOURCE_DIR}
      ${CCACHE_PROGRAM})
  set(CMAKE_C_COMPILER_LAUNCHER ${_launcher})
  set(CMAKE_CXX_COMPILER_LAUNCHER ${_launcher})
  # With debug info on, ccache hashes the folder a compiler runs in, which
  # differs in every checkout; debug info that names the checkout relative
  # to its root lets another clone (CI's fresh one) reuse what was compiled.
  add_compile_options(-fdebug-prefix-map=${CMAKE_SOURCE_DIR}=.)
endif()

find_program(LLD_PROGRAM ld.lld)
if(LLD_PROGRAM)
  add_link_options(-fuse-ld=lld)
endif()

if(NIMBREL_SANITIZE)
  # Global variables go uninstrumented by the address sanitizer: with the
  # undefined-behaviour sanitizer beside it, every one of that sanitizer's
  # small static check records gained a redzone and a descriptor of its own,
  # which made the node library's writable data about 470 MB and twenty
  # million load-time relocations. Every process (each test case, each node
  # of an end-to-end test) wrote all of it at start: about 4 s and 450 MB of
  # private memory each, enough to run the machine out of memory with a few
  # end-to-end tests at once. Heap and stack stay fully checked.
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined
                      --param=asan-globals=0)
  add_link_options(-fsanitize=address,undefined)
endif()

if(NIMBREL_FUZZ)
  # clang 14 cannot emit the function sanitizer's prologue for split coroutines
  # ("Cannot represent a difference across sections"), so that one check is off.
  add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-sanitize=function -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined)
endif()

if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  # Coroutine frames of asio::awaitable are large; keep debug builds usable.
  add_compile_options($<$<COMPILE_LANGUAGE:CXX>:-fcoroutines>)
endif()
