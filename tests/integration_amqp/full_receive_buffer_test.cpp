// A write that waits on a broker which has stopped reading, played by a
// loopback peer that speaks just enough AMQP to open a connection with a
// heartbeat of one second and a channel. While the write waits nothing is
// read from the socket; a broker that goes on sending fills the connection's
// receive buffer, and its heartbeats then wait in its own buffers. Such a
// broker is alive (it is this side that does not read), and the write waits
// for it; one that sends nothing is dead after two intervals. The same bound
// holds for the close: a broker that takes the close, then reads nothing and
// never answers, does not hold the connection's thread.

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "integration_amqp/amqp_test_util.hpp"
#include "platform/amqp/amqp.hpp"
#include "support/loopback.hpp"
#include "support/sanitized.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using platform::Status;
using platform::amqp::Pool;
using platform::amqp::PoolOptions;

constexpr uint8_t kMethod = 1, kBody = 3, kHeartbeat = 8;

std::string u16(uint16_t v) { return {static_cast<char>(v >> 8), static_cast<char>(v)}; }
std::string u32(uint32_t v) { return u16(static_cast<uint16_t>(v >> 16)) + u16(static_cast<uint16_t>(v)); }
std::string frame(uint8_t type, uint16_t channel, const std::string& payload) {
  return std::string(1, static_cast<char>(type)) + u16(channel) + u32(static_cast<uint32_t>(payload.size())) + payload +
         '\xCE';
}
std::string method(uint16_t channel, uint16_t cls, uint16_t id, const std::string& args) {
  return frame(kMethod, channel, u16(cls) + u16(id) + args);
}
std::string longstr(const std::string& s) { return u32(static_cast<uint32_t>(s.size())) + s; }

// One connection: the handshake, a channel, then `stall` (from the first
// channel.open-ok on, nothing is read) until `resume` after the peer's
// receive buffer was found full, then every frame is read and answered.
// With `hold_close`, each heartbeat is answered, and connection.close is
// never: the peer's socket is filled and nothing more is read until the test
// ends.
class StallingBroker {
 public:
  struct Plan {
    bool flood = false;  // keep sending heartbeats while stalled
    std::chrono::milliseconds stall{0};
    bool hold_close = false;
  };
  explicit StallingBroker(Plan plan) : plan_(plan) {
    listener_ = test_support::bind_loopback(4, port_);
    thread_ = std::thread([this] { run(); });
  }
  ~StallingBroker() {
    stop_ = true;
    thread_.join();
    ::close(listener_);
  }
  std::string url() const { return "amqp://guest:guest@127.0.0.1:" + std::to_string(port_) + "/%2f"; }
  uint64_t body_bytes() const { return body_bytes_.load(); }
  bool found_full() const { return found_full_.load(); }
  int connections() const { return connections_.load(); }
  // When the last heartbeat of the peer arrived; nothing before the first.
  std::optional<Clock::time_point> last_heartbeat() const {
    std::lock_guard lock(mutex_);
    return last_heartbeat_;
  }
  bool holding_close() const { return holding_close_.load(); }

 private:
  void run() {
    while (!stop_) {
      pollfd p{listener_, POLLIN, 0};
      if (::poll(&p, 1, 20) <= 0) continue;
      int fd = ::accept(listener_, nullptr, nullptr);
      if (fd < 0) continue;
      ++connections_;
      serve(fd);
      ::close(fd);
    }
  }

