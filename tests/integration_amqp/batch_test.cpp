// Pool::publish_batch against the shared test broker, seen through a relay on
// a loopback port that passes every byte unchanged and reads the frames going
// each way: the order of the bodies on the wire, each body's frames, a
// connection lost in the middle of a batch, and channels the broker closes.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <boost/asio/experimental/awaitable_operators.hpp>

#include "integration_amqp/amqp_test_util.hpp"
#include "platform/amqp/amqp.hpp"
#include "support/broker_fixture.hpp"
#include "support/loopback.hpp"
#include "support/silencing_relay.hpp"

namespace {

namespace asio = boost::asio;
using platform::Result;
using platform::Status;
using platform::amqp::Pool;
using platform::amqp::PoolOptions;
using testing::StartsWith;

// One AMQP frame as it passed the relay.
struct Frame {
  int connection = 0;  // in accept order
  bool to_broker = true;
  uint8_t type = 0;  // 1 method, 2 header, 3 body, 8 heartbeat
  uint16_t channel = 0;
  uint32_t method = 0;  // class << 16 | method, for method frames
  std::string payload;  // after the class and method ids for methods
};

constexpr uint32_t kChannelOpen = 20u << 16 | 10;
constexpr uint32_t kChannelClose = 20u << 16 | 40;
constexpr uint32_t kBasicPublish = 60u << 16 | 40;

// Both directions of every connection in one poll loop on a thread of its
// own. `cut_after(n, refuse)` drops every connection once the clients' n-th
// channel.close has passed (each follows a body's publish in the same write),
// and with `refuse` takes no connection after that.
class Relay {
 public:
  explicit Relay(int broker_port) : broker_port_(broker_port) {
    listener_ = test_support::bind_loopback(16, port_);
    thread_ = std::thread([this] { run(); });
  }
  ~Relay() {
    stop_ = true;
    thread_.join();
    for (auto& [fd, side] : sides_) ::close(fd);
    if (listener_ >= 0) ::close(listener_);
  }

  std::string url() const { return "amqp://guest:guest@127.0.0.1:" + std::to_string(port_) + "/%2f"; }
  void cut_after(int closes, bool refuse) {
    std::lock_guard lock(mu_);
    cut_after_ = closes;
    refuse_ = refuse;
  }
  int accepted() const { return accepted_.load(); }
  // Frames matching `pred` seen so far.
  template <class Pred>
  int count(Pred pred) {
    std::lock_guard lock(mu_);
    return static_cast<int>(std::count_if(frames_.begin(), frames_.end(), pred));
  }
  std::vector<Frame> frames() {
    std::lock_guard lock(mu_);
    return frames_;
  }

 private:
  struct Side {
    int peer = -1;
    int connection = 0;
    bool to_broker = true;
    std::string pending;  // bytes of a frame not yet whole
    bool header_seen = false;
  };

  void run() {
    while (!stop_) {
      std::vector<pollfd> fds;
      if (listener_ >= 0) fds.push_back({listener_, POLLIN, 0});
      for (auto& [fd, side] : sides_) fds.push_back({fd, POLLIN, 0});
      if (::poll(fds.data(), fds.size(), 20) <= 0) continue;
      for (const auto& p : fds) {
        if (!(p.revents & (POLLIN | POLLHUP | POLLERR))) continue;
        if (p.fd == listener_) {
          accept_one();
          continue;
        }
        auto it = sides_.find(p.fd);
        if (it == sides_.end()) continue;  // closed in this round
        char buf[65536];
        ssize_t n = ::read(p.fd, buf, sizeof buf);
        if (n <= 0 || !test_support::write_all(it->second.peer, buf, static_cast<size_t>(n))) {
          close_pair(p.fd);
          continue;
        }
        if (parse(it->second, buf, static_cast<size_t>(n))) cut();
      }
    }
  }

  void accept_one() {
    int fd = ::accept(listener_, nullptr, nullptr);
    if (fd < 0) return;
    int up = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(broker_port_));
    if (::connect(up, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      ::close(up);
      ::close(fd);
      return;
    }
    const int connection = accepted_++;
    sides_[fd] = Side{up, connection, true, {}, false};
    sides_[up] = Side{fd, connection, false, {}, true};
  }

