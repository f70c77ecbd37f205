#pragma once
// A Poller on the real test broker with a scripted chain logic and a stub
// Quorix RPC endpoint. Each test gets its own exchanges and queues; the
// checkpoint events are collected from a queue bound to the event exchange.
//
//   EngineHarness h;                       // skips without the test broker
//   h.logic->answer = ...;                 // what process_message returns
//   h.start();                             // builds the Poller, runs poll()
//   h.publish(message.to_json());
//   ASSERT_TRUE(h.wait_log("Message processed successfully"));

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/amqp.hpp"
#include "common/poller.hpp"
#include "engine_fixtures.hpp"
#include "platform/json/parse.hpp"
#include "platform/runtime/runtime.hpp"
#include "pool_support.hpp"
#include "support/broker_fixture.hpp"

namespace engine_test {

using namespace std::chrono_literals;
using platform::runtime::Task;

inline constexpr const char* kAddress = "9xQeWvG816bUx9EPjHmaT23yvVM2ZWbrrpZb9PusVFin";
inline constexpr const char* kHash =
    "5VERv8NMvzbJMEkV8xnrLkEaWRtSz9CosKDYjCJjBRnbJLgp8uirBgmQpjKhoR4tjF3ZpRzrFmBV6UjKdiSZkQUW";
inline constexpr const char* kSolanaUsdc = "EPjFWdd5AufqSSqeM2qN1xzybapC8G4wEGGkZwyTDt1v";

// An open swap request on chain 900: request id "req-1", token "TokenMint1",
// the token on the output side.
inline std::vector<uint8_t> swap_account(uint8_t status = 0) {
  auto a = account(common::RequestData::Kind::Swap, status, 900);
  put_text(a, layout::kRequestId, "req-1");
  for (size_t i = 0; i < 32; ++i) a[layout::kUser + i] = static_cast<uint8_t>(i + 1);
  put_text(a, layout::kSwapTokenMint, "TokenMint1");
  a[layout::kSwapTokenIsOutput] = 1;
  return a;
}

inline common::PollerMessage swap_message(std::string address = kAddress) {
  common::PollerMessage m;
  m.transaction_hash = kHash;
  m.type = common::TransactionExecutionRequestType::Swap;
  m.request_account_address = std::move(address);
  m.request_account_data = swap_account();
  m.retry_count = 0;
  m.absolute_start_time_ms = 1718000000123;
  return m;
}

// What the scripted logic saw and what it answers.
struct LogicScript {
  std::mutex mu;
  std::vector<common::PollerMessage> seen;
  // Default: a partial swap with output amount 777.
  std::function<platform::Result<common::CompleteData>(const common::PollerMessage&)> answer;
  // Blocks process_message until set (polled on the task's own timer).
  std::atomic<bool> release{true};
  // Blocks process_message while it says so of the message (set before start).
  std::function<bool(const common::PollerMessage&)> hold;

  std::vector<common::PollerMessage> messages() {
    std::lock_guard lock(mu);
    return seen;
  }
};

struct ScriptedLogic {
  std::shared_ptr<LogicScript> script;

  common::ProcessMessageResult process_message(const common::PollerMessage& message, common::RequestData,
                                               common::EventWrapper) const {
    auto s = script;
    common::PollerMessage copy = message;
    return [](std::shared_ptr<LogicScript> s, common::PollerMessage m) -> common::ProcessMessageResult {
      {
        std::lock_guard lock(s->mu);
        s->seen.push_back(m);
      }
      while (!s->release.load() || (s->hold && s->hold(m))) co_await platform::runtime::sleep(10ms);
      if (s->answer) co_return s->answer(m);
      common::CompleteSwap swap;
      swap.transaction_hash = m.transaction_hash;
      swap.user = sdk::Pubkey::new_unique();
      swap.output_amount = cross_chain_primitives::U256(777);
      co_return common::CompleteData(swap);
    }(std::move(s), std::move(copy));
  }
};

struct SeenEvent {
  std::string name, span_id;
  std::optional<std::string> parent_span_id, error;
  bool terminating = false;
};

class EngineHarness {
 public:
  EngineHarness() {
    auto url = ostrel_test::broker_url();
    if (!url) return;
    broker_url = *url;
    name = ostrel_test::unique_name("engine");
    rt = platform::runtime::Runtime::create({.worker_threads = 4, .blocking_threads = 2}).value();
    quorix.on("getAccountInfo", [this](const pool_test::Call& c) {
      std::lock_guard lock(mu_);
      std::string address = c.params.is_array() && c.params.as_array().size() > 0 && c.params.as_array()[0].is_string()
                                ? std::string(c.params.as_array()[0].as_string())
                                : std::string();
      auto it = accounts_.find(address);
      if (it == accounts_.end()) return pool_test::rpc_result(c, pool_test::account_result(5, "null"));
      return pool_test::rpc_result(c, pool_test::account_result(5, pool_test::zstd_data(it->second)));
    });
    quorix.on("submitCrossChainCompleteSwap",
              [](const pool_test::Call& c) { return pool_test::rpc_result(c, verdict("Submitted")); });
    config.chain_id = 900;
    config.amqp_url = broker_url;
    config.exchange_name = name;
    config.queue_name = name;
    config.event_exchange = name + "-events";
    config.event_queue = name + "-events";
    config.quorix_rpc_urls = {quorix.url()};
    config.quorix_rpc_retry_max_attempts = 1;
  }