  // Bytes from the peer: false once it is gone or the test ends.
  // The rest of a heartbeat the stall left half sent goes out as the peer
  // takes it, which it does only once its own write is done: so it never
  // waits in front of a read.
  bool read_exact(int fd, char* p, std::size_t n) {
    while (n > 0) {
      if (!tail_.empty()) {
        ssize_t w = ::send(fd, tail_.data(), tail_.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
        if (w > 0) tail_.erase(0, static_cast<std::size_t>(w));
      }
      pollfd pf{fd, static_cast<short>(POLLIN | (tail_.empty() ? 0 : POLLOUT)), 0};
      if (stop_) return false;
      if (::poll(&pf, 1, 20) <= 0 || !(pf.revents & (POLLIN | POLLHUP | POLLERR))) continue;
      ssize_t r = ::read(fd, p, n);
      if (r <= 0) return false;
      p += r;
      n -= static_cast<std::size_t>(r);
    }
    return true;
  }
  struct In {
    uint8_t type = 0;
    uint16_t channel = 0;
    uint32_t method = 0;  // class << 16 | id
    uint32_t size = 0;
  };
  bool next(int fd, In& in) {
    unsigned char h[7];
    if (!read_exact(fd, reinterpret_cast<char*>(h), 7)) return false;
    in.type = h[0];
    in.channel = static_cast<uint16_t>(h[1] << 8 | h[2]);
    in.size = static_cast<uint32_t>(h[3]) << 24 | h[4] << 16 | h[5] << 8 | h[6];
    std::string payload(in.size + 1, '\0');
    if (!read_exact(fd, payload.data(), payload.size())) return false;
    in.method = 0;
    if (in.type == kMethod && in.size >= 4) {
      const auto* m = reinterpret_cast<const unsigned char*>(payload.data());
      in.method = static_cast<uint32_t>(m[0]) << 24 | m[1] << 16 | m[2] << 8 | m[3];
    }
    if (in.type == kBody) body_bytes_ += in.size;
    return true;
  }
  // A frame of ours, after the rest of a half-sent heartbeat.
  bool answer(int fd, const std::string& f) {
    const std::string out = std::exchange(tail_, std::string()) + f;
    return test_support::write_all(fd, out.data(), out.size());
  }
  bool expect(int fd, uint32_t method_id) {
    In in;
    while (next(fd, in)) {
      if (in.method == method_id) return true;
    }
    return false;
  }

  void serve(int fd) {
    char header[8];
    if (!read_exact(fd, header, 8)) return;
    const std::string start =
        method(0, 10, 10, std::string("\x00\x09", 2) + u32(0) + longstr("PLAIN") + longstr("en_US"));
    if (!test_support::write_all(fd, start.data(), start.size()) || !expect(fd, 10u << 16 | 11)) return;
    const std::string tune = method(0, 10, 30, u16(2047) + u32(131072) + u16(1));
    if (!test_support::write_all(fd, tune.data(), tune.size()) || !expect(fd, 10u << 16 | 40)) return;
    const std::string open_ok = method(0, 10, 41, std::string(1, '\0'));
    if (!test_support::write_all(fd, open_ok.data(), open_ok.size())) return;
    bool stalled = false;
    In in;
    while (next(fd, in)) {
      if (in.method == (20u << 16 | 10)) {
        if (!answer(fd, method(in.channel, 20, 11, u32(0)))) return;
        if (!stalled) {
          stalled = true;
          if (!stall(fd)) return;
        }
      } else if (in.method == (20u << 16 | 40)) {
        if (!answer(fd, method(in.channel, 20, 41, ""))) return;
      } else if (in.type == kHeartbeat && plan_.hold_close) {
        {
          std::lock_guard lock(mutex_);
          last_heartbeat_ = Clock::now();
        }
        if (!answer(fd, frame(kHeartbeat, 0, ""))) return;
      } else if (in.method == (10u << 16 | 50)) {
        if (plan_.hold_close) return hold_close(fd);
        answer(fd, method(0, 10, 51, ""));
        return;
      }
    }
  }

  // The close frame has gone out; the peer's send buffer is then filled as a
  // publish to a broker that stopped reading would have left it, and kept
  // full until the test ends: for a while after it first refuses, the kernel
  // still takes a few KB, into which a heartbeat would slip. The peer lives
  // in this process, so its own socket is written to from here, through a
  // handle of this thread's (the peer may close its own meanwhile).
  void hold_close(int fd) {
    const int peer = ::dup(socket_of_peer(fd));
    if (peer < 0) return;
    const std::string junk(65536, 'x');
    while (!stop_) {
      while (::send(peer, junk.data(), junk.size(), MSG_DONTWAIT | MSG_NOSIGNAL) > 0) {
      }
      holding_close_ = true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ::close(peer);
  }

  // The socket of this process whose address is `fd`'s peer; -1 if none.
  static int socket_of_peer(int fd) {
    sockaddr_in peer{}, mine{};
    socklen_t len = sizeof peer;
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &len) != 0) return -1;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
      const int other = std::atoi(entry.path().filename().c_str());
      len = sizeof mine;
      if (other != fd && ::getsockname(other, reinterpret_cast<sockaddr*>(&mine), &len) == 0 &&
          mine.sin_family == AF_INET && mine.sin_port == peer.sin_port &&
          mine.sin_addr.s_addr == peer.sin_addr.s_addr) {
        return other;
      }
    }
    return -1;
  }

  // Reads nothing. With `flood`, heartbeats go out as fast as the socket
  // takes them (a frame never split), then every 100 ms once it takes no
  // more; the stall lasts `plan_.stall` from then on. False when the peer
  // went meanwhile.
  bool stall(int fd) {
    const int flags = ::fcntl(fd, F_GETFL);
    ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
    std::string pending;
    std::optional<Clock::time_point> full_at;
    auto since = Clock::now();
    bool alive = true;
    while (!stop_) {
      const auto now = Clock::now();
      if (now - (full_at ? *full_at : since) >= plan_.stall && (full_at || !plan_.flood)) break;
      if (plan_.flood) {
        while (pending.size() < 65536) pending += frame(kHeartbeat, 0, "");
        ssize_t n = ::send(fd, pending.data(), pending.size(), MSG_NOSIGNAL);
        if (n > 0) {
          pending.erase(0, static_cast<std::size_t>(n));
          continue;
        }
        if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
          alive = false;
          break;
        }
        // Full: what is still sent from here on waits in this side's buffers.
        if (!full_at) {
          full_at = now;
          found_full_ = true;
        }
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    // The rest of the last heartbeat, so the stream stays framed: sent once
    // the peer reads again (a blocking write here waited for a peer that
    // waits for this side to read).
    ::fcntl(fd, F_SETFL, flags);
    if (alive && pending.size() % 8 != 0) tail_ = pending.substr(0, pending.size() % 8);
    return alive && !stop_;
  }

  Plan plan_;
  int listener_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<uint64_t> body_bytes_{0};
  std::atomic<bool> found_full_{false};
  std::atomic<int> connections_{0};
  mutable std::mutex mutex_;
  std::optional<Clock::time_point> last_heartbeat_;
  std::atomic<bool> holding_close_{false};
  std::string tail_;  // the server thread's
  std::thread thread_;
};

