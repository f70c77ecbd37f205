#pragma once
// What a sanitized build (OSTREL_SANITIZE) changes for the tests: the code
// runs several times slower, so time limits stretch by OSTREL_TEST_TIME_SCALE
// (scripts/test.sh sets it; 1 when unset), and the sanitizers' allocators
// feed neither mallinfo2 nor a quiet RSS (ASan holds freed memory in its
// quarantine), so heap checks read the sanitizer's own count of live bytes.
// PeakGrowth takes a peak over a stretch of code: the resident memory's
// high-water mark, or under a sanitizer the live bytes seen at each
// allocation.

#include <malloc.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdlib>
#include <string>

#include "support/proc_status.hpp"

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define OSTREL_TEST_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define OSTREL_TEST_SANITIZED 1
#endif
#endif

#ifdef OSTREL_TEST_SANITIZED
extern "C" std::size_t __sanitizer_get_current_allocated_bytes();
extern "C" std::size_t __sanitizer_get_allocated_size(const volatile void* p);
extern "C" int __sanitizer_install_malloc_and_free_hooks(void (*malloc_hook)(const volatile void*, std::size_t),
                                                         void (*free_hook)(const volatile void*));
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
  return status_kib("VmRSS:");
#endif
}

// The growth of this process's peak memory from construction to kib(), in
// KiB: VmHWM (started again from the current VmRSS) less that VmRSS; under a
// sanitizer the highest count of live bytes above the starting one, as the
// allocator's hooks see each allocation and free. Memory freed while it runs
// lowers the starting point under a sanitizer only, so the stretch measured
// should free nothing it held before. One at a time.
class PeakGrowth {
 public:
  PeakGrowth() {
#ifdef OSTREL_TEST_SANITIZED
    static const bool installed = __sanitizer_install_malloc_and_free_hooks(&on_malloc, &on_free) != 0;
    (void)installed;
    live().store(0);
    peak().store(0);
    armed().store(true);
#else
    reset_peak_rss();
    start_kib_ = status_kib("VmRSS:");
#endif
  }
  ~PeakGrowth() {
#ifdef OSTREL_TEST_SANITIZED
    armed().store(false);
#endif
  }
  PeakGrowth(const PeakGrowth&) = delete;
  PeakGrowth& operator=(const PeakGrowth&) = delete;

  long kib() const {
#ifdef OSTREL_TEST_SANITIZED
    return static_cast<long>(peak().load() / 1024);
#else
    return status_kib("VmHWM:") - start_kib_;
#endif
  }

 private:
#ifdef OSTREL_TEST_SANITIZED
  static std::atomic<bool>& armed() {
    static std::atomic<bool> a{false};
    return a;
  }
  static std::atomic<long long>& live() {
    static std::atomic<long long> n{0};
    return n;
  }
  static std::atomic<long long>& peak() {
    static std::atomic<long long> n{0};
    return n;
  }
  static void on_malloc(const volatile void*, std::size_t size) {
    if (!armed().load(std::memory_order_relaxed)) return;
    const long long now = live().fetch_add(static_cast<long long>(size)) + static_cast<long long>(size);
    long long seen = peak().load();
    while (now > seen && !peak().compare_exchange_weak(seen, now)) {
    }
  }
  static void on_free(const volatile void* p) {
    if (!armed().load(std::memory_order_relaxed) || !p) return;
    live().fetch_sub(static_cast<long long>(__sanitizer_get_allocated_size(p)));
  }
#else
  long start_kib_ = 0;
#endif
};

}  // namespace ostrel_test