  ~EngineHarness() {
    if (!rt) return;
    cleanup();
    if (poll_thread.joinable()) poll_thread.join();
    if (event_thread.joinable()) event_thread.join();
  }

  bool available() const { return rt != nullptr; }

  static std::string verdict(std::string_view v) {
    return "{\"context\":{\"slot\":77,\"apiVersion\":\"2.1.6\"},\"value\":\"" + std::string(v) + "\"}";
  }

  // The account the Quorix endpoint returns for `address` (none: not found).
  void set_account(const std::string& address, std::vector<uint8_t> bytes) {
    std::lock_guard lock(mu_);
    accounts_[address] = std::move(bytes);
  }

  std::string request_queue() const { return name + "_" + std::to_string(config.chain_id); }

  // Binds the event queue to the event exchange first (declared as the Poller
  // will declare them), then builds and runs the Poller on a thread of its
  // own, as the service runs it on its main thread.
  void start() {
    collect_events();
    std::promise<void> built;
    auto ready = built.get_future();
    poll_thread = std::thread([this, &built] {
      auto poller = rt->block_on(common::Poller<ScriptedLogic>::create(rt->executor(), config, ScriptedLogic{logic}));
      if (!poller) {
        set_poll_error(poller.error());
        built.set_value();
        return;
      }
      built.set_value();
      set_poll_error(rt->block_on(poller->poll()));
    });
    ready.wait();
  }

  // start(), with the request consumer replaced, before anything is
  // published, by one whose body bound is `max_body_size`.
  void start_with_body_bound(uint64_t max_body_size) {
    collect_events();
    std::promise<void> built;
    auto ready = built.get_future();
    poll_thread = std::thread([this, &built, max_body_size] {
      auto parts = rt->block_on(common::build_poller_parts(rt->executor(), config));
      std::optional<platform::Error> failed;
      if (!parts) {
        failed = parts.error();
      } else {
        auto consumer = rt->block_on(parts->amqp_connection->get_consumer(config.prefetch_count, max_body_size));
        if (consumer) parts->consumer = std::move(consumer).value();
        else failed = consumer.error();
      }
      if (failed) {
        set_poll_error(std::move(failed));
        built.set_value();
        return;
      }
      built.set_value();
      common::ChainLogic chain = [l = ScriptedLogic{logic}](const common::PollerMessage& m, common::RequestData r,
                                                            common::EventWrapper e) {
        return l.process_message(m, std::move(r), std::move(e));
      };
      set_poll_error(rt->block_on(common::run_consume_loop(*parts, chain)));
    });
    ready.wait();
  }

  // Publishes `body` to the request exchange under the chain id.
  void publish(const std::string& body, std::optional<std::string> routing_key = std::nullopt) {
    auto conn = common::AmqpConnection::create(rt->executor(), broker_url, name, std::nullopt).value();
    auto st = rt->block_on(conn.publish_message_confirmed(routing_key.value_or(std::to_string(config.chain_id)), body));
    ASSERT_TRUE(st.ok()) << st.error().debug();
  }

  // Publishes `body` straight to the request queue through the default
  // exchange, as a message that never went through the request exchange.
  void publish_to_queue(const std::string& body) {
    auto conn = common::AmqpConnection::create(rt->executor(), broker_url, std::nullopt, request_queue()).value();
    auto st = rt->block_on(conn.publish_to_queue_confirmed(body));
    ASSERT_TRUE(st.ok()) << st.error().debug();
  }

  // Runs one channel operation of the test's own against the broker.
  template <class F>
  platform::Status on_channel(F op) {
    auto conn = common::AmqpConnection::create(rt->executor(), broker_url, std::nullopt, std::nullopt).value();
    return rt->block_on([](common::AmqpConnection c, F op) -> Task<platform::Status> {
      auto ch = co_await c.get_channel();
      if (!ch) co_return ch.error();
      co_return co_await op(*ch);
    }(conn, std::move(op)));
  }

