#include "support/stub_h2.hpp"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <optional>
#include <queue>
#include <stdexcept>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>

#include "support/test_certs.hpp"

namespace test_support {

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::string_view kPreface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";

enum FrameType : std::uint8_t {
  kData = 0x0,
  kHeaders = 0x1,
  kPriority = 0x2,
  kRstStream = 0x3,
  kSettings = 0x4,
  kPing = 0x6,
  kGoaway = 0x7,
  kWindowUpdate = 0x8,
  kContinuation = 0x9,
};

constexpr std::uint8_t kFlagEndStream = 0x1;
constexpr std::uint8_t kFlagAck = 0x1;
constexpr std::uint8_t kFlagEndHeaders = 0x4;
constexpr std::uint8_t kFlagPadded = 0x8;
constexpr std::uint8_t kFlagPriority = 0x20;

enum ErrorCode : std::uint32_t {
  kNoError = 0x0,
  kProtocolError = 0x1,
  kFlowControlError = 0x3,
  kFrameSizeError = 0x6,
};

enum SettingId : std::uint16_t {
  kMaxConcurrentStreams = 0x3,
  kInitialWindowSize = 0x4,
  kMaxFrameSize = 0x5,
};

constexpr std::uint32_t kDefaultFrameSize = 16384;  // also the largest we accept
constexpr std::int64_t kDefaultWindow = 65535;
constexpr std::int64_t kMaxWindow = 0x7fffffff;
// What we let the client send: large, so a burst of POSTs never waits for us.
constexpr std::int64_t kOurWindow = std::int64_t{1} << 30;
constexpr std::uint32_t kOurMaxStreams = 1000;
// Output queued beyond this waits for the socket before more DATA is framed.
constexpr std::size_t kOutHighWater = std::size_t{1} << 20;
constexpr std::size_t kWriteChunk = std::size_t{256} << 10;
constexpr std::size_t kReadPerTurn = std::size_t{4} << 20;

std::uint32_t get_u32(const unsigned char* p) {
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | p[3];
}

void put_u32(std::string& out, std::uint32_t v) {
  out += static_cast<char>(v >> 24);
  out += static_cast<char>(v >> 16);
  out += static_cast<char>(v >> 8);
  out += static_cast<char>(v);
}

void put_frame_head(std::string& out, std::size_t len, std::uint8_t type, std::uint8_t flags, std::uint32_t stream) {
  out += static_cast<char>(len >> 16);
  out += static_cast<char>(len >> 8);
  out += static_cast<char>(len);
  out += static_cast<char>(type);
  out += static_cast<char>(flags);
  put_u32(out, stream & 0x7fffffff);
}

// HPACK integer with an N-bit prefix; `high` holds the bits above the prefix.
void hpack_int(std::string& out, std::uint8_t high, int prefix_bits, std::uint64_t value) {
  const std::uint64_t limit = (std::uint64_t{1} << prefix_bits) - 1;
  if (value < limit) {
    out += static_cast<char>(high | value);
    return;
  }
  out += static_cast<char>(high | limit);
  value -= limit;
  while (value >= 128) {
    out += static_cast<char>((value & 0x7f) | 0x80);
    value >>= 7;
  }
  out += static_cast<char>(value);
}

// A literal without indexing whose name is the static table's entry `name_index`;
// the value as a plain (not Huffman) string.
void hpack_literal(std::string& out, std::uint64_t name_index, std::string_view value) {
  hpack_int(out, 0x00, 4, name_index);
  hpack_int(out, 0x00, 7, value.size());
  out += value;
}

// Static table entries used for the answers.
constexpr std::uint64_t kStaticStatus200 = 8;
constexpr std::uint64_t kStaticContentLength = 28;
constexpr std::uint64_t kStaticContentType = 31;

std::uint64_t static_status_index(int status) {
  switch (status) {
    case 200: return 8;
    case 204: return 9;
    case 206: return 10;
    case 304: return 11;
    case 400: return 12;
    case 404: return 13;
    case 500: return 14;
    default: return 0;
  }
}

std::string header_block(const H2Answer& a) {
  std::string block;
  if (std::uint64_t index = static_status_index(a.status)) {
    hpack_int(block, 0x80, 7, index);
  } else {
    hpack_literal(block, kStaticStatus200, std::to_string(a.status));
  }
  if (!a.content_type.empty()) hpack_literal(block, kStaticContentType, a.content_type);
  hpack_literal(block, kStaticContentLength, std::to_string(a.body.size()));
  return block;
}

// The client list of an ALPN offer must hold "h2" for us to take it.
int select_h2(SSL*, const unsigned char** out, unsigned char* outlen, const unsigned char* in, unsigned int inlen,
              void*) {
  for (unsigned int i = 0; i < inlen;) {
    const unsigned int len = in[i];
    if (i + 1 + len > inlen) break;
    if (len == 2 && in[i + 1] == 'h' && in[i + 2] == '2') {
      *out = in + i + 1;
      *outlen = 2;
      return SSL_TLSEXT_ERR_OK;
    }
    i += 1 + len;
  }
  return SSL_TLSEXT_ERR_NOACK;
}

// What the acceptor and the connections share.
struct ServerCore {
  using Handler = StubH2Server::Handler;
  SSL_CTX* ctx = nullptr;
  std::string ca_pem;
  std::string ca_path;
  int listen_fd = -1;
  int wake_fd = -1;  // readable once the server stops
  std::uint16_t port = 0;
  std::atomic<bool> stopping{false};
  std::thread acceptor;

