// The publisher under a steady load while its broker takes connections and
// never answers them (a hung broker or a black-holed address) for a minute:
// the backlog stops at its bound, new events are dropped and reported, the
// process stops growing, and once the broker answers again events flow.
//
// The broker stands behind a loopback port of the test's own that either holds
// every connection it accepts without a byte in reply or forwards it to the
// real broker.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <map>
#include <mutex>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "common/amqp.hpp"
#include "common/event_factory.hpp"
#include "common/event_publisher.hpp"
#include "common/request_data.hpp"
#include "common/shared_struct.hpp"
#include "event_topology.hpp"
#include "events_fixtures.hpp"
#include "platform/core/log.hpp"
#include "platform/runtime/runtime.hpp"
#include "platform/runtime/select.hpp"
#include "support/broker_fixture.hpp"
#include "support/log_capture.hpp"
#include "support/loopback.hpp"
#include "support/sanitized.hpp"

namespace common {
namespace {

using platform::runtime::Task;
using namespace std::chrono_literals;

// A loopback port that black-holes connections until `forward()`, then relays
// new ones to `target_port`. Held connections are closed at the switch, as a
// broker that comes back would drop them.
class SwitchedPort {
 public:
  explicit SwitchedPort(int target_port) : target_port_(target_port) {
    listener_ = test_support::bind_loopback(128, port_);
    thread_ = std::thread([this] { run(); });
  }
  ~SwitchedPort() {
    stop_ = true;
    thread_.join();
    for (int fd : held_) ::close(fd);
    for (auto& [fd, peer] : peers_) ::close(fd);
    ::close(listener_);
  }
  int port() const { return port_; }
  void forward() { forward_ = true; }
  int held() const { return held_count_.load(); }

 private:
  void run() {
    bool forwarding = false;
    while (!stop_) {
      if (forward_ && !forwarding) {
        forwarding = true;
        for (int fd : held_) ::close(fd);
        held_.clear();
      }
      std::vector<pollfd> fds{{listener_, POLLIN, 0}};
      for (auto& [fd, peer] : peers_) fds.push_back({fd, POLLIN, 0});
      if (::poll(fds.data(), fds.size(), 50) <= 0) continue;
      if (fds[0].revents & POLLIN) accept_one(forwarding);
      for (size_t i = 1; i < fds.size(); ++i) {
        if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
        auto it = peers_.find(fds[i].fd);
        if (it == peers_.end()) continue;
        char buf[65536];
        ssize_t n = ::read(it->first, buf, sizeof buf);
        if (n <= 0 || !test_support::write_all(it->second, buf, static_cast<size_t>(n))) close_pair(it->first);
      }
      held_count_ = static_cast<int>(held_.size());
    }
  }
  void accept_one(bool forwarding) {
    int fd = ::accept(listener_, nullptr, nullptr);
    if (fd < 0) return;
    if (!forwarding) {
      held_.push_back(fd);  // accepted, never answered
      return;
    }
    int up = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(target_port_));
    if (::connect(up, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      ::close(up);
      ::close(fd);
      return;
    }
    peers_[fd] = up;
    peers_[up] = fd;
  }
  void close_pair(int fd) {
    auto it = peers_.find(fd);
    if (it == peers_.end()) return;
    int other = it->second;
    peers_.erase(fd);
    peers_.erase(other);
    ::close(fd);
    ::close(other);
  }