  bool wait_log(std::string_view needle, size_t count = 1, std::chrono::milliseconds limit = 15s) {
    return ostrel_test::eventually([&] { return logs.lines(needle).size() >= count; }, limit);
  }

  std::vector<SeenEvent> events() {
    std::lock_guard lock(mu_);
    return events_;
  }
  std::vector<SeenEvent> events_named(std::string_view n) {
    std::vector<SeenEvent> out;
    for (auto& e : events())
      if (e.name == n) out.push_back(e);
    return out;
  }
  bool wait_events(std::string_view n, size_t count, std::chrono::milliseconds limit = 15s) {
    return ostrel_test::eventually([&] { return events_named(n).size() >= count; }, limit);
  }

  // (ready, unacknowledged) of the request queue.
  std::pair<int, int> queue_counts() {
    for (auto& row :
         ostrel_test::rabbitmqctl_rows({"list_queues", "name", "messages_ready", "messages_unacknowledged"}))
      if (row.size() >= 3 && row[0] == request_queue()) return {std::stoi(row[1]), std::stoi(row[2])};
    return {-1, -1};
  }
  bool wait_queue(std::pair<int, int> want, std::chrono::milliseconds limit = 15s) {
    return ostrel_test::eventually([&] { return queue_counts() == want; }, limit);
  }

  // Deletes what the test declared; the consumer then ends and poll() returns.
  void cleanup() {
    auto conn = common::AmqpConnection::create(rt->executor(), broker_url, std::nullopt, std::nullopt).value();
    rt->block_on([](common::AmqpConnection conn, std::vector<std::string> queues,
                    std::vector<std::string> exchanges) -> Task<void> {
      auto ch = co_await conn.get_channel();
      if (!ch) co_return;
      for (auto& q : queues) (void)co_await ch->queue_delete(q);
      for (auto& x : exchanges) (void)co_await ch->exchange_delete(x);
    }(conn, {request_queue(), config.event_queue}, {name, config.event_exchange}));
  }

  std::string broker_url, name;
  std::unique_ptr<platform::runtime::Runtime> rt;
  pool_test::RpcStub quorix;
  common::PollerConfig config;
  std::shared_ptr<LogicScript> logic = std::make_shared<LogicScript>();
  pool_test::LogCapture logs{"info"};
  std::thread poll_thread, event_thread;

  // What the poll thread ended with so far (it may still be running).
  std::optional<platform::Error> poll_error() const {
    std::lock_guard lock(mu_);
    return poll_error_;
  }

 private:
  void set_poll_error(std::optional<platform::Error> e) {
    std::lock_guard lock(mu_);
    poll_error_ = std::move(e);
  }
  std::optional<platform::Error> poll_error_;

  void collect_events() {
    auto conn =
        common::AmqpConnection::create(rt->executor(), broker_url, config.event_exchange, config.event_queue).value();
    auto consumer = rt->block_on([](common::AmqpConnection c) -> Task<platform::Result<platform::amqp::Consumer>> {
      if (auto s = co_await c.create_exchange(common::ExchangeKind::fanout(), {}); !s) co_return s.error();
      if (auto s = co_await c.create_queue({}); !s) co_return s.error();
      if (auto s = co_await c.bind_queue("", {}); !s) co_return s.error();
      co_return co_await c.get_consumer(500);
    }(conn));
    ASSERT_TRUE(consumer.ok()) << consumer.error().debug();
    event_thread = std::thread([this, consumer = std::move(consumer).value()] {
      rt->block_on([](EngineHarness* h, platform::amqp::Consumer c) -> Task<void> {
        for (;;) {
          auto d = co_await c.next();
          if (!d) co_return;
          (void)co_await d->ack();
          auto v = platform::json::parse(d->body);
          if (!v || !v->is_object()) continue;
          SeenEvent e;
          auto text = [&](const char* k) -> std::optional<std::string> {
            const auto* f = v->find(k);
            if (!f || !f->is_string()) return std::nullopt;
            return std::string(f->as_string());
          };
          e.name = text("name").value_or("");
          e.span_id = text("span_id").value_or("");
          e.parent_span_id = text("parent_span_id");
          e.error = text("error");
          const auto* t = v->find("is_trace_terminating");
          e.terminating = t && t->is_bool() && t->as_bool();
          std::lock_guard lock(h->mu_);
          h->events_.push_back(std::move(e));
        }
      }(this, consumer));
    });
  }

  mutable std::mutex mu_;
  std::map<std::string, std::vector<uint8_t>> accounts_;
  std::vector<SeenEvent> events_;
};

#define ENGINE_HARNESS(h) \
  EngineHarness h;        \
  OSTREL_REQUIRE_BROKER();

}  // namespace engine_test