  mutable std::mutex mu;
  mutable std::condition_variable changed;
  std::shared_ptr<const Handler> handler;
  std::vector<std::thread> connections;
  std::size_t accepted = 0;
  std::size_t received = 0;
  std::size_t answered = 0;
  std::size_t resets = 0;
  std::size_t max_open = 0;

  H2Answer answer(const H2Request& req) {
    std::shared_ptr<const Handler> h;
    {
      std::lock_guard lock(mu);
      ++received;
      h = handler;
    }
    changed.notify_all();
    if (!h || !*h) return H2Answer{};
    try {
      return (*h)(req);
    } catch (const std::exception& e) {
      return H2Answer{
          .status = 500, .body = std::string("stub handler failed: ") + e.what(), .content_type = "text/plain"};
    }
  }

  void count(std::size_t ServerCore::*counter) {
    {
      std::lock_guard lock(mu);
      ++(this->*counter);
    }
    changed.notify_all();
  }

  void note_open(std::size_t open) {
    std::lock_guard lock(mu);
    max_open = std::max(max_open, open);
  }

  bool wait_until(std::chrono::milliseconds timeout, const std::function<bool()>& pred) const {
    std::unique_lock lock(mu);
    return changed.wait_for(lock, timeout, pred);
  }

  void accept_loop();
};

// One accepted connection: TLS handshake, then frames in and out until the
// client goes, breaks the protocol, or the server stops. Everything on one
// SSL happens on this connection's thread.
class Connection {
 public:
  Connection(ServerCore& server, int fd) : server_(server), fd_(fd) {}
  ~Connection() {
    if (ssl_) {
      if (handshaken_) SSL_shutdown(ssl_);  // best effort: a close_notify if the socket takes it
      SSL_free(ssl_);
    }
    ::close(fd_);
  }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  void run() {
    // A write to a socket the client closed must fail with EPIPE, not kill
    // the test; SIGPIPE from write() goes to the writing thread alone.
    sigset_t pipe;
    sigemptyset(&pipe);
    sigaddset(&pipe, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
    ssl_ = SSL_new(server_.ctx);
    if (!ssl_) return;
    SSL_set_fd(ssl_, fd_);
    SSL_set_mode(ssl_, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
    SSL_set_accept_state(ssl_);
    if (!handshake()) return;
    const unsigned char* proto = nullptr;
    unsigned int proto_len = 0;
    SSL_get0_alpn_selected(ssl_, &proto, &proto_len);
    if (proto_len != 2 || std::memcmp(proto, "h2", 2) != 0) return;

    // Our preface: SETTINGS, then the connection window opened wide.
    put_frame_head(out_, 12, kSettings, 0, 0);
    put_setting(kMaxConcurrentStreams, kOurMaxStreams);
    put_setting(kInitialWindowSize, static_cast<std::uint32_t>(kOurWindow));
    put_frame_head(out_, 4, kWindowUpdate, 0, 0);
    put_u32(out_, static_cast<std::uint32_t>(kOurWindow - kDefaultWindow));

    bool open = true;
    while (open && !server_.stopping.load(std::memory_order_relaxed)) {
      if (!send_all()) return;
      pollfd fds[2] = {{fd_, static_cast<short>(POLLIN | (write_blocked_ ? POLLOUT : 0)), 0},
                       {server_.wake_fd, POLLIN, 0}};
      int rc = ::poll(fds, 2, more_to_read_ ? 0 : poll_timeout());
      if (rc < 0 && errno != EINTR) return;
      if (fds[1].revents) return;
      if (fds[0].revents & (POLLIN | POLLHUP | POLLERR)) {
        open = read_some();
        if (!process()) {
          send_all();
          return;
        }
      }
      fire_due();
      return_windows();
    }
    send_all();
  }

 private:
  struct Stream {
    std::string body;
    bool end_stream = false;  // the client is done sending
    bool block_open = false;  // a header block waits for CONTINUATION
    bool handled = false;     // handed to the handler
    bool sending = false;     // our HEADERS are out; DATA may follow
    std::int64_t send_window = 0;
    std::uint64_t unreturned = 0;  // received DATA not yet given back by WINDOW_UPDATE
    std::optional<H2Answer> delayed;
    std::string out_body;
    std::size_t out_off = 0;
  };

  using Timer = std::pair<Clock::time_point, std::uint32_t>;

  bool handshake() {
    for (;;) {
      int r = SSL_do_handshake(ssl_);
      if (r == 1) {
        handshaken_ = true;
        return true;
      }
      int err = SSL_get_error(ssl_, r);
      short events = 0;
      if (err == SSL_ERROR_WANT_READ) {
        events = POLLIN;
      } else if (err == SSL_ERROR_WANT_WRITE) {
        events = POLLOUT;
      } else {
        ERR_clear_error();
        return false;  // e.g. the client refused our certificate
      }
      pollfd fds[2] = {{fd_, events, 0}, {server_.wake_fd, POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0 && errno != EINTR) return false;
      if (fds[1].revents) return false;
    }
  }

  void put_setting(std::uint16_t id, std::uint32_t value) {
    out_ += static_cast<char>(id >> 8);
    out_ += static_cast<char>(id);
    put_u32(out_, value);
  }

  int poll_timeout() const {
    if (timers_.empty()) return -1;
    auto wait = timers_.top().first - Clock::now();
    if (wait <= Clock::duration::zero()) return 0;
    return static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(wait).count());
  }

  // Reads what the socket has (up to a turn's worth); false once the client
  // closed or the connection broke.
  bool read_some() {
    more_to_read_ = false;
    char buf[65536];
    std::size_t got = 0;
    for (;;) {
      if (got >= kReadPerTurn) {
        more_to_read_ = true;  // may sit decrypted inside the SSL, out of poll's sight
        return true;
      }
      int n = SSL_read(ssl_, buf, sizeof buf);
      if (n > 0) {
        in_.append(buf, static_cast<std::size_t>(n));
        got += static_cast<std::size_t>(n);
        continue;
      }
      int err = SSL_get_error(ssl_, n);
      if (err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE) return true;
      ERR_clear_error();
      return false;
    }
  }

  // Writes the queued output, framing more DATA as the socket takes it;
  // false when the connection broke.
  bool send_all() {
    for (;;) {
      frame_data();
      if (out_off_ == out_.size()) {
        out_.clear();
        out_off_ = 0;
        write_blocked_ = false;
        return true;
      }
      while (out_off_ < out_.size()) {
        const int len = static_cast<int>(std::min(out_.size() - out_off_, kWriteChunk));
        int n = SSL_write(ssl_, out_.data() + out_off_, len);
        if (n > 0) {
          out_off_ += static_cast<std::size_t>(n);
          continue;
        }
        int err = SSL_get_error(ssl_, n);
        if (err == SSL_ERROR_WANT_WRITE || err == SSL_ERROR_WANT_READ) {
          write_blocked_ = true;
          return true;
        }
        ERR_clear_error();
        return false;
      }
    }
  }

  // Parses the complete frames received; false when the connection must end
  // (a GOAWAY from the client, or a protocol error we answered with one).
  bool process() {
    std::size_t off = 0;
    bool ok = true;
    if (!preface_seen_) {
      if (in_.size() < kPreface.size()) return true;
      if (std::string_view(in_).substr(0, kPreface.size()) != kPreface) return false;
      off = kPreface.size();
      preface_seen_ = true;
    }
    while (ok && in_.size() - off >= 9) {
      const auto* p = reinterpret_cast<const unsigned char*>(in_.data() + off);
      const std::size_t len = (std::size_t{p[0]} << 16) | (std::size_t{p[1]} << 8) | p[2];
      if (len > kDefaultFrameSize) {
        ok = fail(kFrameSizeError);
        break;
      }
      if (in_.size() - off < 9 + len) break;
      const std::uint8_t type = p[3];
      const std::uint8_t flags = p[4];
      const std::uint32_t stream = get_u32(p + 5) & 0x7fffffff;
      ok = on_frame(type, flags, stream, std::string_view(in_.data() + off + 9, len));
      off += 9 + len;
    }
    in_.erase(0, off);
    return ok;
  }

  bool fail(ErrorCode code) {
    put_frame_head(out_, 8, kGoaway, 0, 0);
    put_u32(out_, last_stream_);
    put_u32(out_, code);
    return false;
  }

  bool on_frame(std::uint8_t type, std::uint8_t flags, std::uint32_t id, std::string_view payload) {
    // A header block is contiguous: nothing may come between its frames.
    if (continuation_of_ != 0 && (type != kContinuation || id != continuation_of_)) return fail(kProtocolError);
    switch (type) {
      case kData: return on_data(flags, id, payload);
      case kHeaders: return on_headers(flags, id, payload);
      case kContinuation: {
        if (continuation_of_ == 0) return fail(kProtocolError);
        if (flags & kFlagEndHeaders) {
          continuation_of_ = 0;
          auto it = streams_.find(id);
          if (it != streams_.end()) {
            it->second.block_open = false;
            maybe_complete(id, it->second);
          }
        }
        return true;
      }
      case kPriority: return true;
      case kRstStream: {
        if (payload.size() != 4) return fail(kFrameSizeError);
        if (id == 0) return fail(kProtocolError);
        if (streams_.erase(id) > 0) {
          --open_;
          server_.count(&ServerCore::resets);
        }
        return true;
      }
      case kSettings: return on_settings(flags, id, payload);
      case kPing: {
        if (payload.size() != 8) return fail(kFrameSizeError);
        if (id != 0) return fail(kProtocolError);
        if (!(flags & kFlagAck)) {
          put_frame_head(out_, 8, kPing, kFlagAck, 0);
          out_ += payload;
        }
        return true;
      }
      case kGoaway: return false;
      case kWindowUpdate: {
        if (payload.size() != 4) return fail(kFrameSizeError);
        const auto inc =
            static_cast<std::int64_t>(get_u32(reinterpret_cast<const unsigned char*>(payload.data())) & 0x7fffffff);
        if (inc == 0) return fail(kProtocolError);
        if (id == 0) {
          conn_window_ += inc;
          if (conn_window_ > kMaxWindow) return fail(kFlowControlError);
        } else if (auto it = streams_.find(id); it != streams_.end()) {
          it->second.send_window += inc;
          if (it->second.send_window > kMaxWindow) return fail(kFlowControlError);
        }
        return true;
      }
      default: return true;  // unknown types are ignored
    }
  }

  // Strips the padding of a PADDED frame; false when it does not fit.
  static bool strip_padding(std::uint8_t flags, std::string_view& payload, std::size_t skip_after_pad_len = 0) {
    std::size_t pad = 0;
    if (flags & kFlagPadded) {
      if (payload.empty()) return false;
      pad = static_cast<unsigned char>(payload[0]);
      payload.remove_prefix(1);
    }
    if (skip_after_pad_len + pad > payload.size()) return false;
    payload.remove_prefix(skip_after_pad_len);
    payload.remove_suffix(pad);
    return true;
  }

  bool on_data(std::uint8_t flags, std::uint32_t id, std::string_view payload) {
    if (id == 0) return fail(kProtocolError);
    // The whole frame, padding included, counts against flow control.
    conn_unreturned_ += payload.size();
    const std::size_t frame_len = payload.size();
    if (!strip_padding(flags, payload)) return fail(kProtocolError);
    auto it = streams_.find(id);
    if (it == streams_.end() || it->second.end_stream) return true;  // reset or done: dropped
    Stream& s = it->second;
    s.body.append(payload);
    if (flags & kFlagEndStream) {
      s.end_stream = true;
      maybe_complete(id, s);
    } else {
      s.unreturned += frame_len;
      if (s.unreturned == frame_len) with_unreturned_.push_back(id);
    }
    return true;
  }

  bool on_headers(std::uint8_t flags, std::uint32_t id, std::string_view payload) {
    if (id == 0) return fail(kProtocolError);
    if (!strip_padding(flags, payload, (flags & kFlagPriority) ? 5 : 0)) return fail(kProtocolError);
    auto it = streams_.find(id);
    if (it == streams_.end()) {
      // A new stream: client-initiated ids are odd and only ever grow.
      if (id % 2 == 0 || id <= last_stream_) return fail(kProtocolError);
      last_stream_ = id;
      it = streams_.emplace(id, Stream{}).first;
      it->second.send_window = peer_initial_window_;
      server_.note_open(++open_);
    }
    Stream& s = it->second;
    if (flags & kFlagEndStream) s.end_stream = true;  // on a later block these are trailers
    if (flags & kFlagEndHeaders) {
      s.block_open = false;
      maybe_complete(id, s);
    } else {
      s.block_open = true;
      continuation_of_ = id;
    }
    return true;
  }

  bool on_settings(std::uint8_t flags, std::uint32_t id, std::string_view payload) {
    if (id != 0) return fail(kProtocolError);
    if (flags & kFlagAck) return payload.empty() ? true : fail(kFrameSizeError);
    if (payload.size() % 6 != 0) return fail(kFrameSizeError);
    const auto* p = reinterpret_cast<const unsigned char*>(payload.data());
    for (std::size_t i = 0; i < payload.size(); i += 6) {
      const std::uint16_t setting = static_cast<std::uint16_t>((p[i] << 8) | p[i + 1]);
      const std::uint32_t value = get_u32(p + i + 2);
      if (setting == kInitialWindowSize) {
        if (value > kMaxWindow) return fail(kFlowControlError);
        // Applies to every open stream as a change of its window.
        const std::int64_t delta = std::int64_t{value} - peer_initial_window_;
        for (auto& [sid, s] : streams_) {
          s.send_window += delta;
          if (s.send_window > kMaxWindow) return fail(kFlowControlError);
        }
        peer_initial_window_ = value;
      } else if (setting == kMaxFrameSize) {
        if (value < kDefaultFrameSize || value > 0xffffff) return fail(kProtocolError);
        peer_max_frame_ = value;
      }
    }
    put_frame_head(out_, 0, kSettings, kFlagAck, 0);
    return true;
  }

  void maybe_complete(std::uint32_t id, Stream& s) {
    if (!s.end_stream || s.block_open || s.handled) return;
    s.handled = true;
    H2Answer a = server_.answer(H2Request{id, std::move(s.body)});
    s.body.clear();
    if (a.delay.count() > 0) {
      timers_.emplace(Clock::now() + a.delay, id);
      s.delayed = std::move(a);
    } else {
      start_answer(id, s, std::move(a));
    }
  }

  void fire_due() {
    const auto now = Clock::now();
    while (!timers_.empty() && timers_.top().first <= now) {
      const std::uint32_t id = timers_.top().second;
      timers_.pop();
      auto it = streams_.find(id);
      if (it == streams_.end() || !it->second.delayed) continue;  // reset meanwhile
      H2Answer a = std::move(*it->second.delayed);
      it->second.delayed.reset();
      start_answer(id, it->second, std::move(a));
    }
  }

  void start_answer(std::uint32_t id, Stream& s, H2Answer a) {
    const std::string block = header_block(a);
    const bool empty = a.body.empty();
    // The block is a few dozen bytes unless the content type is huge; split it anyway.
    std::size_t off = 0;
    bool first = true;
    do {
      const std::size_t len = std::min<std::size_t>(block.size() - off, peer_max_frame_);
      const bool last = off + len == block.size();
      std::uint8_t flags = last ? kFlagEndHeaders : 0;
      if (first && empty) flags |= kFlagEndStream;
      put_frame_head(out_, len, first ? kHeaders : kContinuation, flags, id);
      out_.append(block, off, len);
      off += len;
      first = false;
    } while (off < block.size());
    if (empty) {
      finish(id);
      return;
    }
    s.sending = true;
    s.out_body = std::move(a.body);
    ready_.push_back(id);
  }

  void finish(std::uint32_t id) {
    streams_.erase(id);
    --open_;
    server_.count(&ServerCore::answered);
  }

  // Frames pending answer bodies as far as the windows and the output
  // high-water mark allow, one stream after the other.
  void frame_data() {
    std::size_t n = ready_.size();
    while (n-- > 0 && conn_window_ > 0 && out_.size() - out_off_ < kOutHighWater) {
      const std::uint32_t id = ready_.front();
      ready_.pop_front();
      auto it = streams_.find(id);
      if (it == streams_.end()) continue;  // reset meanwhile
      Stream& s = it->second;
      while (s.out_off < s.out_body.size() && conn_window_ > 0 && s.send_window > 0 &&
             out_.size() - out_off_ < kOutHighWater) {
        const std::size_t left = s.out_body.size() - s.out_off;
        const std::size_t len = std::min({left, std::size_t{peer_max_frame_}, static_cast<std::size_t>(conn_window_),
                                          static_cast<std::size_t>(s.send_window)});
        const bool last = len == left;
        put_frame_head(out_, len, kData, last ? kFlagEndStream : 0, id);
        out_.append(s.out_body, s.out_off, len);
        s.out_off += len;
        conn_window_ -= static_cast<std::int64_t>(len);
        s.send_window -= static_cast<std::int64_t>(len);
      }
      if (s.out_off == s.out_body.size()) {
        finish(id);
      } else {
        ready_.push_back(id);  // waits for a WINDOW_UPDATE or for the socket
      }
    }
  }

  // Gives back what the client sent this turn, so it keeps sending.
  void return_windows() {
    if (conn_unreturned_ > 0) {
      put_frame_head(out_, 4, kWindowUpdate, 0, 0);
      put_u32(out_, static_cast<std::uint32_t>(conn_unreturned_));
      conn_unreturned_ = 0;
    }
    for (std::uint32_t id : with_unreturned_) {
      auto it = streams_.find(id);
      if (it == streams_.end() || it->second.unreturned == 0) continue;
      if (!it->second.end_stream) {
        put_frame_head(out_, 4, kWindowUpdate, 0, id);
        put_u32(out_, static_cast<std::uint32_t>(it->second.unreturned));
      }
      it->second.unreturned = 0;
    }
    with_unreturned_.clear();
  }

  ServerCore& server_;
  int fd_;
  SSL* ssl_ = nullptr;
  bool handshaken_ = false;
  bool preface_seen_ = false;
  bool write_blocked_ = false;
  bool more_to_read_ = false;
  std::string in_;
  std::string out_;
  std::size_t out_off_ = 0;
  std::unordered_map<std::uint32_t, Stream> streams_;
  std::deque<std::uint32_t> ready_;
  std::priority_queue<Timer, std::vector<Timer>, std::greater<Timer>> timers_;
  std::vector<std::uint32_t> with_unreturned_;
  std::uint64_t conn_unreturned_ = 0;
  std::int64_t conn_window_ = kDefaultWindow;
  std::int64_t peer_initial_window_ = kDefaultWindow;
  std::uint32_t peer_max_frame_ = kDefaultFrameSize;
  std::uint32_t continuation_of_ = 0;
  std::uint32_t last_stream_ = 0;
  std::size_t open_ = 0;
};

void ServerCore::accept_loop() {
  for (;;) {
    pollfd fds[2] = {{listen_fd, POLLIN, 0}, {wake_fd, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0 && errno != EINTR) return;
    if (fds[1].revents) return;
    if (!(fds[0].revents & POLLIN)) continue;
    int fd = ::accept4(listen_fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) continue;
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);  // answers are small and many
    std::lock_guard lock(mu);
    ++accepted;
    connections.emplace_back([this, fd] { Connection(*this, fd).run(); });
  }
}

}  // namespace

struct StubH2Server::Impl : ServerCore {};

StubH2Server::StubH2Server() : StubH2Server(Handler{}) {}

StubH2Server::StubH2Server(Handler handler) : impl_(std::make_unique<Impl>()) {
  Impl& im = *impl_;
  im.handler = std::make_shared<const Handler>(std::move(handler));
  TestCerts certs = make_test_certs();
  im.ca_pem = certs.ca.cert;

  im.ctx = SSL_CTX_new(TLS_server_method());
  if (!im.ctx) throw std::runtime_error("SSL_CTX_new failed");
  SSL_CTX_set_min_proto_version(im.ctx, TLS1_2_VERSION);
  BIO* cert_bio = BIO_new_mem_buf(certs.server.cert.data(), static_cast<int>(certs.server.cert.size()));
  X509* cert = PEM_read_bio_X509(cert_bio, nullptr, nullptr, nullptr);
  BIO_free(cert_bio);
  BIO* key_bio = BIO_new_mem_buf(certs.server.key.data(), static_cast<int>(certs.server.key.size()));
  EVP_PKEY* key = PEM_read_bio_PrivateKey(key_bio, nullptr, nullptr, nullptr);
  BIO_free(key_bio);
  const bool loaded = cert && key && SSL_CTX_use_certificate(im.ctx, cert) == 1 &&
                      SSL_CTX_use_PrivateKey(im.ctx, key) == 1;
  X509_free(cert);
  EVP_PKEY_free(key);
  if (!loaded) {
    SSL_CTX_free(im.ctx);
    throw std::runtime_error("loading the stub certificate failed");
  }
  SSL_CTX_set_alpn_select_cb(im.ctx, select_h2, nullptr);
  im.ca_path = write_temp_file("/tmp/ostrel-stub-h2-ca-XXXXXX", im.ca_pem);

  im.wake_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  im.listen_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  socklen_t addr_len = sizeof addr;
  if (im.wake_fd < 0 || im.listen_fd < 0 ||
      ::bind(im.listen_fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(im.listen_fd, SOMAXCONN) != 0 ||
      ::getsockname(im.listen_fd, reinterpret_cast<sockaddr*>(&addr), &addr_len) != 0) {
    if (im.listen_fd >= 0) ::close(im.listen_fd);
    if (im.wake_fd >= 0) ::close(im.wake_fd);
    ::unlink(im.ca_path.c_str());
    SSL_CTX_free(im.ctx);
    throw std::runtime_error("stub h2 server: cannot listen on 127.0.0.1");
  }
  im.port = ntohs(addr.sin_port);
  im.acceptor = std::thread([&im] { im.accept_loop(); });
}

StubH2Server::~StubH2Server() {
  Impl& im = *impl_;
  im.stopping = true;
  const std::uint64_t one = 1;
  [[maybe_unused]] ssize_t n = ::write(im.wake_fd, &one, sizeof one);  // never read: stays readable
  im.acceptor.join();
  // The acceptor is gone, so the list no longer grows.
  for (std::thread& t : im.connections) t.join();
  ::close(im.listen_fd);
  ::close(im.wake_fd);
  SSL_CTX_free(im.ctx);
  ::unlink(im.ca_path.c_str());
}

void StubH2Server::set_handler(Handler handler) {
  auto h = std::make_shared<const Handler>(std::move(handler));
  std::lock_guard lock(impl_->mu);
  impl_->handler = std::move(h);
}

std::uint16_t StubH2Server::port() const { return impl_->port; }

std::string StubH2Server::url(std::string_view path) const {
  return "https://127.0.0.1:" + std::to_string(impl_->port) + std::string(path);
}

std::size_t StubH2Server::connection_count() const {
  std::lock_guard lock(impl_->mu);
  return impl_->accepted;
}

std::size_t StubH2Server::request_count() const {
  std::lock_guard lock(impl_->mu);
  return impl_->received;
}

std::size_t StubH2Server::answered_count() const {
  std::lock_guard lock(impl_->mu);
  return impl_->answered;
}

std::size_t StubH2Server::reset_count() const {
  std::lock_guard lock(impl_->mu);
  return impl_->resets;
}

std::size_t StubH2Server::max_open_streams() const {
  std::lock_guard lock(impl_->mu);
  return impl_->max_open;
}

bool StubH2Server::wait_for_requests(std::size_t n, std::chrono::milliseconds timeout) const {
  return impl_->wait_until(timeout, [&] { return impl_->received >= n; });
}

bool StubH2Server::wait_for_resets(std::size_t n, std::chrono::milliseconds timeout) const {
  return impl_->wait_until(timeout, [&] { return impl_->resets >= n; });
}

const std::string& StubH2Server::ca_pem() const { return impl_->ca_pem; }
const std::string& StubH2Server::ca_file() const { return impl_->ca_path; }

}  // namespace test_support
