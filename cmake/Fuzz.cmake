# OSTREL_FUZZ=ON builds the fuzz targets of fuzz/ as libFuzzer binaries, with
# the whole tree instrumented for coverage and checked by ASan and UBSan. It
# needs clang (scripts/fuzz.sh configures one). Without it the same targets
# build as plain programs that replay their corpus once.
option(OSTREL_FUZZ "Build the fuzz targets with libFuzzer (clang only)" OFF)

if(OSTREL_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID MATCHES "Clang")
    message(FATAL_ERROR "OSTREL_FUZZ needs clang (e.g. CC=clang-16 CXX=clang++-16); see fuzz/README.md")
  endif()
  set(OSTREL_FUZZ_SANITIZERS -fsanitize=address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer)
  add_compile_options(${OSTREL_FUZZ_SANITIZERS} -fsanitize=fuzzer-no-link)
  add_link_options(${OSTREL_FUZZ_SANITIZERS})
endif()
