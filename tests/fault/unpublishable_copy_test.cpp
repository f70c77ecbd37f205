// Requests whose copy cannot be published: the request exchange deleted, and
// messages that reached the queue through the default exchange (routing key =
// queue name), whose copy the request exchange cannot route. No delivery may
// stay pinned in a prefetch slot: once the exchange is back, every request
// ends at the retry limit and the queue is empty.

#include <gtest/gtest.h>

#include <sstream>

#include "fault_rig.hpp"

namespace fault {
namespace {

TEST(FaultUnpublishableCopy, NoDeliveryStaysPinnedAndEveryRequestEndsAtTheRetryLimit) {
  OSTREL_REQUIRE_BROKER();
  if (!ostrel_test::env("OSTREL_BROKER_SCRIPT")) GTEST_SKIP() << "OSTREL_BROKER_SCRIPT is unset";
  constexpr int kRouted = 20, kUnroutable = 10, kRequests = kRouted + kUnroutable;
  constexpr int kPrefetch = 10;
  Rig rig(1);
  ASSERT_TRUE(rig.ok()) << rig.why();
  Nodes nodes;
  nodes.fail_submissions = true;
  // The first failures come back only after the exchange is gone.
  nodes.submission_delay_ms = 2000;

  Workdir dir;
  auto env = rig.env(nodes, kPrefetch);
  env["FETCH_TX_MAX_RETRY_COUNT"] = "3";
  e2e::WorkerProcess worker;
  ASSERT_TRUE(worker.start({}, env, dir.path));
  ASSERT_TRUE(ostrel_test::eventually([&] { return rig.row().consumers == 1; }, 30s)) << worker.out();

  ASSERT_TRUE(rig.publish(nodes, 0, kRouted));
  ASSERT_TRUE(rig.publish(nodes, kRouted, kUnroutable, "", rig.queue));
  ASSERT_TRUE(rig.delete_request_exchange());
  nodes.submission_delay_ms = 0;

  // While the exchange is gone: deliveries that the worker holds while it
  // submits nothing are pinned (nothing will ever end them).
  const auto outage_end = Clock::now() + 15s;
  size_t last_count = nodes.submission_count();
  auto last_change = Clock::now();
  long max_pinned = 0;
  while (Clock::now() < outage_end) {
    std::this_thread::sleep_for(500ms);
    const size_t count = nodes.submission_count();
    if (count != last_count) {
      last_count = count;
      last_change = Clock::now();
    } else if (Clock::now() - last_change > 5s) {
      max_pinned = std::max(max_pinned, rig.row().unacked);
    }
  }
  EXPECT_LE(max_pinned, 2) << "unacknowledged deliveries while no submission was made for 5 s";
  // Slots were freed again and again: every request was tried.
  EXPECT_EQ(nodes.distinct_submissions(), static_cast<size_t>(kRequests));
  EXPECT_FALSE(worker.wait_exit(0ms).has_value()) << worker.err();

  const size_t attempts_in_outage = nodes.submission_count();
  ASSERT_TRUE(rig.restore_request_exchange());
  const auto restored = Clock::now();
  const bool drained = ostrel_test::eventually(
      [&] {
        auto r = rig.row();
        return r.ready == 0 && r.unacked == 0 && r.consumers == 1;
      },
      30s);
  auto r = rig.row();
  EXPECT_TRUE(drained) << "ready " << r.ready << ", unacknowledged " << r.unacked << ", consumers " << r.consumers
                       << " 30 s after the exchange was restored";
  std::cout << "submissions while the exchange was gone: " << attempts_in_outage << ", queue empty "
            << std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - restored).count()
            << " ms after the restore\n";
  // Each request was dropped there, after one attempt per retry count 0..3.
  EXPECT_EQ(worker.lines("Message retry count exceeded").size(), static_cast<size_t>(kRequests));
  size_t short_of_the_limit = 0;
  for (const auto& [sig, at] : nodes.submissions()) short_of_the_limit += at.size() < 4 ? 1 : 0;
  EXPECT_EQ(short_of_the_limit, 0u) << "requests tried fewer than 4 times";
  EXPECT_FALSE(worker.wait_exit(0ms).has_value()) << worker.err();
  EXPECT_EQ(worker.err(), "");
}

}  // namespace
}  // namespace fault
