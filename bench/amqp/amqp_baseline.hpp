#pragma once
// The yardstick for publishing to the broker: a bare rabbitmq-c loop on one
// connection that, for each message, opens a channel, publishes the body
// (mandatory on, no properties) and closes the channel, each step waiting for
// the broker as rabbitmq-c's blocking calls do. Benchmarks of the program's
// own publishing compare themselves with it, against the same broker in the
// same run.

#include <cstddef>
#include <string>

#include "platform/core/result.hpp"

namespace ostrel_bench {

// Sends `count` messages of `body` to `exchange` under `routing_key`; fails
// with the library's error when a step does. `url` is an amqp:// URI.
platform::Status bare_publish_loop(const std::string& url, const std::string& exchange, const std::string& body,
                                   std::size_t count, const std::string& routing_key = "");

}  // namespace ostrel_bench
