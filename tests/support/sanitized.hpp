#pragma once
// What a sanitized build (OSTREL_SANITIZE) changes for the tests: the code
// runs several times slower, so time limits stretch by OSTREL_TEST_TIME_SCALE
// (scripts/test.sh sets it; 1 when unset), and the sanitizers' allocators
// feed neither mallinfo2 nor a quiet RSS (ASan holds freed memory in its
// quarantine), so heap checks read the sanitizer's own count of live bytes.

#include <malloc.h>

#include <chrono>
#include <cstddef>
#include <cstdlib>
#include <fstream>
#include <string>

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define OSTREL_TEST_SANITIZED 1
extern "C" std::size_t __sanitizer_get_current_allocated_bytes();
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define OSTREL_TEST_SANITIZED 1
extern "C" std::size_t __sanitizer_get_current_allocated_bytes();
#endif
#endif

namespace ostrel_test {

#ifdef OSTREL_TEST_SANITIZED
inline constexpr bool kSanitized = true;
#else
inline constexpr bool kSanitized = false;
#endif

// OSTREL_TEST_TIME_SCALE (at least 1).
inline double time_scale() {
  static const double scale = [] {
    const char* v = std::getenv("OSTREL_TEST_TIME_SCALE");
    double s = v ? std::strtod(v, nullptr) : 1.0;
    return s >= 1.0 ? s : 1.0;
  }();
  return scale;
}

// `limit` stretched by the time scale.
template <class Rep, class Period>
std::chrono::milliseconds scaled(std::chrono::duration<Rep, Period> limit) {
  const auto ms = std::chrono::duration_cast<std::chrono::duration<double, std::milli>>(limit).count();
  return std::chrono::milliseconds(static_cast<long long>(ms * time_scale()));
}

// Bytes the program holds on the heap: what malloc handed out and was not
// freed (glibc's in-use chunks, or the sanitizer's own count).
inline std::size_t heap_in_use() {
#ifdef OSTREL_TEST_SANITIZED
  return __sanitizer_get_current_allocated_bytes();
#else
  const struct mallinfo2 m = mallinfo2();
  return m.uordblks + m.hblkhd;
#endif
}

// The resident memory of this process in KiB (-1 when it cannot be read);
// under a sanitizer its live heap instead (see above), which bounds what the
// code itself holds.
inline long memory_kib() {
#ifdef OSTREL_TEST_SANITIZED
  return static_cast<long>(heap_in_use() / 1024);
#else
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  return -1;
#endif
}

}  // namespace ostrel_test
