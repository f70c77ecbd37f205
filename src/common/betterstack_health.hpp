#pragma once
// BetterstackHealth: the liveness heartbeat. Once a minute it calls the
// monitoring URL with a plain GET; the worker counts as dead as soon as the
// alive flag is cleared (by the restart loop after any failure), the request
// fails or gets no answer within 30 s, or the answer is outside 200-299. Every
// answer is judged on its status line: its body is neither awaited nor kept
// (a few KiB of it are read past, so a short one leaves the connection
// reusable). `check_health` returns only then, and the heartbeat task ends the
// process with status 1, so the supervisor restarts a worker that keeps
// failing. Nothing here logs: the URL may carry a token.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "platform/core/error.hpp"

namespace common {

// The process-wide alive flag: true at start, only ever set to false
// (sequentially consistent stores).
using AliveFlag = std::shared_ptr<std::atomic<bool>>;

inline AliveFlag make_alive_flag() { return std::make_shared<std::atomic<bool>>(true); }

inline constexpr std::chrono::seconds kHeartbeatInterval{60};
// Limit of one heartbeat request, as for the other outgoing calls.
inline constexpr std::chrono::seconds kHeartbeatTimeout{30};
// Decoded bytes of an answer's body read past before its connection is
// dropped; the body itself is never kept.
inline constexpr std::size_t kHeartbeatBodyDrain = 4096;

class BetterstackHealth {
 public:
  // Keeps a copy of `url` (not checked) and a handle on the flag; sends nothing.
  BetterstackHealth(std::string url, AliveFlag alive, std::chrono::milliseconds interval = kHeartbeatInterval,
                    std::chrono::milliseconds timeout = kHeartbeatTimeout)
      : url_(std::move(url)), alive_(std::move(alive)), interval_(interval), timeout_(timeout) {}

  const std::string& url() const { return url_; }
  const AliveFlag& alive() const { return alive_; }

  // The heartbeat loop: test the flag, pause `interval`, GET the URL with a
  // fresh client limited to `timeout`, done on a 2xx status line; again.
  // Completes only with an error:
  //   "Service is not alive, panicking for health check failure"  flag was false
  //   "Health check failed with status: 503 Service Unavailable"  (flag cleared)
  //   the HTTP layer's error for a bad URL, a transport failure or a timeout.
  // `tested_alive`: the caller has just found the flag set, so the first
  // round begins with its pause.
  boost::asio::awaitable<platform::Error> check_health(bool tested_alive = false) const;

 private:
  std::string url_;
  AliveFlag alive_;
  std::chrono::milliseconds interval_;
  std::chrono::milliseconds timeout_;
};

// The heartbeat task's course: awaits `check`, then calls `end`, whether the
// check returned or threw.
boost::asio::awaitable<void> run_heartbeat(std::function<boost::asio::awaitable<platform::Error>()> check,
                                           std::function<void()> end);

// Runs `health.check_health()` detached on `executor` and, when it returns or
// throws, ends the process with status 1 (standard output flushed first; no
// destructors run, since other threads are still working). The first flag
// test is made here, before the task is queued: a poller that fails at once
// (a broker refusing) must not clear the flag before a busy runtime first
// runs the task, which would end the process at once instead of after the
// first pause and its request.
void spawn_heartbeat(boost::asio::any_io_executor executor, BetterstackHealth health);

}  // namespace common