  // Records the whole frames; true when the cut is due.
  bool parse(Side& side, const char* data, size_t n) {
    side.pending.append(data, n);
    if (!side.header_seen) {
      if (side.pending.size() < 8) return false;
      side.pending.erase(0, 8);  // "AMQP" 0 0 9 1
      side.header_seen = true;
    }
    std::lock_guard lock(mu_);
    bool cut_now = false;
    size_t at = 0;
    auto u8 = [&](size_t i) { return static_cast<uint8_t>(side.pending[i]); };
    while (side.pending.size() - at >= 7) {
      const uint32_t size = uint32_t{u8(at + 3)} << 24 | uint32_t{u8(at + 4)} << 16 | uint32_t{u8(at + 5)} << 8 |
                            u8(at + 6);
      if (side.pending.size() - at < 8 + size) break;
      Frame f;
      f.connection = side.connection;
      f.to_broker = side.to_broker;
      f.type = u8(at);
      f.channel = static_cast<uint16_t>(u8(at + 1) << 8 | u8(at + 2));
      size_t body = at + 7;
      size_t len = size;
      if (f.type == 1 && size >= 4) {
        f.method = uint32_t{u8(body)} << 24 | uint32_t{u8(body + 1)} << 16 | uint32_t{u8(body + 2)} << 8 | u8(body + 3);
        body += 4;
        len -= 4;
      }
      f.payload = side.pending.substr(body, len);
      if (f.to_broker && f.method == kChannelClose && ++closes_ == cut_after_) cut_now = true;
      frames_.push_back(std::move(f));
      at += 8 + size;
    }
    side.pending.erase(0, at);
    return cut_now;
  }

  void cut() {
    {
      // The listener first: a client that sees its connection go and comes
      // straight back must be refused, not queued in the listener's backlog
      // and reset a moment later.
      std::lock_guard lock(mu_);
      if (refuse_ && listener_ >= 0) {
        ::close(listener_);
        listener_ = -1;
      }
    }
    std::vector<int> fds;
    for (auto& [fd, side] : sides_) fds.push_back(fd);
    for (int fd : fds) ::close(fd);
    sides_.clear();
  }

  void close_pair(int fd) {
    auto it = sides_.find(fd);
    if (it == sides_.end()) return;
    int other = it->second.peer;
    sides_.erase(fd);
    sides_.erase(other);
    ::close(fd);
    ::close(other);
  }

  int broker_port_;
  int listener_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> accepted_{0};
  std::map<int, Side> sides_;  // relay thread only
  std::mutex mu_;
  std::vector<Frame> frames_;
  int closes_ = 0;
  int cut_after_ = -1;
  bool refuse_ = false;
  std::thread thread_;
};

// A short string of the method arguments at `at`.
std::string short_string(const std::string& p, size_t& at) {
  const size_t len = static_cast<uint8_t>(p.at(at));
  std::string s = p.substr(at + 1, len);
  at += 1 + len;
  return s;
}

class AmqpBatchTest : public testing::Test {
 protected:
  void SetUp() override {
    OSTREL_REQUIRE_BROKER();
    url_ = *ostrel_test::broker_url();
    const auto colon = url_.rfind(':');
    broker_port_ = std::stoi(url_.substr(colon + 1, url_.find('/', colon) - colon - 1));
    direct_ = Pool::create(url_, rt_.executor());
    queue_ = ostrel_test::unique_name("batch");
    Status st = rt_.run([&]() -> asio::awaitable<Status> {
      auto ch = co_await direct_->get_channel();
      if (!ch) co_return ch.error();
      auto q = co_await ch->queue_declare(queue_, {}, {});
      if (!q) co_return q.error();
      co_return Status{};
    }());
    ASSERT_TRUE(st.ok()) << st.error().debug();
  }
  void TearDown() override {
    if (!direct_) return;
    rt_.run([&]() -> asio::awaitable<void> {
      if (auto ch = co_await direct_->get_channel()) (void)co_await ch->queue_delete(queue_);
    }());
  }

