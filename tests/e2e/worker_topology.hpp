#pragma once
// What a worker run under the name `name` (chain 900) leaves on the broker,
// removed after the test: the request exchange and queue, and the event
// exchange and queue. Also how many messages a queue holds.

#include <string>

#include "common/amqp.hpp"
#include "platform/runtime/runtime.hpp"
#include "support/broker_fixture.hpp"

namespace e2e {

// Messages in `queue`, ready or not; -1 before it exists.
inline int queued_messages(const std::string& queue) {
  for (auto& row : ostrel_test::rabbitmqctl_rows({"list_queues", "name", "messages"}))
    if (row.size() == 2 && row[0] == queue) return std::stoi(row[1]);
  return -1;
}

inline platform::runtime::Task<void> delete_worker_topology(common::AmqpConnection c, std::string name) {
  auto ch = co_await c.get_channel();
  if (!ch) co_return;
  (void)co_await ch->queue_delete(name + "_900");
  (void)co_await ch->queue_delete(name + "-events");
  (void)co_await ch->exchange_delete(name);
  (void)co_await ch->exchange_delete(name + "-events");
}

}  // namespace e2e
