#pragma once
// Memory figures of this process, read from /proc/self, for tests and
// benchmarks: the resident size now (VmRSS) and its peak (VmHWM), which
// reset_peak_rss starts again from the resident size, so a stretch's growth is
// VmHWM less VmRSS before it.

#include <cstdio>
#include <cstdlib>
#include <string_view>

namespace ostrel_test {

// A line of /proc/self/status in KiB ("VmRSS:", "VmHWM:"), -1 when absent.
inline long status_kib(std::string_view key) {
  long kib = -1;
  if (std::FILE* f = std::fopen("/proc/self/status", "r")) {
    char line[256];
    while (std::fgets(line, sizeof line, f)) {
      if (std::string_view(line).substr(0, key.size()) == key) {
        kib = std::strtol(line + key.size(), nullptr, 10);
        break;
      }
    }
    std::fclose(f);
  }
  return kib;
}

// Starts VmHWM again from the current resident size.
inline void reset_peak_rss() {
  if (std::FILE* f = std::fopen("/proc/self/clear_refs", "w")) {
    std::fputs("5", f);
    std::fclose(f);
  }
}

}  // namespace ostrel_test