  // The batch's results; `settled_` gets what its settled calls said.
  std::vector<Status> publish(const std::shared_ptr<Pool>& p, std::vector<std::string> bodies) {
    settled_.clear();
    settled_text_.clear();
    auto settled = [this](std::size_t body, const Status& status) {
      std::lock_guard lock(settled_mu_);
      settled_.push_back(body);
      settled_text_.push_back(status.ok() ? "ok" : status.error().debug());
    };
    auto results = rt_.run(p->publish_batch("", queue_, true, {}, std::move(bodies), settled));
    std::lock_guard lock(settled_mu_);
    std::vector<std::size_t> in_order(results.size());
    for (std::size_t i = 0; i < in_order.size(); ++i) in_order[i] = i;
    EXPECT_EQ(settled_, in_order) << "each body is told once, in order, before the batch ends";
    std::vector<std::string> outcomes;
    for (const Status& st : results) outcomes.push_back(st.ok() ? "ok" : st.error().debug());
    EXPECT_EQ(settled_text_, outcomes) << "each is told with its outcome";
    return results;
  }

  // Messages in the queue once their count has stood still for a moment.
  uint32_t settled_count() {
    uint32_t last = UINT32_MAX;
    for (int i = 0; i < 100; ++i) {
      auto n = rt_.run([&]() -> asio::awaitable<Result<uint32_t>> {
        auto ch = co_await direct_->get_channel();
        if (!ch) co_return ch.error();
        platform::amqp::QueueDeclareFlags passive;
        passive.passive = true;
        auto q = co_await ch->queue_declare(queue_, passive, {});
        if (!q) co_return q.error();
        co_return q->message_count;
      }());
      if (!n) return 0;
      if (*n == last) return last;
      last = *n;
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    return last;
  }

  std::vector<std::string> consume(size_t n) {
    auto got = rt_.run(ostrel_test::consume_bodies(direct_, queue_, n));
    EXPECT_TRUE(got.ok()) << got.error().debug();
    return got.ok() ? std::move(got).value() : std::vector<std::string>{};
  }

  std::string url_;
  int broker_port_ = 0;
  ostrel_test::AsyncRunner rt_;
  std::shared_ptr<Pool> direct_;
  std::string queue_;
  std::mutex settled_mu_;
  std::vector<std::size_t> settled_;
  std::vector<std::string> settled_text_;
};

std::vector<std::string> numbered(int n, int big = -1) {
  std::vector<std::string> out;
  for (int i = 0; i < n; ++i) {
    // One body over two frames (the frame size is 128 KiB).
    out.push_back(std::to_string(i) + ":" + std::string(i == big ? 200000 : 10 + i % 7, 'a' + i % 26));
  }
  return out;
}

// On the wire each body is channel.open; basic.publish, its header and body
// frames and channel.close 200 "OK" on that channel, and the next body's
// channel.open comes only after that: the bodies leave in batch order.
TEST_F(AmqpBatchTest, OneBatchGoesOutBodyAfterBodyInOrderAndEachArrivesOnceWithOrWithoutPacedTurns) {
  // Paced turns (the event side's) change when frames go, not which or in
  // what order.
  for (auto pace : {std::chrono::microseconds(0), std::chrono::microseconds(2000)}) {
    SCOPED_TRACE("pace " + std::to_string(pace.count()) + " us");
    Relay relay(broker_port_);
    PoolOptions one;
    one.max_size = 1;
    one.publish_pace = pace;
    auto p = Pool::create(relay.url(), rt_.executor(), one);
    EXPECT_TRUE(publish(p, {}).empty());  // an empty batch touches no connection
    EXPECT_EQ(p->status().opened, 0u);
    EXPECT_EQ(relay.accepted(), 0);

    const auto bodies = numbered(40, 7);
    auto results = publish(p, bodies);
    ASSERT_EQ(results.size(), bodies.size());
    for (size_t i = 0; i < results.size(); ++i) EXPECT_TRUE(results[i].ok()) << i << ": " << results[i].error().debug();
    EXPECT_EQ(p->status().opened, 1u);

    // The batch ends once its last frames are written; the relay reads them a moment later.
    auto client_close = [](const Frame& f) { return f.to_broker && f.method == kChannelClose; };
    EXPECT_TRUE(ostrel_test::eventually([&] { return relay.count(client_close) == 40; }));
    std::vector<Frame> wire;
    for (auto& f : relay.frames())
      if (f.to_broker && f.channel != 0) wire.push_back(std::move(f));
    size_t at = 0;
    uint16_t highest = 0;
    for (size_t i = 0; i < bodies.size(); ++i) {
      SCOPED_TRACE("body " + std::to_string(i));
      ASSERT_LT(at + 4, wire.size());
      const uint16_t ch = wire[at].channel;
      highest = std::max(highest, ch);
      EXPECT_EQ(wire[at++].method, kChannelOpen);
      ASSERT_EQ(wire[at].method, kBasicPublish);
      EXPECT_EQ(wire[at].channel, ch);
      size_t arg = 2;  // after the ticket
      EXPECT_EQ(short_string(wire[at].payload, arg), "");
      EXPECT_EQ(short_string(wire[at].payload, arg), queue_);
      EXPECT_EQ(wire[at++].payload.at(arg), '\x01');  // mandatory, not immediate
      EXPECT_EQ(wire[at].type, 2);
      EXPECT_EQ(wire[at++].channel, ch);
      std::string body;
      while (at < wire.size() && wire[at].type == 3 && wire[at].channel == ch) body += wire[at++].payload;
      EXPECT_EQ(body, bodies[i]);
      ASSERT_LT(at, wire.size());
      EXPECT_EQ(wire[at].method, kChannelClose);
      EXPECT_EQ(wire[at].channel, ch);
      EXPECT_EQ(wire[at++].payload.substr(0, 5), std::string("\x00\xc8\x02OK", 5));
    }
    EXPECT_EQ(at, wire.size()) << "frames beyond the batch's";
    // Numbers are reused, not cycled (a closing one is kept until its
    // close-ok, which a loaded broker sends late).
    EXPECT_LE(highest, 20);

    ASSERT_EQ(settled_count(), bodies.size());
    auto got = consume(bodies.size());
    std::multiset<std::string> received(got.begin(), got.end()), sent(bodies.begin(), bodies.end());
    EXPECT_TRUE(received == sent) << "bodies lost, repeated or changed";
  }
}

// The connection dropped once twenty bodies have been written: those twenty
// succeeded; the bodies not tried yet take another connection, as publishes
// after a lost connection do, and fail one by one when none can be opened.
TEST_F(AmqpBatchTest, AConnectionLostMidBatchLeavesTheBodiesNotTriedToAnotherConnection) {
  for (bool refuse : {true, false}) {
    SCOPED_TRACE(refuse ? "no new connection" : "a new connection");
    Relay relay(broker_port_);
    relay.cut_after(20, refuse);
    auto p = Pool::create(relay.url(), rt_.executor());
    const auto bodies = numbered(50);
    auto results = publish(p, bodies);
    ASSERT_EQ(results.size(), bodies.size());
    for (size_t i = 0; i < 20; ++i) EXPECT_TRUE(results[i].ok()) << i << ": " << results[i].error().debug();
    for (size_t i = 20; i < bodies.size(); ++i) {
      if (refuse) {
        ASSERT_FALSE(results[i].ok()) << i;
        EXPECT_THAT(results[i].error().message(),
                    StartsWith("Error occurred while creating a new object: IO error: could not connect"));
      } else {
        EXPECT_TRUE(results[i].ok()) << i << ": " << results[i].error().debug();
      }
    }
    EXPECT_EQ(relay.accepted(), refuse ? 1 : 2);

    // What the broker took before the cut is not known exactly; what went
    // on the second connection all arrives, and nothing twice.
    auto got = consume(settled_count());
    std::map<std::string, int> seen;
    for (const auto& b : got) ++seen[b];
    for (const auto& [b, n] : seen) EXPECT_EQ(n, 1) << b;
    for (size_t i = 20; i < bodies.size(); ++i) EXPECT_EQ(seen.count(bodies[i]), refuse ? 0u : 1u) << i;
  }
}

// The broker closes the channel of every body of a batch to an exchange that
// does not exist (404), each on its own: the batch goes through all of them,
// and a batch beside it on the same connection loses nothing. A plain publish
// succeeds once its frames are written, so the 404s are not the bodies'
// results.
TEST_F(AmqpBatchTest, ChannelsTheBrokerClosesStayTheirBodysOwn) {
  Relay relay(broker_port_);
  PoolOptions one;
  one.max_size = 1;
  auto p = Pool::create(relay.url(), rt_.executor(), one);
  const auto refused = numbered(10);
  const auto good = numbered(30);
  auto both = rt_.run([&]() -> asio::awaitable<std::pair<std::vector<Status>, std::vector<Status>>> {
    using namespace asio::experimental::awaitable_operators;
    auto [a, b] = co_await (p->publish_batch(ostrel_test::unique_name("absent"), queue_, true, {}, refused) &&
                            p->publish_batch("", queue_, true, {}, good));
    co_return std::make_pair(std::move(a), std::move(b));
  }());
  ASSERT_EQ(both.first.size(), refused.size());
  ASSERT_EQ(both.second.size(), good.size());
  for (const auto& st : both.first) EXPECT_TRUE(st.ok()) << st.error().debug();
  for (const auto& st : both.second) EXPECT_TRUE(st.ok()) << st.error().debug();
  EXPECT_EQ(p->status().opened, 1u);
  EXPECT_EQ(relay.accepted(), 1);

  ASSERT_EQ(settled_count(), good.size());
  auto got = consume(good.size());
  std::multiset<std::string> received(got.begin(), got.end()), sent(good.begin(), good.end());
  EXPECT_TRUE(received == sent) << "bodies lost, repeated or changed";
  // Every refused body reached the broker: one 404 per body.
  auto not_found = [](const Frame& f) {
    return !f.to_broker && f.method == kChannelClose && f.payload.substr(0, 2) == std::string("\x01\x94", 2);
  };
  EXPECT_TRUE(ostrel_test::eventually([&] { return relay.count(not_found) == static_cast<int>(refused.size()); }))
      << relay.count(not_found) << " channels closed with 404";
}

// The broker goes silent in the middle of a body larger than the socket
// buffers: the write that can no longer finish gives up once two heartbeat
// intervals pass with no byte taken or sent by the broker, with the heartbeat
// error, instead of holding the connection's thread (and every publish on
// it) for ever. Over TLS the frames go through the library's own blocking
// write, which a watch on the socket ends by the same rule.
TEST_F(AmqpBatchTest, AWriteStuckOnASilentBrokerFailsAfterTwoHeartbeatIntervals) {
  const auto tls_port = ostrel_test::env("OSTREL_TEST_AMQPS_PORT");
  const auto ca = ostrel_test::env("OSTREL_TEST_CA_FILE");
  for (const bool tls : {false, true}) {
    SCOPED_TRACE(tls ? "amqps" : "amqp");
    if (tls && (!tls_port || !ca)) GTEST_SKIP() << "the test broker has no TLS listener";
    test_support::SilencingRelay relay(tls ? std::stoi(*tls_port) : broker_port_);
    ostrel_test::ScopedEnv trust("SSL_CERT_FILE", tls ? ca : std::nullopt);
    PoolOptions options;
    options.max_size = 1;
    // The broker drops a client it hears nothing from for two intervals, and
    // framing the large body takes seconds under a sanitizer.
    const auto heartbeat = static_cast<uint16_t>(std::ceil(ostrel_test::time_scale()));
    options.heartbeat_seconds = heartbeat;
    options.connect_timeout = std::chrono::milliseconds(1000);
    // The certificate names localhost, which is where the relay listens.
    auto p = Pool::create(std::string(tls ? "amqps" : "amqp") + "://guest:guest@" + (tls ? "localhost" : "127.0.0.1") +
                              ":" + std::to_string(relay.port()) + "/%2f",
                          rt_.executor(), options);
    auto warm = publish(p, {"before"});
    ASSERT_TRUE(warm.front().ok()) << warm.front().error().debug();
    relay.go_silent_after(1 << 20);
    const auto started = std::chrono::steady_clock::now();
    std::vector<std::string> bodies{std::string(32 << 20, 'x'), "after"};
    const auto limit = std::chrono::duration_cast<std::chrono::seconds>(ostrel_test::scaled(std::chrono::seconds(20)));
    auto results = rt_.run(p->publish_batch("", queue_, true, {}, std::move(bodies)), limit);
    const auto took = std::chrono::steady_clock::now() - started;
    ASSERT_EQ(results.size(), 2u);
    ASSERT_FALSE(results[0].ok());
    EXPECT_EQ(results[0].error().message(), "no heartbeat received from server for too long");
    // The next one takes a new connection, which the silent broker never answers.
    ASSERT_FALSE(results[1].ok());
    EXPECT_THAT(results[1].error().message(), StartsWith("Error occurred while creating a new object: "));
    EXPECT_GE(took, std::chrono::seconds(2 * heartbeat));
    EXPECT_LT(took, std::chrono::seconds(2 * heartbeat) + ostrel_test::scaled(std::chrono::seconds(6)));
  }
}

}  // namespace
