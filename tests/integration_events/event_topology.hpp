#pragma once
// The event side as the publisher tests set it up: the connection's fanout
// exchange, its queue and the binding between them.

#include <string>

#include "common/amqp.hpp"
#include "platform/core/result.hpp"
#include "platform/runtime/runtime.hpp"

namespace events_test {

inline platform::runtime::Task<platform::Status> declare_event_topology(common::AmqpConnection conn) {
  const common::AmqpFieldTable none;
  const common::ExchangeKind fanout = common::ExchangeKind::fanout();
  const std::string no_key;
  if (auto st = co_await conn.create_exchange(fanout, none); !st) co_return st;
  if (auto st = co_await conn.create_queue(none); !st) co_return st;
  co_return co_await conn.bind_queue(no_key, none);
}

}  // namespace events_test
