/*
 * Runs passes one after another, turning a returned or thrown error into one log line, then clears
 * the alive flag and pauses before the next.
 */
#include "common/poller_restart.hpp"

#include <optional>
#include <string_view>

#include "common/poller_guard.hpp"
#include "platform/core/log.hpp"
#include "platform/runtime/runtime.hpp"

namespace common {
namespace {
// The loop belongs to the service entry, whose lines carry its name.
constexpr std::string_view kTarget = "ostrel";
}  // namespace

boost::asio::awaitable<void> run_restart_loop(PollerPass pass, AliveFlag alive, RestartOptions options) {
  // Without a limit this never returns; a limit of 0 returns before any pass, flag untouched.
  for (std::size_t n = 0; !options.passes || n < *options.passes; ++n) {
    std::optional<platform::Error> e;
    try {
      e = co_await pass();
    } catch (...) {
      e = current_exception_error("Poller failed");
    }
    platform::log::error(kTarget, "Error: " + e->display());
    alive->store(false);
    co_await platform::runtime::sleep(options.pause);
  }
}

}  // namespace common
