// The Poller on a node of the test's own under a memory alarm. The broker
// stops reading a connection once it publishes on it, so a copy requeued
// during the alarm waits for the alarm's end; another request meanwhile still
// completes, and its acknowledgement reaches the broker.

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "engine_harness.hpp"

namespace engine_test {
namespace {

// The broker's connection pid of the channel that consumes `queue`.
std::string consumer_connection(const ostrel_test::PrivateBroker& node, const std::string& queue) {
  std::string channel;
  for (auto& r : node.ctl_rows({"list_consumers", "queue_name", "channel_pid"}))
    if (r.size() >= 2 && r[0] == queue) channel = r[1];
  for (auto& r : node.ctl_rows({"list_channels", "pid", "connection"}))
    if (r.size() >= 2 && !channel.empty() && r[0] == channel) return r[1];
  return {};
}

// The broker's pid of a blocked connection with a channel in confirm mode:
// the one a requeued copy waits on (events are published unconfirmed).
std::string blocked_confirming_connection(const ostrel_test::PrivateBroker& node) {
  std::vector<std::string> confirming;
  for (auto& r : node.ctl_rows({"list_channels", "connection", "confirm"}))
    if (r.size() >= 2 && r[1] == "true") confirming.push_back(r[0]);
  for (auto& r : node.ctl_rows({"list_connections", "pid", "state"}))
    if (r.size() >= 2 && r[1] == "blocked" && std::find(confirming.begin(), confirming.end(), r[0]) != confirming.end())
      return r[0];
  return {};
}

TEST(PollerMemoryAlarmTest, ARequeueHeldByTheAlarmHoldsOnlyItsOwnRequest) {
  OSTREL_REQUIRE_BROKER();
  if (!ostrel_test::env("OSTREL_BROKER_SCRIPT")) GTEST_SKIP() << "OSTREL_BROKER_SCRIPT is unset";
  std::string start_output;
  auto node = ostrel_test::start_private_broker(1100 + static_cast<int>(::getpid() % 300) * 3, 1, start_output);
  ASSERT_TRUE(node) << "own broker did not start: " << start_output;

  EngineHarness h;
  h.broker_url = node->url();
  h.config.amqp_url = node->url();
  const std::string failing = kAddress, good = "11111111111111111111111111111112";
  h.set_account(failing, swap_account());
  h.set_account(good, swap_account());
  h.logic->release = false;
  auto good_may_go = std::make_shared<std::atomic<bool>>(false);
  h.logic->hold = [good, good_may_go](const common::PollerMessage& m) {
    return m.request_account_address == good && !good_may_go->load();
  };
  // The failing request fails once, then completes as the good one does.
  h.logic->answer = [failing](const common::PollerMessage& m) -> platform::Result<common::CompleteData> {
    if (m.request_account_address == failing && m.retry_count == 0) return platform::Error("Transaction not found");
    common::CompleteSwap swap;
    swap.transaction_hash = m.transaction_hash;
    swap.output_amount = cross_chain_primitives::U256(777);
    return common::CompleteData(swap);
  };
  auto counts = [&]() -> std::pair<int, int> {
    for (auto& r : node->ctl_rows({"list_queues", "name", "messages_ready", "messages_unacknowledged"}))
      if (r.size() >= 3 && r[0] == h.request_queue()) return {std::stoi(r[1]), std::stoi(r[2])};
    return {-1, -1};
  };

  h.start();
  ASSERT_FALSE(h.poll_error()) << h.poll_error()->debug();
  // Queued before the alarm, which would hold the test's own publishes too.
  h.publish(swap_message(failing).to_json());
  h.publish(swap_message(good).to_json());
  ASSERT_TRUE(ostrel_test::eventually([&] { return h.logic->messages().size() == 2; }));
  const std::string consumer = consumer_connection(*node, h.request_queue());
  ASSERT_FALSE(consumer.empty());

  // Lifted on every way out, so the harness can drain and clean up.
  ostrel_test::MemoryAlarm alarm(*node);
  ASSERT_TRUE(alarm.raised()) << alarm.output();
  h.logic->release = true;
  // The failing request's copy is published and the broker blocks the
  // connection it went on.
  ASSERT_TRUE(h.wait_log("Error processing message: Transaction not found"));
  std::string blocked;
  ASSERT_TRUE(ostrel_test::eventually([&] { return !(blocked = blocked_confirming_connection(*node)).empty(); }));
  EXPECT_NE(blocked, consumer) << "the copy went on the consumer's connection";

  good_may_go->store(true);
  ASSERT_TRUE(h.wait_log("Message processed successfully"));
  // The good request's ack was read: only the waiting one is unacknowledged.
  EXPECT_TRUE(ostrel_test::eventually([&] {
    return counts() == std::pair{0, 1};
  })) << "ready, unacknowledged: "
      << counts().first << ", " << counts().second;
  EXPECT_TRUE(h.logs.lines("Message requeued with retry count").empty());

  // After the alarm the copy is taken, its delivery acknowledged, and the copy
  // completes.
  alarm.lift();
  EXPECT_TRUE(h.wait_log("Message requeued with retry count: 1"));
  EXPECT_TRUE(h.wait_log("Message processed successfully", 2));
  EXPECT_TRUE(ostrel_test::eventually([&] { return counts() == std::pair{0, 0}; }));
  ASSERT_FALSE(h.poll_error()) << h.poll_error()->debug();
}

}  // namespace
}  // namespace engine_test
