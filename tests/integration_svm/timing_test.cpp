// The fetch loop's back-off in real time, and that neither its waits nor its
// calls hold an io thread.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>

#include "svm_harness.hpp"

namespace {

using namespace svm_it;
using common::TransactionExecutionRequestType;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// Ticks every `period` on the runtime and records how late each tick was.
struct Ticker {
  std::atomic<bool> stop{false};
  std::atomic<int64_t> worst_late_ms{0};
  std::atomic<int> ticks{0};
  std::promise<void> done;

  platform::runtime::Task<void> run(milliseconds period) {
    while (!stop.load()) {
      auto before = Clock::now();
      co_await platform::runtime::sleep(period);
      auto late = std::chrono::duration_cast<milliseconds>(Clock::now() - before - period).count();
      if (late > worst_late_ms.load()) worst_late_ms.store(late);
      ++ticks;
    }
    done.set_value();
  }
};

// Coroutine parameters, not lambda captures: the closure dies before the task
// runs.
platform::runtime::Task<void> run_one(ostrel::OstrelLogic logic, common::PollerMessage m, common::EventWrapper parent,
                                      std::promise<platform::Result<common::CompleteData>>* out) {
  out->set_value(co_await logic.process_message(m, withdrawal_request(), std::move(parent)));
}

platform::runtime::Task<void> fire_after(milliseconds delay, std::promise<Clock::time_point>* out) {
  co_await platform::runtime::sleep(delay);
  out->set_value(Clock::now());
}

// The sixteenth failure (65 536 ms) ends the loop: 15 waits, 65.5 s in all.
// One worker thread runs both the operation and a ticker, which must keep its
// beat throughout: the waits are timer waits and the calls blocking sections.
TEST(SvmBackoff, OneMillisecondGivesSixteenCalls) {
  // Declared before the harness, so they outlive its runtime's tasks.
  Ticker ticker;
  std::promise<platform::Result<common::CompleteData>> outcome;
  std::mutex mu;
  std::vector<Clock::time_point> arrivals;
  Harness h(1, 3, /*workers=*/1);
  h.stub.set_handler([&](const test_support::StubRequest&) {
    std::lock_guard lock(mu);
    arrivals.push_back(Clock::now());
    return test_support::StubAnswer::json(rpc_result("null"));
  });

  h.runtime().spawn(ticker.run(milliseconds(100)), "ticker");
  h.runtime().spawn(run_one(h.logic, message(TransactionExecutionRequestType::Withdrawal), h.parent(), &outcome),
                    "operation");
  auto future = outcome.get_future();
  ASSERT_EQ(future.wait_for(std::chrono::seconds(120)), std::future_status::ready);
  auto r = future.get();
  ticker.stop = true;
  ticker.done.get_future().wait();

  const std::string limit = "Retry delay exceeded 1 minute for tx " + std::string(kSig) + ". Breaking retry loop";
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), limit);

  auto reqs = h.stub.requests();
  ASSERT_EQ(reqs.size(), 16u);
  for (size_t i = 0; i < reqs.size(); ++i) EXPECT_EQ(reqs[i].body, expected_body(i + 1)) << i;

  // Each gap is at least the delay logged before it.
  std::vector<std::string> expected_lines;
  std::vector<std::optional<std::string>> expected_errors;
  const std::string failure = "transaction " + std::string(kSig) + " not found for url (" + h.stub.url("/") + ")";
  for (int n = 1; n <= 15; ++n) {
    const uint64_t delay = uint64_t{1} << n;
    std::string text = "Error getting tx status for tx " + std::string(kSig) + " due to " + failure + " sleeping for " +
                       std::to_string(delay) + "ms";
    expected_lines.push_back(error(text));
    expected_errors.push_back(text);
    std::lock_guard lock(mu);
    EXPECT_GE(arrivals[n] - arrivals[n - 1], milliseconds(delay)) << n;
  }
  expected_lines.push_back(error(limit));
  expected_errors.push_back(limit);
  EXPECT_EQ(h.lines(), expected_lines);

  auto events = h.events();
  ASSERT_EQ(events.size(), 16u);
  for (size_t i = 0; i < events.size(); ++i) expect_child(events[i], kAttemptName, expected_errors[i]);

  // 65 s of 100 ms ticks, none of them held up by the operation: a wait that
  // blocked the only worker would hold a tick up for seconds, while a loaded
  // machine alone delays one by a few hundred milliseconds at most.
  EXPECT_GT(ticker.ticks.load(), 300);
  EXPECT_LT(ticker.worst_late_ms.load(), 1000);
}

// Four slow calls in flight on two worker threads: a timer task still fires
// on time, and the calls overlap (each in its own blocking section).
TEST(SvmBackoff, SlowCallsLeaveTheWorkersFree) {
  constexpr int kCalls = 4;
  std::promise<platform::Result<common::CompleteData>> outcomes[kCalls];
  std::promise<Clock::time_point> fired;
  Harness h(1, 3, /*workers=*/2);
  h.stub.set_handler([](const test_support::StubRequest&) {
    auto a = test_support::StubAnswer::json(tx_answer(ok_meta()));
    a.delay = milliseconds(1500);
    return a;
  });
  for (int i = 0; i < kCalls; ++i) {
    h.runtime().spawn(run_one(h.logic, message(TransactionExecutionRequestType::Withdrawal), h.parent(), &outcomes[i]),
                      "operation");
  }
  // All four reach the node at once; one after the other would take 6 s.
  ASSERT_TRUE(h.stub.wait_for_requests(kCalls, milliseconds(1400)));

  // While all four are blocked on the node, a fresh task's timer is on time.
  auto started = Clock::now();
  h.runtime().spawn(fire_after(milliseconds(200), &fired), "timer");
  auto fired_at = fired.get_future().get();
  EXPECT_LT(fired_at - started, milliseconds(700));  // blocked workers: over a second

  std::vector<std::future<platform::Result<common::CompleteData>>> futures;
  for (auto& o : outcomes) futures.push_back(o.get_future());
  // The calls were still in flight when the timer fired.
  EXPECT_EQ(futures[0].wait_for(milliseconds(0)), std::future_status::timeout);
  for (auto& f : futures) {
    ASSERT_EQ(f.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    auto r = f.get();
    EXPECT_TRUE(r) << r.error().message();
  }
  // Overlapping calls: four sequential ones would need 6 s.
  EXPECT_LT(Clock::now() - started, std::chrono::seconds(3));
}

}  // namespace
