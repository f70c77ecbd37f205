// Request messages at and over the body bound, on the real broker: a body
// over the bound is logged without its bytes and acknowledged; the largest
// allowed ones are read in linear time, so a good message queued behind them
// is not held.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "engine_harness.hpp"
#include "support/sanitized.hpp"

namespace engine_test {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

TEST(LargeMessageTest, ABodyOverTheBoundIsLoggedWithoutItsBytesAndAcknowledged) {
  ENGINE_HARNESS(h);
  h.set_account(kAddress, swap_account());
  h.start_with_body_bound(4096);
  h.publish(std::string(4097, 'Z'));
  h.publish(swap_message().to_json());

  ASSERT_TRUE(h.wait_log("Message processed successfully"));
  EXPECT_TRUE(h.wait_queue({0, 0}));
  EXPECT_FALSE(h.poll_error());
  const auto errors = h.logs.lines("Error parsing message");
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_THAT(errors[0], HasSubstr("ERROR common::poller: Error parsing message: Some(MessageTooLarge { size: 4097, "
                                   "bound: 4096 })"));
  EXPECT_THAT(errors[0], Not(HasSubstr("ZZ")));
  EXPECT_EQ(h.logic->messages().size(), 1u);
}

// The largest request the bound is made for (a 10 MiB account as "255"
// bytes) and one as large made of an unknown member of empty objects: each
// is read in a fraction of a second (bench_json: 0.2 s for the 40 MiB of
// bytes, 0.06 s for the objects, on a loaded machine), where the value tree
// took 10 s and 1 GiB each. The good message behind them waits for those
// reads only.
TEST(LargeMessageTest, AGoodMessageBehindTheLargestOnesIsNotHeld) {
  ENGINE_HARNESS(h);
  h.set_account(kAddress, swap_account());
  // The topology as the worker declares it, so that all three wait in the
  // queue before the worker starts.
  auto declared = h.on_channel([&](const platform::amqp::Channel& ch) -> Task<platform::Status> {
    if (auto s = co_await ch.exchange_declare(h.name, "direct", {.durable = true}, {}); !s) co_return s;
    if (auto q = co_await ch.queue_declare(h.request_queue(), {.durable = true}, {}); !q) co_return q.error();
    co_return co_await ch.queue_bind(h.request_queue(), h.name, "900", {});
  });
  ASSERT_TRUE(declared.ok()) << declared.error().debug();

  auto bytes = swap_message("11111111111111111111111111111112");
  bytes.request_account_data.assign(std::size_t{10} << 20, 255);
  const std::string largest = bytes.to_json();
  ASSERT_LE(largest.size(), common::kMaxRequestBodyBytes);

  auto objects = swap_message("11111111111111111111111111111113");
  objects.request_account_data = {};
  std::string padded = objects.to_json();
  std::string extra = "\"extra\":[";
  const std::size_t count = (common::kMaxRequestBodyBytes - padded.size() - extra.size() - 3) / 3;
  extra.reserve(extra.size() + 3 * count + 2);
  for (std::size_t i = 0; i < count; ++i) extra += i ? ",{}" : "{}";
  extra += "],";
  padded.insert(1, extra);
  ASSERT_LE(padded.size(), common::kMaxRequestBodyBytes);

  h.publish(largest);
  h.publish(padded);
  h.publish(swap_message().to_json());
  h.start();
  ASSERT_TRUE(h.wait_log("Poller Started"));
  const auto started = std::chrono::steady_clock::now();

  // From the loop's start: the broker's hand-over of the 80 MiB, the two
  // reads and the good request's course took 0.9-2.0 s here on a machine
  // loaded two to three times over; with the value tree, over 18 s.
  const auto limit = ostrel_test::scaled(std::chrono::milliseconds(8000));
  ASSERT_TRUE(h.wait_log("Message processed successfully", 1, limit + std::chrono::seconds(60)));
  const auto held = std::chrono::steady_clock::now() - started;
  EXPECT_LE(held, limit) << std::chrono::duration_cast<std::chrono::milliseconds>(held).count() << " ms";
  EXPECT_TRUE(h.wait_queue({0, 0}));
  EXPECT_EQ(h.logs.lines("Error deserializing request account data").size(), 2u);
  EXPECT_FALSE(h.poll_error());
}

}  // namespace
}  // namespace engine_test
