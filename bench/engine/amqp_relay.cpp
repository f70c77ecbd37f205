/*
 * Passes bytes between clients and the broker while counting the publishes and acknowledgements
 * that the clients send. The acceptor thread pairs each client with a new broker connection and
 * starts two threads for them: client_to_broker parses what it forwards, the other direction is
 * only copied. Acks go through note_ack, which stamps the times and calls the hook. The counters
 * are atomics, so they can be read during a run, but hook_ is read without a lock, so set_target
 * belongs before the first ack.
 */
#include "amqp_relay.hpp"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <stdexcept>
#include <unordered_map>

namespace bench_engine {
namespace {

std::int64_t now_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(AmqpRelay::Clock::now().time_since_epoch()).count();
}

// send may take only part of the buffer, hence the loop. MSG_NOSIGNAL turns a closed peer into a
// false return instead of a SIGPIPE that would end the process.
bool write_all(int fd, const char* p, std::size_t n) {
  while (n > 0) {
    ssize_t w = ::send(fd, p, n, MSG_NOSIGNAL);
    if (w <= 0) return false;
    p += w;
    n -= static_cast<std::size_t>(w);
  }
  return true;
}

// Reads a big-endian number of up to 8 bytes: 0x01 0x2C gives (1 << 8) | 44 = 300.
std::uint64_t be(const unsigned char* p, int bytes) {
  std::uint64_t v = 0;
  for (int i = 0; i < bytes; ++i) v = (v << 8) | p[i];
  return v;
}

void nodelay(int fd) {
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

}  // namespace

AmqpRelay::AmqpRelay(std::string broker_host, std::uint16_t broker_port)
    : host_(std::move(broker_host)), broker_port_(broker_port) {
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (listen_fd_ < 0 || ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      ::listen(listen_fd_, 128) != 0)
    throw std::runtime_error(std::string("relay listen: ") + std::strerror(errno));
  // The bind left the port at 0, so the kernel chose one; it is read back before the acceptor
  // starts.
  socklen_t len = sizeof a;
  getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&a), &len);
  port_ = ntohs(a.sin_port);
  acceptor_ = std::thread([this] { accept_loop(); });
}

AmqpRelay::~AmqpRelay() {
  // Set before the shutdown, so the woken accept loop sees it and returns. Once the acceptor is
  // joined, fds_ and threads_ no longer grow. The sockets are then shut down to wake blocked recv
  // calls, and closed only after the joins, so no thread uses a reused descriptor.
  stop_ = true;
  ::shutdown(listen_fd_, SHUT_RDWR);
  acceptor_.join();
  ::close(listen_fd_);
  {
    std::lock_guard lock(mu_);
    for (int fd : fds_) ::shutdown(fd, SHUT_RDWR);
  }
  for (auto& t : threads_) t.join();
  for (int fd : fds_) ::close(fd);
}

void AmqpRelay::set_target(std::uint64_t target, AckHook hook) {
  hook_ = std::move(hook);
  target_ = target;
}

void AmqpRelay::accept_loop() {
  for (;;) {
    int client = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) {
      if (stop_) return;
      if (errno == EINTR || errno == ECONNABORTED) continue;
      return;
    }
    int broker = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(broker_port_);
    addrinfo hints{}, *res = nullptr;
    hints.ai_family = AF_INET;
    if (getaddrinfo(host_.c_str(), nullptr, &hints, &res) == 0 && res) {
      a.sin_addr = reinterpret_cast<sockaddr_in*>(res->ai_addr)->sin_addr;
      freeaddrinfo(res);
    }
    if (::connect(broker, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      ::close(broker);
      ::close(client);
      continue;
    }
    nodelay(client);
    nodelay(broker);
    connections_.fetch_add(1);
    std::lock_guard lock(mu_);
    fds_.push_back(client);
    fds_.push_back(broker);
    threads_.emplace_back([this, client, broker] { client_to_broker(client, broker); });
    threads_.emplace_back([client, broker] {
      char buf[65536];
      for (;;) {
        ssize_t n = ::recv(broker, buf, sizeof buf, 0);
        if (n <= 0 || !write_all(client, buf, static_cast<std::size_t>(n))) break;
      }
      ::shutdown(client, SHUT_WR);
    });
  }
}

