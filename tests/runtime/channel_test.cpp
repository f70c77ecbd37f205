/*
 * Checks an unbounded channel that links plain threads to coroutines: sending returns a status at
 * once, while receiving is awaited on a runtime. Values arrive in batches, and an empty batch
 * means that every sender is gone and the queue is drained. Each copy of a sender keeps the
 * channel open, so the tests move senders into short scopes to end them at a chosen moment. Once
 * the receiver is gone, sends fail instead.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <optional>
#include <thread>
#include <vector>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "platform/runtime/channel.hpp"
#include "platform/runtime/runtime.hpp"

namespace {

using namespace std::chrono_literals;
using namespace boost::asio::experimental::awaitable_operators;
using platform::runtime::Receiver;
using platform::runtime::Runtime;
using platform::runtime::Sender;
using platform::runtime::Task;

std::unique_ptr<Runtime> runtime() { return Runtime::create({.worker_threads = 2}).value(); }

TEST(Channel, BatchesTakeUpToTheLimitInSendOrder) {
  auto rt = runtime();
  auto [tx, rx] = platform::runtime::unbounded_channel<int>();
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(tx.send(i).ok());
  // State comes in as parameters, which live in the coroutine frame, so nothing hangs on the
  // lambda object's lifetime.
  auto batches = rt->block_on([](Receiver<int>& r, Sender<int> s) -> Task<std::vector<std::vector<int>>> {
    std::vector<std::vector<int>> out;
    out.push_back(co_await r.recv_many(3));
    // Two values are left, and they are returned without waiting for a third.
    out.push_back(co_await r.recv_many(3));
    // Nothing queued: this one waits for a send from another thread.
    std::thread later([s]() mutable {
      std::this_thread::sleep_for(20ms);
      (void)s.send(7);
      (void)s.send(8);
    });
    later.detach();
    // The thread sends 7 and 8, but a batch of one takes just the 7.
    out.push_back(co_await r.recv_many(0));  // a limit of 0 counts as 1
    co_return out;
  }(rx, tx));
  ASSERT_EQ(batches.size(), 3u);
  EXPECT_EQ(batches[0], (std::vector<int>{0, 1, 2}));
  EXPECT_EQ(batches[1], (std::vector<int>{3, 4}));
  EXPECT_EQ(batches[2], (std::vector<int>{7}));
}

TEST(Channel, ManyProducersThenClosedOnceEverySenderIsGoneAndDrained) {
  auto rt = runtime();
  auto [tx, rx] = platform::runtime::unbounded_channel<int>();
  constexpr int kProducers = 4, kEach = 500;
  std::vector<std::thread> producers;
  for (int p = 0; p < kProducers; ++p) {
    producers.emplace_back([s = tx, p]() mutable {
      // The value carries its producer and position: 20037 is number 37 from producer 2. This
      // needs kEach to stay below 10000.
      for (int i = 0; i < kEach; ++i) ASSERT_TRUE(s.send(p * 10000 + i).ok());
    });
  }
  { auto gone = std::move(tx); }  // only the producers' copies remain
  auto got = rt->block_on([](Receiver<int>& r) -> Task<std::vector<std::vector<int>>> {
    std::vector<std::vector<int>> batches;
    for (;;) {
      auto b = co_await r.recv_many(64);
      // This exit is reached only if no sender survives; a leftover tx would leave the loop
      // waiting forever.
      if (b.empty()) break;
      batches.push_back(std::move(b));
    }
    co_return batches;
  }(rx));
  for (auto& t : producers) t.join();
  std::map<int, int> next;  // per producer, the next value expected
  int total = 0;
  for (auto& b : got) {
    EXPECT_LE(b.size(), 64u);
    for (int v : b) {
      // Order is checked within each producer only, as the producers may interleave freely.
      EXPECT_EQ(v % 10000, next[v / 10000]++);
      ++total;
    }
  }
  EXPECT_EQ(total, kProducers * kEach);
}

TEST(Channel, WaitingReceiverSeesTheLastSenderLeave) {
  auto rt = runtime();
  auto [tx, rx] = platform::runtime::unbounded_channel<int>();
  ASSERT_TRUE(tx.send(1).ok());
  Sender<int> copy = tx;
  // Both senders are moved in, so none stays behind in the test body to hold the channel open.
  auto got = rt->block_on([](Receiver<int>& r, Sender<int> a, Sender<int> b) -> Task<std::vector<int>> {
    std::vector<int> seen;
    auto first = co_await r.recv_many(10);  // the queued value
    seen.insert(seen.end(), first.begin(), first.end());
    std::thread dropper([a = std::move(a), b = std::move(b)]() mutable {
      std::this_thread::sleep_for(20ms);
      (void)a.send(2);
      { auto x = std::move(a); }
      // During this pause one sender is still alive, so the receiver must go on waiting until the
      // second is dropped.
      std::this_thread::sleep_for(10ms);
      { auto y = std::move(b); }
    });
    dropper.detach();
    for (;;) {
      auto batch = co_await r.recv_many(10);
      if (batch.empty()) break;
      seen.insert(seen.end(), batch.begin(), batch.end());
    }
    auto again = co_await r.recv();  // closed stays closed
    if (again) seen.push_back(-1);
    co_return seen;
  }(rx, std::move(tx), std::move(copy)));
  EXPECT_EQ(got, (std::vector<int>{1, 2}));
}

TEST(Channel, SendFailsOnceTheReceiverIsGone) {
  auto [tx, rx] = platform::runtime::unbounded_channel<std::string>();
  ASSERT_TRUE(tx.send("kept").ok());
  EXPECT_FALSE(tx.is_closed());
  { auto gone = std::move(rx); }
  auto st = tx.send("lost");
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().display(), "channel closed");
  EXPECT_TRUE(tx.is_closed());
  // A copy made after the close is closed too.
  Sender<std::string> copy = tx;
  EXPECT_FALSE(copy.send("also lost").ok());
}

TEST(Channel, CancelledReceiveLosesNothing) {
  auto rt = runtime();
  auto [tx, rx] = platform::runtime::unbounded_channel<int>();
  auto got = rt->block_on([](Receiver<int>& r, Sender<int>& s) -> Task<std::vector<int>> {
    // Index 1 means the sleep won and the pending receive was cancelled. The 5 sent afterwards
    // must reach the next receive, not vanish into the abandoned one.
    auto raced = co_await (r.recv_many(10) || platform::runtime::sleep(10ms));
    if (raced.index() != 1) co_return std::vector<int>{-1};
    (void)s.send(5);
    co_return co_await r.recv_many(10);
  }(rx, tx));
  EXPECT_EQ(got, (std::vector<int>{5}));
}

}  // namespace