TEST(AmqpFullReceiveBuffer, AWriteWaitsForABrokerWhoseFramesFillTheReceiveBufferAndFailsOnASilentOne) {
  constexpr std::size_t kBodySize = 16 << 20;  // more than the socket buffers of both sides hold
  struct Case {
    const char* name;
    bool flood;
  };
  for (const Case c : {Case{"sending", true}, Case{"silent", false}}) {
    SCOPED_TRACE(c.name);
    // Longer than two heartbeat intervals and the write's wake-up period.
    const auto stall = std::chrono::milliseconds(5000);
    StallingBroker broker({c.flood, stall});
    ostrel_test::AsyncRunner rt;
    PoolOptions options;
    options.max_size = 1;
    options.heartbeat_seconds = 1;
    options.connect_timeout = std::chrono::milliseconds(2000);
    auto p = Pool::create(broker.url(), rt.executor(), options);
    std::vector<std::string> bodies{std::string(kBodySize, 'x')};
    const auto started = Clock::now();
    const auto limit = std::chrono::duration_cast<std::chrono::seconds>(ostrel_test::scaled(std::chrono::seconds(30)));
    auto results = rt.run(p->publish_batch("", "q", true, {}, std::move(bodies)), limit);
    const auto took = Clock::now() - started;
    ASSERT_EQ(results.size(), 1u);
    if (c.flood) {
      EXPECT_TRUE(broker.found_full());
      ASSERT_TRUE(results[0].ok()) << results[0].error().debug();
      EXPECT_GE(took, stall);
      EXPECT_TRUE(ostrel_test::eventually([&] { return broker.body_bytes() == kBodySize; }))
          << broker.body_bytes() << " body bytes arrived";
    } else {
      ASSERT_FALSE(results[0].ok());
      EXPECT_EQ(results[0].error().message(), "no heartbeat received from server for too long");
      EXPECT_GE(took, std::chrono::seconds(2));
      EXPECT_LT(took, std::chrono::seconds(2) + ostrel_test::scaled(std::chrono::seconds(2)));
    }
    EXPECT_EQ(broker.connections(), 1);
  }
}

// Whether a thread of this process carries `name`.
bool thread_named(const std::string& name) {
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::string comm;
    std::getline(std::ifstream(task.path() / "comm"), comm);
    if (comm == name) return true;
  }
  return false;
}

// While the connection waits for close-ok the library sends heartbeats of
// its own, with a blocking send; one that finds the socket full is bound by
// the broker's silence as every other write.
TEST(AmqpFullReceiveBuffer, ACloseToABrokerThatStopsReadingEndsWithinTwoHeartbeatIntervals) {
  StallingBroker broker({.hold_close = true});
  ostrel_test::AsyncRunner rt;
  PoolOptions options;
  options.max_size = 1;
  options.heartbeat_seconds = 1;
  options.connect_timeout = std::chrono::milliseconds(2000);
  options.thread_name = "amqp-close-test";
  auto p = Pool::create(broker.url(), rt.executor(), options);
  std::optional<platform::Result<platform::amqp::Channel>> channel = rt.run(p->get_channel());
  ASSERT_TRUE(channel->ok()) << channel->error().debug();
  ASSERT_TRUE(thread_named(options.thread_name));
  // Our heartbeats go a second apart. The close starts 0.4 s after one, so
  // the next falls due in the middle of the second that the close waits for
  // close-ok, once the socket is full.
  ASSERT_TRUE(ostrel_test::eventually([&] { return broker.last_heartbeat().has_value(); }));
  std::this_thread::sleep_until(*broker.last_heartbeat() + std::chrono::milliseconds(400));
  channel.reset();
  p.reset();
  const auto closed = Clock::now();
  ASSERT_TRUE(ostrel_test::eventually([&] { return broker.holding_close(); }));
  // Two heartbeat intervals of silence, and as long again to spare.
  const bool ended = ostrel_test::eventually([&] { return !thread_named(options.thread_name); },
                                             std::chrono::seconds(2) + std::chrono::seconds(2));
  const auto took = Clock::now() - closed;
  EXPECT_TRUE(ended) << "the connection's thread still runs "
                     << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms after the close";
  if (ended) {
    EXPECT_GE(took, std::chrono::seconds(2));
  }
}

}  // namespace
