// The event side stalled for 60 s under a steady load of requests.
//
// The worker reaches requests and events through the one AMQP_URL, so the
// outage has to hit event publishing alone. The node's memory alarm does
// that: with the high watermark at 0 the broker stops reading from every
// connection that publishes, while a connection that only consumes and
// acknowledges goes on. The worker's event connections then stall in the
// middle of a publish (as with an unreachable broker whose TCP peer has gone
// quiet), and its consumer keeps taking requests, which succeed and
// produce events. Deleting the event exchange would not do: the publishes go
// out unconfirmed, so the events would be lost at once and nothing would back
// up. The requests are queued before the alarm, since it blocks the test's
// own publisher too; the stub Solana node's pace makes them a steady load.

#include <gtest/gtest.h>

#include <signal.h>

#include <sstream>

#include "fault_rig.hpp"

namespace fault {
namespace {

TEST(FaultEventOutage, RequestsKeepCompletingWithFlatMemoryAndEventsFlowAgainAfterwards) {
  OSTREL_REQUIRE_BROKER();
  if (!ostrel_test::env("OSTREL_BROKER_SCRIPT")) GTEST_SKIP() << "OSTREL_BROKER_SCRIPT is unset";
  constexpr int kRequests = 25000;  // more than the run can take: the load never ends
  constexpr int kPrefetch = 50;
  Rig rig(3);
  ASSERT_TRUE(rig.ok()) << rig.why();
  Nodes nodes;
  // Up to 250 requests a second, each with a handful of events: the backlog
  // reaches its bound well within the outage, also on a slow machine.
  nodes.transaction_delay_ms = 200;
  ASSERT_TRUE(rig.preload(nodes, kRequests));
  rig.close_publisher();

  Workdir dir;
  e2e::WorkerProcess worker;
  ASSERT_TRUE(worker.start({}, rig.env(nodes, kPrefetch), dir.path));
  ASSERT_TRUE(ostrel_test::eventually([&] { return rig.row().consumers == 1; }, 30s)) << worker.out();
  const pid_t pid = worker_pid();
  ASSERT_GT(pid, 0);
  std::this_thread::sleep_for(10s);
  const long events_before = rig.row(rig.events).ready;
  EXPECT_GT(events_before, 0) << "no event reached the event queue before the outage";

  ostrel_test::MemoryAlarm alarm(rig.broker());
  ASSERT_TRUE(alarm.raised()) << alarm.output();
  struct Sample {
    int second;
    long rss_kib;
    size_t completed;
    bool dropping;  // the worker has reported events dropped at the bound
  };
  std::vector<Sample> samples;
  const auto start = Clock::now();
  for (int s = 0; s <= 60; s += 5) {
    std::this_thread::sleep_until(start + std::chrono::seconds(s));
    const bool dropping = !worker.lines("dropped").empty();
    samples.push_back({s, rss_kib(pid), nodes.distinct_submissions(), dropping});
  }
  const long events_in_outage = rig.row(rig.events).ready;
  ASSERT_TRUE(alarm.lift()) << "the alarm could not be lifted";

  std::ostringstream series;
  series << "events queued before the outage " << events_before << ", at its end " << events_in_outage
         << "; during the outage (second, RSS, completed requests, dropping):\n";
  for (const auto& s : samples)
    series << s.second << " s: " << s.rss_kib / 1024 << " MiB, " << s.completed << (s.dropping ? ", dropping" : "")
           << "\n";
  if (auto drops = worker.lines("dropped"); !drops.empty()) series << "first report: " << drops.front() << "\n";
  std::cout << series.str();
  EXPECT_FALSE(worker.wait_exit(0ms).has_value()) << worker.err();

  // Requests go on while events cannot: each 10 s of the outage completes
  // some (the pace is hundreds a second; a loaded machine may pause a few).
  for (size_t i = 2; i < samples.size(); ++i)
    EXPECT_GE(samples[i].completed, samples[i - 2].completed + 50) << series.str();
  // The backlog is bounded: once the worker reports drops, memory stays put.
  size_t bound = 0;
  while (bound < samples.size() && !samples[bound].dropping) ++bound;
  ASSERT_LE(bound, samples.size() - 4) << "the backlog reached no bound in 45 s\n" << series.str();
  EXPECT_LT(samples.back().rss_kib - samples[bound].rss_kib, 10 * 1024) << series.str();

  // Events flow again: the queue grows by the backlog, then by new events.
  EXPECT_TRUE(ostrel_test::eventually([&] { return rig.row(rig.events).ready > events_in_outage + 1000; }, 30s));
  const long later = rig.row(rig.events).ready;
  EXPECT_TRUE(ostrel_test::eventually([&] { return rig.row(rig.events).ready > later + 200; }, 30s));
  worker.stop();
  EXPECT_EQ(worker.wait_exit(1s), 128 + SIGTERM);
}

}  // namespace
}  // namespace fault