// fetch_add gives each caller its own range of the total, so just one call crosses the target,
// even with several connections. With target 10, before 8 and count 5, after is 13 and the hook
// gets 13. A target of 0 is never reached.
void AmqpRelay::note_ack(std::uint64_t count) {
  const std::uint64_t before = acks_.fetch_add(count);
  const std::uint64_t after = before + count;
  const std::int64_t t = now_ns();
  last_ack_ns_ = t;
  if (before == 0) first_ack_ns_ = t;
  const std::uint64_t target = target_.load();
  const bool reached = target && before < target && after >= target;
  if (reached) publishes_at_target_ = publishes_.load();
  if (hook_ && (before == 0 || reached)) hook_(after);
}

// Forwards what the client sends, reading its frames on the way: after the
// 8-byte protocol header, each frame is type, channel, size, payload, 0xCE.
void AmqpRelay::client_to_broker(int from, int to) {
  std::string pending;
  std::size_t skip_header = 8;
  std::unordered_map<std::uint16_t, std::uint64_t> acked_up_to;  // per channel, for "multiple"
  char buf[65536];
  for (;;) {
    ssize_t n = ::recv(from, buf, sizeof buf, 0);
    // Forwarded before it is parsed, so the counting doesn't hold the bytes back.
    if (n <= 0 || !write_all(to, buf, static_cast<std::size_t>(n))) break;
    pending.append(buf, static_cast<std::size_t>(n));
    std::size_t at = 0;
    if (skip_header) {
      // The protocol header may arrive in pieces: after a first read of 5 bytes, 3 are left to
      // skip.
      const std::size_t k = std::min(skip_header, pending.size());
      at += k;
      skip_header -= k;
    }
    for (;;) {
      if (pending.size() - at < 7) break;
      const auto* f = reinterpret_cast<const unsigned char*>(pending.data() + at);
      const std::uint8_t type = f[0];
      const auto channel = static_cast<std::uint16_t>(be(f + 1, 2));
      const std::size_t size = be(f + 3, 4);
      // The frame is incomplete until its payload and end byte are here; the rest waits for the
      // next recv.
      if (pending.size() - at < 7 + size + 1) break;
      const unsigned char* p = f + 7;
      if (type == 1 && size >= 4) {
        const auto cls = be(p, 2), method = be(p + 2, 2);
        if (cls == 60 && method == 40) {
          publishes_.fetch_add(1);
          last_publish_ns_.store(now_ns(), std::memory_order_relaxed);
        } else if (cls == 60 && method == 20) {
          std::int64_t none = 0;
          // Swaps only while the value is still 0, so the first consume's time stays.
          consume_ns_.compare_exchange_strong(none, now_ns());
        } else if (cls == 60 && method == 80 && size >= 13) {
          const std::uint64_t tag = be(p + 4, 8);
          const bool multiple = p[12] & 1;
          std::uint64_t& up_to = acked_up_to[channel];
          std::uint64_t count = 1;
          // A "multiple" ack covers the tags above the channel's highest so far: after 3, tag 7
          // counts 4.
          if (multiple) count = tag > up_to ? tag - up_to : 0;
          if (tag > up_to) up_to = tag;
          if (count) note_ack(count);
        }
      } else if (type == 2 && size >= 12 && be(p, 2) == 60) {
        // The content header states the whole body's size, so body frames needn't be added up.
        published_bytes_.fetch_add(be(p + 4, 8));
      }
      at += 7 + size + 1;
    }
    pending.erase(0, at);
  }
  ::shutdown(to, SHUT_WR);
}

}  // namespace bench_engine
