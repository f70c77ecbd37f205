# Sourced by build.sh and test.sh: what OSTREL_SANITIZE (empty, address or
# thread) means for the build folder, CMake and the tests' time limits.
# ASan's factor is TSan's: at the start of a parallel suite, a silent TLS
# endpoint's 1 s requests ended 1.6 s late under ASan, past the 1.2 s of 3x.
case "${OSTREL_SANITIZE:-}" in
  "") SANITIZE_BUILD=build; SANITIZE_CMAKE_ARGS=(); SANITIZE_TIME_SCALE=1 ;;
  address) SANITIZE_BUILD=build-asan; SANITIZE_CMAKE_ARGS=(-DOSTREL_BUILD_BENCH=OFF); SANITIZE_TIME_SCALE=5 ;;
  thread) SANITIZE_BUILD=build-tsan; SANITIZE_CMAKE_ARGS=(-DOSTREL_BUILD_BENCH=OFF); SANITIZE_TIME_SCALE=5 ;;
  *) echo "OSTREL_SANITIZE is address, thread or empty, not '$OSTREL_SANITIZE'" >&2; exit 2 ;;
esac
