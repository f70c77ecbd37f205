#pragma once
// The restart loop of the service: build a Poller and run its consume loop;
// when either fails, log ERROR "Error: {message}" (target `ostrel`), clear the
// alive flag (the heartbeat then ends the process), pause and start again with
// fresh copies. A pass that throws counts as failed with "Poller failed: {what}".
// It never ends on its own.

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>

#include <boost/asio/awaitable.hpp>

#include "common/betterstack_health.hpp"
#include "platform/core/error.hpp"

namespace common {

// One pass: construction and consume loop; the error that ended it.
using PollerPass = std::function<boost::asio::awaitable<platform::Error>()>;

struct RestartOptions {
  std::chrono::milliseconds pause{5000};
  // Stop after this many passes (tests); none runs for ever.
  std::optional<std::size_t> passes{};
};

boost::asio::awaitable<void> run_restart_loop(PollerPass pass, AliveFlag alive, RestartOptions options = {});

}  // namespace common
