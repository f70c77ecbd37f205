#pragma once
// What a worker run under the name `name` (chain 900) leaves on the broker,
// removed after the test: the request exchange and queue, and the event
// exchange and queue.

#include <string>

#include "common/amqp.hpp"
#include "platform/runtime/runtime.hpp"

namespace e2e {

inline platform::runtime::Task<void> delete_worker_topology(common::AmqpConnection c, std::string name) {
  auto ch = co_await c.get_channel();
  if (!ch) co_return;
  (void)co_await ch->queue_delete(name + "_900");
  (void)co_await ch->queue_delete(name + "-events");
  (void)co_await ch->exchange_delete(name);
  (void)co_await ch->exchange_delete(name + "-events");
}

}  // namespace e2e
