#pragma once
// What the engine benchmarks read of this process and the machine from /proc.

#include <unistd.h>

#include <fstream>
#include <string>

namespace bench_engine {

// The child this process started last (WorkerProcess keeps its PID to itself).
inline pid_t newest_child() {
  const std::string self = std::to_string(getpid());
  std::ifstream in("/proc/" + self + "/task/" + self + "/children");
  pid_t last = -1;
  for (pid_t p; in >> p;) last = p;
  return last;
}

inline std::string load_average() {
  std::ifstream in("/proc/loadavg");
  std::string a, b, c;
  in >> a >> b >> c;
  return a + " " + b + " " + c;
}

}  // namespace bench_engine
