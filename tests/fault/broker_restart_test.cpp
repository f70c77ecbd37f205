// The broker node stopped and started again (data kept) while the worker
// works through a backlog: every request completes, the process lives on,
// and only deliveries in flight at the restart are completed twice.

#include <gtest/gtest.h>

#include <signal.h>

#include "fault_rig.hpp"

namespace fault {
namespace {

TEST(FaultBrokerRestart, EveryRequestCompletesAndOnlyDeliveriesInFlightRunTwice) {
  OSTREL_REQUIRE_BROKER();
  if (!ostrel_test::env("OSTREL_BROKER_SCRIPT")) GTEST_SKIP() << "OSTREL_BROKER_SCRIPT is unset";
  constexpr int kRequests = 300;
  constexpr int kPrefetch = 50;  // the abort showed with 50 in flight in every run
  Rig rig(0);
  ASSERT_TRUE(rig.ok()) << rig.why();
  Nodes nodes;
  // Each request holds its slot for 6 s, so the backlog takes half a minute
  // and outlasts a slow node shutdown (rabbitmqctl itself takes seconds).
  nodes.transaction_delay_ms = 6000;
  ASSERT_TRUE(rig.publish(nodes, 0, kRequests));
  rig.close_publisher();

  Workdir dir;
  auto env = rig.env(nodes, kPrefetch);
  env["OSTREL_LOG"] = "info";
  e2e::WorkerProcess worker;
  ASSERT_TRUE(worker.start({}, env, dir.path));
  ASSERT_TRUE(ostrel_test::eventually([&] { return nodes.distinct_submissions() >= 50; }, 60s))
      << worker.out() << worker.err();

  const auto stopping = Clock::now();
  ASSERT_TRUE(rig.broker().stop()) << rig.broker().last_output();
  const auto stopped = Clock::now();
  ASSERT_TRUE(rig.broker().start()) << rig.broker().last_output();
  const auto back = Clock::now();
  using std::chrono::duration_cast;
  using std::chrono::milliseconds;
  std::cout << "node stopped in " << duration_cast<milliseconds>(stopped - stopping).count() << " ms, started in "
            << duration_cast<milliseconds>(back - stopped).count() << " ms\n";
  const size_t before_restart = nodes.distinct_submissions();
  nodes.transaction_delay_ms = 500;  // the slow pace was for the restart only
  EXPECT_LT(before_restart, static_cast<size_t>(kRequests)) << "the backlog was done before the restart";

  std::optional<int> ended;
  ostrel_test::eventually(
      [&] {
        ended = worker.wait_exit(0ms);
        return ended || nodes.distinct_submissions() >= static_cast<size_t>(kRequests);
      },
      120s);
  ASSERT_FALSE(ended.has_value()) << "the worker ended with status " << *ended << "\n" << worker.err();
  EXPECT_EQ(nodes.distinct_submissions(), static_cast<size_t>(kRequests));
  EXPECT_TRUE(ostrel_test::eventually(
      [&] {
        auto r = rig.row();
        return r.ready == 0 && r.unacked == 0 && r.consumers == 1;
      },
      30s));

  // A request completed twice had reached the stub before the node was back:
  // a delivery in flight whose acknowledgement went with the old connection.
  size_t duplicates = 0;
  for (const auto& [sig, at] : nodes.submissions()) {
    duplicates += at.size() - 1;
    if (at.size() > 1) {
      EXPECT_LT(at.front(), back) << sig << " was first completed after the restart";
    }
  }
  EXPECT_LE(duplicates, static_cast<size_t>(kPrefetch + 10));
  std::cout << "completed before the restart: " << before_restart << ", completed twice: " << duplicates << "\n";

  worker.stop();
  EXPECT_EQ(worker.wait_exit(1s), 128 + SIGTERM);
  EXPECT_TRUE(dir.cores().empty());
  EXPECT_EQ(worker.err(), "");
}

}  // namespace
}  // namespace fault