  int target_port_;
  int listener_ = -1;
  int port_ = 0;
  std::atomic<bool> forward_{false};
  std::atomic<bool> stop_{false};
  std::atomic<int> held_count_{0};
  std::vector<int> held_;
  std::map<int, int> peers_;
  std::thread thread_;
};

// Consumes until a body with each of `spans` has been seen (or 60 s pass);
// returns the spans seen.
Task<std::vector<std::string>> wait_for_spans(AmqpConnection conn, std::vector<std::string> spans) {
  std::vector<std::string> seen;
  auto consumer = co_await conn.get_consumer(1000);
  if (!consumer) co_return seen;
  auto receive = [](platform::amqp::Consumer& c, const std::vector<std::string>& spans,
                    std::vector<std::string>& seen) -> Task<void> {
    while (seen.size() < spans.size()) {
      auto d = co_await c.next();
      if (!d) co_return;
      auto acked = co_await d->ack();
      EXPECT_TRUE(acked.ok());
      for (const auto& s : spans)
        if (d->body.find("\"span_id\":\"" + s + "\"") != std::string::npos) seen.push_back(s);
    }
  };
  Task<void> receiving = receive(*consumer, spans, seen);
  co_await platform::runtime::with_timeout(60s, std::move(receiving));
  co_return seen;
}

Task<platform::Status> delete_queue(AmqpConnection conn) {
  auto channel = co_await conn.get_channel();
  if (!channel) co_return std::move(channel).error();
  co_return co_await channel->queue_delete(conn.queue_name());
}

TEST(EventPublisherOutage, HungBrokerForAMinuteUnderLoadKeepsMemoryFlatAndEventsFlowAfterwards) {
  OSTREL_REQUIRE_BROKER();
  const std::string url = ostrel_test::env("OSTREL_TEST_AMQP_URL").value();
  std::smatch m;
  ASSERT_TRUE(std::regex_match(url, m, std::regex("(amqp://[^@]*@127\\.0\\.0\\.1:)([0-9]+)(/.*)"))) << url;
  SwitchedPort port(std::stoi(m[2]));
  const std::string behind = m[1].str() + std::to_string(port.port()) + m[3].str();

  auto rt = platform::runtime::Runtime::create().value();
  const std::string name = ostrel_test::unique_name("ostrel_events_hung");
  auto direct = AmqpConnection::create(rt->executor(), url, name, name).value();
  auto declared = rt->block_on(events_test::declare_event_topology(direct));
  ASSERT_TRUE(declared.ok()) << declared.error().debug();

  test_support::LogCapture logs("error");
  // The worker's byte figure, and a count that a loaded machine drains in
  // well under a minute once the broker is back.
  const EventBacklogLimits limits{.max_events = 5000};
  auto channel = make_event_channel(limits);
  EventFactory factory("solana-poller-service", channel.sender, 1);
  auto account = RequestData::deserialize(events_test::account_bytes(RequestData::Kind::Swap, 900)).value();
  const EventWrapper root = factory.create_event_from_poller_message(events_test::swap_message(), account);
  EventPublisherOptions options;
  options.drop_report_interval = 5s;
  spawn_event_publisher(rt->executor(), std::move(channel.receiver),
                        AmqpConnection::create(rt->executor(), behind, name, name).value(), options);

  // 2 000 events a second, as a worker at 250 requests a second makes them.
  std::atomic<bool> producing{true};
  std::thread producer([&] {
    auto next = std::chrono::steady_clock::now();
    while (producing) {
      for (int i = 0; i < 20; ++i) {
        EventWrapper step = root.create_child_event(EventName::CheckTransactionStatus);
        EXPECT_TRUE(step.end_and_send_event(std::nullopt, false).ok());
      }
      next += 10ms;
      std::this_thread::sleep_until(next);
    }
  });

  const auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(ostrel_test::eventually([&] { return factory.backlog().dropped > 0; }, 40s));
  std::this_thread::sleep_for(5s);  // the allocator settles at the bound
  const long rss_at_bound = ostrel_test::memory_kib();
  long rss_peak = rss_at_bound;
  size_t most_events = 0;
  while (std::chrono::steady_clock::now() - start < 60s) {
    std::this_thread::sleep_for(500ms);
    rss_peak = std::max(rss_peak, ostrel_test::memory_kib());
    most_events = std::max(most_events, channel.sender.backlog().events);
  }
  producing = false;
  producer.join();

  EXPECT_LE(most_events, limits.max_events);
  EXPECT_GT(port.held(), 0);  // the publisher was indeed waiting on the hung port
  // Unbounded, 50 s of this load would hold some 100 000 events (well over
  // 100 MB); the bound keeps it flat (the RSS; under a sanitizer the heap).
  EXPECT_LT(rss_peak - rss_at_bound, 24 * 1024)
      << (ostrel_test::kSanitized ? "the live heap" : "RSS") << " grew from " << rss_at_bound << " KiB to " << rss_peak;
  std::vector<std::string> drop_lines;
  for (const std::string& line : logs.lines())
    if (line.starts_with("ERROR common::poller: Event backlog full (5000 events or 16777216 bytes "
                         "waiting to be published), new events dropped: "))
      drop_lines.push_back(line);
  EXPECT_GE(drop_lines.size(), 4u);
  EXPECT_LE(drop_lines.size(), 13u);  // one per interval, not one per event

  // The broker answers again: what waited is published and new events flow.
  port.forward();
  EXPECT_TRUE(ostrel_test::eventually([&] { return channel.sender.backlog().events + 5 <= limits.max_events; }, 60s));
  std::vector<std::string> after;
  for (int i = 0; i < 5; ++i) {
    GenericOtelEventPayload p = root.payload();
    p.span_id = "after-" + std::to_string(i);
    ASSERT_TRUE(channel.sender.send(std::move(p)).ok());
    after.push_back("after-" + std::to_string(i));
  }
  auto seen = rt->block_on(wait_for_spans(direct, after));
  EXPECT_THAT(seen, ::testing::UnorderedElementsAreArray(after));
  EXPECT_TRUE(ostrel_test::eventually([&] { return channel.sender.backlog().events == 0; }, 60s))
      << channel.sender.backlog().events << " events still waiting";
  EXPECT_TRUE(rt->block_on(delete_queue(direct)).ok());
}

}  // namespace
}  // namespace common
