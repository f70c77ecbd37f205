// The lives of connection owner threads as the pool's users see them: failed
// connects that complete on another io thread while the pool is still
// starting the connection, and pools dropped on an io thread.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "integration_amqp/amqp_test_util.hpp"
#include "platform/amqp/amqp.hpp"
#include "support/broker_fixture.hpp"
#include "support/loopback.hpp"

namespace {

namespace asio = boost::asio;
using platform::Status;
using platform::amqp::Pool;
using platform::amqp::PoolOptions;
using testing::StartsWith;

// A loopback port that is bound but not listening: every connect is refused
// at once, the quickest way for a connection thread to fail.
class RefusingPort {
 public:
  RefusingPort() { fd_ = test_support::bind_loopback(-1, port_); }
  ~RefusingPort() { close(fd_); }
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

struct Tally {
  std::atomic<int> left{0};
  std::atomic<int> failed{0};
  std::atomic<int> other_text{0};
};

asio::awaitable<void> checkout_loop(std::shared_ptr<Pool> pool, int rounds, bool publish,
                                    std::shared_ptr<Tally> tally) {
  for (int i = 0; i < rounds; ++i) {
    Status st;
    if (publish) {
      st = co_await pool->publish("x", "k", true, {}, "body");
    } else {
      auto ch = co_await pool->get_channel();
      if (!ch) st = ch.error();
    }
    if (st) continue;
    ++tally->failed;
    if (st.error().message().rfind("Error occurred while creating a new object: IO error: could not connect", 0) != 0) {
      ++tally->other_text;
    }
  }
  --tally->left;
}

// Each failed connect completes its waiter from the connection's own thread,
// and the waiter resumes on another io thread and drops the connection: that
// must not race the pool still setting the connection up.
TEST(AmqpOwnerLifetime, ManyConcurrentRefusedConnectsFailCleanly) {
  ostrel_test::AsyncRunner rt(4);
  RefusingPort refused;
  PoolOptions options;
  options.max_size = 32;
  auto pool =
      Pool::create("amqp://guest:guest@127.0.0.1:" + std::to_string(refused.port()) + "/%2f", rt.executor(), options);
  constexpr int kWorkers = 48;
  constexpr int kRounds = 60;
  auto tally = std::make_shared<Tally>();
  tally->left = kWorkers;
  rt.run(
      [&]() -> asio::awaitable<void> {
        auto ex = co_await asio::this_coro::executor;
        for (int w = 0; w < kWorkers; ++w) {
          asio::co_spawn(ex, checkout_loop(pool, kRounds, w % 2 == 0, tally), asio::detached);
        }
        while (tally->left > 0) {
          asio::steady_timer t(ex, std::chrono::milliseconds(5));
          co_await t.async_wait(asio::use_awaitable);
        }
      }(),
      std::chrono::seconds(120));
  EXPECT_EQ(tally->failed, kWorkers * kRounds);
  EXPECT_EQ(tally->other_text, 0);
  EXPECT_EQ(pool->status().in_use, 0u);
  EXPECT_EQ(pool->status().opened, 0u);
}

// Connection threads are never joined, so the process may leave while some
// are still closing: one pool dropped just before exit, one that is a static
// and goes during static destruction.
TEST(AmqpOwnerLifetimeDeathTest, TheProcessExitsCleanlyWhileConnectionsClose) {
  OSTREL_REQUIRE_BROKER();
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const std::string url = *ostrel_test::broker_url();
  EXPECT_EXIT(
      {
        static std::shared_ptr<Pool> kept;
        auto* rt = new ostrel_test::AsyncRunner(2);  // left running: exit ends it
        kept = Pool::create(url, rt->executor());
        auto dropped = Pool::create(url, rt->executor());
        Status st = rt->run([&]() -> asio::awaitable<Status> {
          for (auto* p : {&kept, &dropped}) {
            auto ch = co_await (*p)->get_channel();
            if (!ch) co_return ch.error();
            if (auto s = co_await ch->basic_publish("", "nowhere", false, false, {}, "x"); !s) co_return s;
          }
          co_return Status{};
        }());
        dropped.reset();
        std::exit(st ? 0 : 3);
      },
      testing::ExitedWithCode(0), "");
}

}  // namespace
