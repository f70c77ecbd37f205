// One broker connection, driven by its owner thread: every rabbitmq-c call on
// the connection is made here. The thread runs queued commands, reads every
// frame the broker sends (so heartbeats, basic.return and broker-initiated
// closes are seen while nothing else is going on), and sleeps in poll() on the
// socket and a wake-up eventfd.

#include "platform/amqp/connection.hpp"

#include <amqp.h>
#include <amqp_framing.h>
#include <amqp_ssl_socket.h>
#include <amqp_tcp_socket.h>
#include <arpa/inet.h>
#include <linux/sock_diag.h>
#include <linux/sockios.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <map>
#include <system_error>
#include <thread>
#include <vector>

#include "platform/core/log.hpp"
#include "platform/core/redact.hpp"

namespace platform::amqp::detail {
namespace {

constexpr std::string_view kTarget = "platform::amqp";
constexpr int kFrameMax = 131072;
// Frames read in one go before queued commands get their turn again.
constexpr int kReadBurst = 256;
// Frames waiting in a turn's write beyond this are written before the turn
// ends.
constexpr std::size_t kFlushAt = 64 * 1024;

amqp_bytes_t bytes_of(const std::string& s) {
  amqp_bytes_t b;
  b.len = s.size();
  b.bytes = const_cast<char*>(s.data());
  return b;
}

std::string string_of(amqp_bytes_t b) {
  return b.len == 0 ? std::string() : std::string(static_cast<const char*>(b.bytes), b.len);
}

// Field tables for the wire; storage lives as long as the builder.
class TableBuilder {
 public:
  amqp_table_t build(const FieldTable& table) {
    if (table.entries.empty()) return amqp_empty_table;
    auto& entries = storage_.emplace_back();
    entries.reserve(table.entries.size());
    for (const auto& [key, value] : table.entries) {
      amqp_table_entry_t e{};
      e.key = bytes_of(key);
      e.value = field(value);
      entries.push_back(e);
    }
    amqp_table_t t;
    t.num_entries = static_cast<int>(entries.size());
    t.entries = entries.data();
    return t;
  }

 private:
  amqp_field_value_t field(const FieldValue& v) {
    amqp_field_value_t out{};
    if (auto* b = std::get_if<bool>(&v.value)) {
      out.kind = AMQP_FIELD_KIND_BOOLEAN;
      out.value.boolean = *b;
    } else if (auto* i = std::get_if<int64_t>(&v.value)) {
      out.kind = AMQP_FIELD_KIND_I64;
      out.value.i64 = *i;
    } else if (auto* d = std::get_if<double>(&v.value)) {
      out.kind = AMQP_FIELD_KIND_F64;
      out.value.f64 = *d;
    } else if (auto* s = std::get_if<std::string>(&v.value)) {
      out.kind = AMQP_FIELD_KIND_UTF8;
      out.value.bytes = bytes_of(*s);
    } else {
      const auto& nested = std::get<std::shared_ptr<FieldTable>>(v.value);
      out.kind = AMQP_FIELD_KIND_TABLE;
      out.value.table = nested ? build(*nested) : amqp_empty_table;
    }
    return out;
  }

  std::deque<std::vector<amqp_table_entry_t>> storage_;
};

// How deep received tables are copied. Nothing in the program reads the
// headers of a delivery (a requeued copy carries properties of its own), and
// the copy and its destruction recurse once per level: headers nested to a
// frame's limit (21 841 tables) took them past any thread's stack. The
// headers and 16 levels of tables inside them are kept; a table nested
// deeper is left out, as the kinds below are.
constexpr int kCopiedTableDepth = 16;

FieldTable table_from(const amqp_table_t& t, int depth);

// Received field values; kinds the program has no use for (arrays, decimals,
// void) are left out of the copy. `depth`: that of the table holding `v`.
std::optional<FieldValue> value_from(const amqp_field_value_t& v, int depth) {
  switch (v.kind) {
    case AMQP_FIELD_KIND_BOOLEAN: return FieldValue{v.value.boolean != 0};
    case AMQP_FIELD_KIND_I8: return FieldValue{int64_t{v.value.i8}};
    case AMQP_FIELD_KIND_U8: return FieldValue{int64_t{v.value.u8}};
    case AMQP_FIELD_KIND_I16: return FieldValue{int64_t{v.value.i16}};
    case AMQP_FIELD_KIND_U16: return FieldValue{int64_t{v.value.u16}};
    case AMQP_FIELD_KIND_I32: return FieldValue{int64_t{v.value.i32}};
    case AMQP_FIELD_KIND_U32: return FieldValue{int64_t{v.value.u32}};
    case AMQP_FIELD_KIND_I64: return FieldValue{v.value.i64};
    case AMQP_FIELD_KIND_U64:
    case AMQP_FIELD_KIND_TIMESTAMP: return FieldValue{static_cast<int64_t>(v.value.u64)};
    case AMQP_FIELD_KIND_F32: return FieldValue{double{v.value.f32}};
    case AMQP_FIELD_KIND_F64: return FieldValue{v.value.f64};
    case AMQP_FIELD_KIND_UTF8:
    case AMQP_FIELD_KIND_BYTES: return FieldValue{string_of(v.value.bytes)};
    case AMQP_FIELD_KIND_TABLE:
      if (depth >= kCopiedTableDepth) return std::nullopt;
      return FieldValue{std::make_shared<FieldTable>(table_from(v.value.table, depth + 1))};
    default: return std::nullopt;
  }
}

FieldTable table_from(const amqp_table_t& t, int depth) {
  FieldTable out;
  for (int i = 0; i < t.num_entries; ++i) {
    if (auto v = value_from(t.entries[i].value, depth)) {
      out.entries.emplace_back(string_of(t.entries[i].key), std::move(*v));
    }
  }
  return out;
}

// Basic properties for the wire; strings are borrowed from `p`.
struct PropertiesOut {
  amqp_basic_properties_t props{};
  TableBuilder tables;

  explicit PropertiesOut(const BasicProperties& p) {
    props._flags = 0;
    auto text = [this](const std::optional<std::string>& v, amqp_flags_t flag, amqp_bytes_t& field) {
      if (v) {
        props._flags |= flag;
        field = bytes_of(*v);
      }
    };
    text(p.content_type, AMQP_BASIC_CONTENT_TYPE_FLAG, props.content_type);
    text(p.content_encoding, AMQP_BASIC_CONTENT_ENCODING_FLAG, props.content_encoding);
    if (p.headers) {
      props._flags |= AMQP_BASIC_HEADERS_FLAG;
      props.headers = tables.build(*p.headers);
    }
    if (p.delivery_mode) {
      props._flags |= AMQP_BASIC_DELIVERY_MODE_FLAG;
      props.delivery_mode = *p.delivery_mode;
    }
    if (p.priority) {
      props._flags |= AMQP_BASIC_PRIORITY_FLAG;
      props.priority = *p.priority;
    }
    text(p.correlation_id, AMQP_BASIC_CORRELATION_ID_FLAG, props.correlation_id);
    text(p.reply_to, AMQP_BASIC_REPLY_TO_FLAG, props.reply_to);
    text(p.expiration, AMQP_BASIC_EXPIRATION_FLAG, props.expiration);
    text(p.message_id, AMQP_BASIC_MESSAGE_ID_FLAG, props.message_id);
    if (p.timestamp) {
      props._flags |= AMQP_BASIC_TIMESTAMP_FLAG;
      props.timestamp = *p.timestamp;
    }
    text(p.type, AMQP_BASIC_TYPE_FLAG, props.type);
    text(p.user_id, AMQP_BASIC_USER_ID_FLAG, props.user_id);
    text(p.app_id, AMQP_BASIC_APP_ID_FLAG, props.app_id);
    text(p.cluster_id, AMQP_BASIC_CLUSTER_ID_FLAG, props.cluster_id);
  }
};

BasicProperties properties_from(const amqp_basic_properties_t& p) {
  BasicProperties out;
  auto text = [&p](amqp_flags_t flag, amqp_bytes_t field, std::optional<std::string>& dst) {
    if (p._flags & flag) dst = string_of(field);
  };
  text(AMQP_BASIC_CONTENT_TYPE_FLAG, p.content_type, out.content_type);
  text(AMQP_BASIC_CONTENT_ENCODING_FLAG, p.content_encoding, out.content_encoding);
  if (p._flags & AMQP_BASIC_HEADERS_FLAG) out.headers = table_from(p.headers, 0);
  if (p._flags & AMQP_BASIC_DELIVERY_MODE_FLAG) out.delivery_mode = p.delivery_mode;
  if (p._flags & AMQP_BASIC_PRIORITY_FLAG) out.priority = p.priority;
  text(AMQP_BASIC_CORRELATION_ID_FLAG, p.correlation_id, out.correlation_id);
  text(AMQP_BASIC_REPLY_TO_FLAG, p.reply_to, out.reply_to);
  text(AMQP_BASIC_EXPIRATION_FLAG, p.expiration, out.expiration);
  text(AMQP_BASIC_MESSAGE_ID_FLAG, p.message_id, out.message_id);
  if (p._flags & AMQP_BASIC_TIMESTAMP_FLAG) out.timestamp = p.timestamp;
  text(AMQP_BASIC_TYPE_FLAG, p.type, out.type);
  text(AMQP_BASIC_USER_ID_FLAG, p.user_id, out.user_id);
  text(AMQP_BASIC_APP_ID_FLAG, p.app_id, out.app_id);
  text(AMQP_BASIC_CLUSTER_ID_FLAG, p.cluster_id, out.cluster_id);
  return out;
}

// A library status as the error its caller sees.
Error status_error(int status) {
  const char* text = amqp_error_string2(status);
  switch (status) {
    case AMQP_STATUS_HEARTBEAT_TIMEOUT: return heartbeat_error();
    case AMQP_STATUS_BAD_AMQP_DATA:
    case AMQP_STATUS_UNKNOWN_CLASS:
    case AMQP_STATUS_UNKNOWN_METHOD: return parse_error(text);
    case AMQP_STATUS_TABLE_TOO_BIG: return serialise_error(text);
    case AMQP_STATUS_INCOMPATIBLE_AMQP_VERSION:
      return Error("the server only supports AMQP of a version other than 0-9-1");
    case AMQP_STATUS_UNEXPECTED_STATE:
    case AMQP_STATUS_WRONG_METHOD: return protocol_error(text);
    default: return io_error(text);
  }
}

std::string close_text(uint16_t code, amqp_bytes_t text) { return std::to_string(code) + " " + string_of(text); }

// What amqp_login or another library RPC answered, as an error.
Error reply_error(const amqp_rpc_reply_t& r) {
  switch (r.reply_type) {
    case AMQP_RESPONSE_LIBRARY_EXCEPTION: return status_error(r.library_error);
    case AMQP_RESPONSE_SERVER_EXCEPTION:
      if (r.reply.id == AMQP_CONNECTION_CLOSE_METHOD && r.reply.decoded) {
        auto* m = static_cast<amqp_connection_close_t*>(r.reply.decoded);
        return protocol_error(close_text(m->reply_code, m->reply_text));
      }
      if (r.reply.id == AMQP_CHANNEL_CLOSE_METHOD && r.reply.decoded) {
        auto* m = static_cast<amqp_channel_close_t*>(r.reply.decoded);
        return protocol_error(close_text(m->reply_code, m->reply_text));
      }
      return protocol_error("unexpected reply from the broker");
    default: return protocol_error("no reply from the broker");
  }
}

struct timeval to_timeval(std::chrono::steady_clock::duration d) {
  if (d < std::chrono::microseconds(1)) d = std::chrono::microseconds(1);
  auto us = std::chrono::duration_cast<std::chrono::microseconds>(d).count();
  struct timeval tv;
  tv.tv_sec = static_cast<time_t>(us / 1000000);
  tv.tv_usec = static_cast<suseconds_t>(us % 1000000);
  return tv;
}

bool is_ip_literal(const char* host) {
  unsigned char buf[sizeof(struct in6_addr)];
  return inet_pton(AF_INET, host, buf) == 1 || inet_pton(AF_INET6, host, buf) == 1;
}

// A comma in the host part (after any user info, before the path) names
// more than one broker; in the user info it is only a character.
bool authority_lists_hosts(std::string_view url) {
  auto scheme = url.find("://");
  if (scheme == std::string_view::npos) return false;
  std::string_view authority = url.substr(scheme + 3);
  authority = authority.substr(0, authority.find('/'));
  if (auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  return authority.find(',') != std::string_view::npos;
}

// True when the socket's receive queue is full: the kernel holds at least
// half of the memory it allows the socket for input (its own accounting, so
// what the frames' packets cost counts too). The window it offers the broker
// is then closed or about to close (the rest of the buffer is the kernel's
// margin), so the broker cannot send: its heartbeats wait on its side, and
// silence from it is this side's doing. Half rather than all of it: a window
// below a segment is offered as none, which on loopback is half a small
// buffer.
bool receive_full(int fd) {
  uint32_t info[SK_MEMINFO_VARS] = {};
  socklen_t len = sizeof info;
  if (::getsockopt(fd, SOL_SOCKET, SO_MEMINFO, info, &len) != 0 || len < sizeof(uint32_t) * (SK_MEMINFO_RCVBUF + 1)) {
    return false;
  }
  return info[SK_MEMINFO_RCVBUF] > 0 && uint64_t{info[SK_MEMINFO_RMEM_ALLOC]} * 2 >= info[SK_MEMINFO_RCVBUF];
}

// Frames of one loop turn, encoded as the library encodes them (its own
// encoders for methods and properties) and written with one send: one system
// call for many frames instead of one or more each.
class FrameWriter {
 public:
  void set_frame_max(int frame_max) { frame_max_ = frame_max > 0 ? static_cast<std::size_t>(frame_max) : kFrameMax; }
  bool empty() const { return size_ == 0; }
  std::size_t size() const { return size_; }
  void clear() { size_ = 0; }

  int method(uint16_t channel, amqp_method_number_t id, void* decoded) {
    char* f = reserve(frame_max_);
    amqp_bytes_t args{frame_max_ - kOverhead - 4, f + kHead + 4};
    int n = amqp_encode_method(id, decoded, args);
    if (n < 0) return n;
    head(f, AMQP_FRAME_METHOD, channel, static_cast<std::size_t>(n) + 4);
    put32(f + kHead, id);
    f[kHead + 4 + n] = static_cast<char>(AMQP_FRAME_END);
    size_ += kOverhead + 4 + static_cast<std::size_t>(n);
    return AMQP_STATUS_OK;
  }

  // The content header of class basic and the body, in frames of at most
  // frame_max bytes.
  int content(uint16_t channel, amqp_basic_properties_t* properties, amqp_bytes_t body) {
    char* f = reserve(frame_max_);
    amqp_bytes_t props{frame_max_ - kOverhead - 12, f + kHead + 12};
    int n = amqp_encode_properties(AMQP_BASIC_CLASS, properties, props);
    if (n < 0) return n;
    head(f, AMQP_FRAME_HEADER, channel, static_cast<std::size_t>(n) + 12);
    put16(f + kHead, AMQP_BASIC_CLASS);
    put16(f + kHead + 2, 0);  // weight
    put32(f + kHead + 4, static_cast<uint32_t>(static_cast<uint64_t>(body.len) >> 32));
    put32(f + kHead + 8, static_cast<uint32_t>(body.len));
    f[kHead + 12 + n] = static_cast<char>(AMQP_FRAME_END);
    size_ += kOverhead + 12 + static_cast<std::size_t>(n);
    const std::size_t chunk = frame_max_ - kOverhead;
    for (std::size_t at = 0; at < body.len; at += chunk) {
      const std::size_t len = std::min(chunk, body.len - at);
      char* b = reserve(len + kOverhead);
      head(b, AMQP_FRAME_BODY, channel, len);
      std::memcpy(b + kHead, static_cast<const char*>(body.bytes) + at, len);
      b[kHead + len] = static_cast<char>(AMQP_FRAME_END);
      size_ += len + kOverhead;
    }
    return AMQP_STATUS_OK;
  }

  // Writes every frame (waiting while the socket is full, as the library
  // does); 0, kSilent, or the errno of the failure.
  //
  // While the socket stays full the broker is alive as long as it sends: a
  // broker that blocks us for an alarm stops reading but goes on sending
  // heartbeats. Nothing is read here: the library owns the input, and its
  // reads may send a heartbeat of its own, which would land inside a frame
  // of this write. So new input shows as more bytes waiting on the socket,
  // and once the receive queue is full (the broker went on sending and this
  // side does not read) the broker counts as heard for as long as it stays
  // full: it cannot send more, and a broker that blocks us keeps the
  // connection for as long as its alarm lasts. Neither a byte taken nor one
  // sent for `silence` (0: no bound) while the receive queue has room means
  // the broker is gone.
  static constexpr int kSilent = -1;
  int write_to(int fd, std::chrono::milliseconds silence) {
    using Clock = std::chrono::steady_clock;
    std::size_t done = 0;
    std::optional<Clock::time_point> heard;  // set once the socket was full
    int waiting = 0;                         // input bytes seen waiting then
    while (done < size_) {
      ssize_t n = ::send(fd, data_.get() + done, size_ - done, MSG_NOSIGNAL);
      if (n >= 0) {
        done += static_cast<std::size_t>(n);
        heard.reset();
        continue;
      }
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) return errno;
      int input = 0;
      if (silence.count() > 0 && ::ioctl(fd, FIONREAD, &input) == 0) {
        const auto now = Clock::now();
        if (!heard || input != waiting || receive_full(fd)) heard = now;
        waiting = input;
        if (now - *heard >= silence) return kSilent;
      }
      // Woken at least every second to look for new input.
      struct pollfd p {
        fd, POLLOUT, 0
      };
      if (::poll(&p, 1, silence.count() > 0 ? 1000 : -1) < 0 && errno != EINTR) return errno;
    }
    size_ = 0;
    if (capacity_ > kKeep) {  // a large one-off write does not keep its memory
      data_.reset();
      capacity_ = 0;
    }
    return 0;
  }

 private:
  static constexpr std::size_t kHead = 7;      // type, channel, size
  static constexpr std::size_t kOverhead = 8;  // head and frame-end octet
  static constexpr std::size_t kKeep = 1 << 20;

  char* reserve(std::size_t n) {
    if (size_ + n > capacity_) {
      std::size_t cap = std::max({size_ + n, capacity_ * 2, std::size_t{64 * 1024}});
      auto bigger = std::make_unique_for_overwrite<char[]>(cap);
      if (size_) std::memcpy(bigger.get(), data_.get(), size_);
      data_ = std::move(bigger);
      capacity_ = cap;
    }
    return data_.get() + size_;
  }
  static void put16(char* p, uint16_t v) {
    p[0] = static_cast<char>(v >> 8);
    p[1] = static_cast<char>(v);
  }
  static void put32(char* p, uint32_t v) {
    put16(p, static_cast<uint16_t>(v >> 16));
    put16(p + 2, static_cast<uint16_t>(v));
  }
  static void head(char* f, uint8_t type, uint16_t channel, std::size_t payload) {
    f[0] = static_cast<char>(type);
    put16(f + 1, channel);
    put32(f + 3, static_cast<uint32_t>(payload));
  }

  std::size_t frame_max_ = kFrameMax;
  std::unique_ptr<char[]> data_;
  std::size_t size_ = 0;
  std::size_t capacity_ = 0;
};

// A pending reply on one channel: replies come back in the order asked.
// What runs on the owner thread when a reply that a command chains on
// arrives (or the channel fails first).
struct Next {
  virtual ~Next() = default;
  virtual void on_reply(ConnectionImpl& c, ReplyResult reply) = 0;
};

struct Pending {
  amqp_method_number_t expect;
  ReplyDone done;
  std::unique_ptr<Next> next;  // instead of `done`, when set

  void finish(ConnectionImpl& c, ReplyResult reply) {
    if (next) {
      next->on_reply(c, std::move(reply));
    } else {
      done.complete(std::move(reply));
    }
  }
};

// A publish waiting for the broker's verdict in confirm mode.
struct Confirm {
  uint64_t seq = 0;
  std::optional<std::string> returned;  // basic.return text, when unroutable
  ReplyDone done;
};

enum class Content { None, Deliver, Return };

Reply reply_on(uint16_t channel) {
  Reply r;
  r.channel = channel;
  return r;
}

struct Slot {
  ChanState state = ChanState::Opening;
  std::shared_ptr<std::atomic<int>> public_state;
  std::deque<Pending> pending;
  std::shared_ptr<DeliverySink> sink;
  bool confirm_mode = false;
  uint64_t next_seq = 1;
  std::deque<Confirm> confirms;
  Content content = Content::None;
  Delivery incoming;
  uint64_t remaining = 0;
  bool released = false;           // the last handle is gone
  std::optional<Error> closed_by;  // why the broker closed it

  void set_state(ChanState s) {
    state = s;
    if (public_state) public_state->store(static_cast<int>(s));
  }
};

// A publish batch on the owner thread: one body at a time, each on a channel
// of its own, every step chained here without a trip to another thread.
// Owned by whatever waits for its next step (the opening channel's pending
// reply, the turn's write).
struct BatchRun : std::enable_shared_from_this<BatchRun> {
  std::shared_ptr<PublishBatch> job;
  std::size_t from = 0;          // the first body of this run
  std::size_t next = 0;          // the body being opened; those before it were tried
  std::vector<Status> results;   // of bodies [from, next)
  int unwritten = 0;             // bodies whose frames wait in the turn's write
  std::size_t unwritten_at = 0;  // the first of them, as an index of `results`
  std::size_t told = 0;          // results passed to `job->settled` so far
  bool stopped = false;          // nothing more is tried
  BatchDone done;
  bool stepping = false;
  bool again = false;

  void advance(ConnectionImpl& c);
  void step(ConnectionImpl& c);
  void opened(ConnectionImpl& c, ReplyResult reply);
  void written(std::size_t index, Status status);
  void tell_settled();
  void maybe_finish();
};

// What waits for the turn's write: a caller's completion, or a batch's body.
struct AfterFlush {
  ReplyDone done;
  Reply reply;
  std::shared_ptr<BatchRun> batch;  // instead of `done`, when set
  std::size_t index = 0;
};

// The library's own writes (every frame over TLS; on any connection the
// heartbeat it sends from inside a read) wait in its blocking send, out of
// reach of FrameWriter's bound. One thread for the process watches the
// socket of each connection while such a call runs, by FrameWriter's rule:
// once the broker has been silent for the bound (no byte taken, none
// arrived, the receive queue not full) it shuts the socket down, which ends
// the blocked call with an error, and the connection fails with the
// heartbeat error. Never freed, as OwnerThreads.
class StallWatch {
 public:
  using Clock = std::chrono::steady_clock;
  struct Entry {
    Entry(int f, std::chrono::milliseconds s) : fd(f), silence(s) {}
    const int fd;
    const std::chrono::milliseconds silence;
    // Written by the owner thread only: the number of calls watched so far,
    // shifted left, with the low bit set while one runs.
    std::atomic<uint64_t> state{0};
    std::atomic<bool> fired{false};
    // The watcher's own, under its mutex.
    uint64_t seen = 0;
    Clock::time_point heard;
    int input = 0;
    int output = 0;
  };

  // While one lives, the call on the owner thread is watched.
  class Watched {
   public:
    explicit Watched(Entry* e) : e_(e) {
      if (e_) e_->state.store(((e_->state.load(std::memory_order_relaxed) >> 1) + 1) << 1 | 1);
    }
    ~Watched() {
      if (e_) e_->state.store(e_->state.load(std::memory_order_relaxed) & ~uint64_t{1});
    }
    Watched(const Watched&) = delete;
    Watched& operator=(const Watched&) = delete;

   private:
    Entry* e_;
  };

  static StallWatch& get() {
    static StallWatch* const watch = new StallWatch();
    return *watch;
  }

  std::shared_ptr<Entry> add(int fd, std::chrono::milliseconds silence) {
    auto e = std::make_shared<Entry>(fd, silence);
    std::lock_guard lock(mutex_);
    if (!started_) {
      try {
        std::thread([this] { run(); }).detach();
        started_ = true;
      } catch (const std::system_error&) {
        return nullptr;  // no watch: the library's writes wait as they always have
      }
    }
    entries_.push_back(e);
    changed_.notify_all();
    return e;
  }

  // Once it returns the socket is not touched again: it may be closed.
  void remove(const std::shared_ptr<Entry>& e) {
    std::lock_guard lock(mutex_);
    std::erase(entries_, e);
  }

 private:
  static constexpr auto kTick = std::chrono::milliseconds(250);

  void run() {
    pthread_setname_np(pthread_self(), "ostrel-amqp-wd");
    std::unique_lock lock(mutex_);
    for (;;) {
      changed_.wait(lock, [this] { return !entries_.empty(); });
      const auto now = Clock::now();
      for (auto& e : entries_) check(*e, now);
      changed_.wait_for(lock, kTick);
    }
  }

  static void check(Entry& e, Clock::time_point now) {
    const uint64_t state = e.state.load();
    if (!(state & 1) || e.fired.load()) return;
    int input = 0;
    int output = 0;
    ::ioctl(e.fd, FIONREAD, &input);
    ::ioctl(e.fd, SIOCOUTQ, &output);
    if (state != e.seen || input != e.input || output != e.output || receive_full(e.fd)) e.heard = now;
    e.seen = state;
    e.input = input;
    e.output = output;
    if (now - e.heard >= e.silence) {
      e.fired = true;
      ::shutdown(e.fd, SHUT_RDWR);
    }
  }

  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::shared_ptr<Entry>> entries_;
  bool started_ = false;
};

// Owner threads are detached: no io thread ever waits for one (a close waits
// for close-ok, a write can block on a blocked broker). Each is counted from
// its start until it ends, so that leaving the process gives them a moment
// to tear down (a failed connect, a close) before the statics they use (the
// log, OpenSSL) go. Never freed: owners may still be dropped during static
// destruction.
class OwnerThreads {
 public:
  static OwnerThreads& get() {
    static OwnerThreads* const threads = new OwnerThreads();
    return *threads;
  }
  void add() {
    std::lock_guard lock(mutex_);
    ++count_;
  }
  void remove() {
    std::lock_guard lock(mutex_);
    --count_;
    changed_.notify_all();
  }
  // Waits until none is left or `limit` has passed.
  void drain(std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, limit, [this] { return count_ == 0; });
  }
  std::atomic<bool> exiting{false};

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::size_t count_ = 0;
};

// The stack of every owner thread, set here whatever `ulimit -s` makes the
// default (256 KiB under `ulimit -s 256`, 2 MiB under `unlimited`). The
// library decodes a frame's field tables recursively, on this thread: 112
// bytes of stack per nested table and 96 per nested array (measured on a
// painted stack around amqp_decode_properties, the same in the ASan build,
// which leaves the library uninstrumented). A 128 KiB frame nests 21 841
// tables or 26 209 arrays; the consumer's owner thread, on a painted stack,
// used 2.47 MB for the tables and 2.54 MB for the arrays from the broker,
// plain and under ASan alike. 4 MiB leaves 1.6 MB to spare.
constexpr std::size_t kOwnerStack = std::size_t{4} << 20;

// Runs `body` on a detached thread with a stack of `stack` bytes; 0, or the
// error number when the thread could not start.
int start_detached(std::size_t stack, std::function<void()> body) {
  auto run = std::make_unique<std::function<void()>>(std::move(body));
  pthread_attr_t attr;
  if (int rc = pthread_attr_init(&attr); rc != 0) return rc;
  int rc = pthread_attr_setstacksize(&attr, stack);
  if (rc == 0) rc = pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  pthread_t thread;
  if (rc == 0) {
    rc = pthread_create(
        &thread, &attr,
        [](void* p) -> void* {
          std::unique_ptr<std::function<void()>> body(static_cast<std::function<void()>*>(p));
          (*body)();
          return nullptr;
        },
        run.get());
  }
  pthread_attr_destroy(&attr);
  if (rc == 0) run.release();
  return rc;
}

}  // namespace

const char* chan_state_name(ChanState state) {
  switch (state) {
    case ChanState::Opening: return "Initial";
    case ChanState::Open: return "Connected";
    case ChanState::Closing: return "Closing";
    case ChanState::Closed: return "Closed";
    case ChanState::Lost: return "Error";
  }
  return "Error";
}

const char* conn_state_name(ConnState state) {
  switch (state) {
    case ConnState::Initial: return "Initial";
    case ConnState::Connecting: return "Connecting";
    case ConnState::Connected: return "Connected";
    case ConnState::Closing: return "Closing";
    case ConnState::Closed: return "Closed";
    case ConnState::Error: return "Error";
  }
  return "Error";
}

class ConnectionImpl {
 public:
  ConnectionImpl(std::string url, const PoolOptions& options) : url_(std::move(url)), options_(options) {
    wake_fd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  }
  ~ConnectionImpl() {
    unwatch();
    if (conn_) amqp_destroy_connection(conn_);
    if (wake_fd_ >= 0) close(wake_fd_);
  }

  // ---- any thread

  void post(Command command) {
    {
      std::lock_guard lock(mutex_);
      if (!exited_) {
        commands_.push_back(std::move(command));
        wake_if_sleeping();
        return;
      }
    }
    // The thread is gone: the command finds the connection down and fails
    // without touching the library.
    command(*this);
  }

  void request_stop() {
    std::lock_guard lock(mutex_);
    if (stop_) return;
    stop_ = true;
    wake_if_sleeping();
  }

  ConnState state() const { return state_.load(); }

  // ---- owner thread

  void run(Completion<Status> connected) {
    state_ = ConnState::Connecting;
    Status st = wake_fd_ < 0 ? Status(io_error(std::strerror(errno))) : connect();
    if (!st) {
      state_ = ConnState::Error;
      error_ = st.error();
      // Torn down before the caller hears of it: a caller that then leaves
      // the process must not meet this thread still inside the library.
      finish();
      connected.complete(std::move(st));
      return;
    }
    state_ = ConnState::Connected;
    connected.complete(Status{});
    loop();
    finish();
  }

  bool alive() const { return state_.load() == ConnState::Connected; }
  const std::string& thread_name() const { return options_.thread_name; }

  Error down_error() const {
    Error e = invalid_connection_state_error(conn_state_name(state_.load()));
    if (error_) return Error(e.message(), {error_->message()});
    return e;
  }

  // The slot of an open channel, or null after completing `done` with the
  // reason it cannot be used.
  Slot* open_slot(uint16_t channel, ReplyDone& done) {
    if (!alive()) {
      Error e = invalid_channel_state_error(chan_state_name(ChanState::Lost));
      done.complete(error_ ? Error(e.message(), {error_->message()}) : e);
      return nullptr;
    }
    auto it = slots_.find(channel);
    if (it == slots_.end()) {
      done.complete(invalid_channel_error(channel));
      return nullptr;
    }
    Slot& s = it->second;
    if (s.state != ChanState::Open) {
      Error e = invalid_channel_state_error(chan_state_name(s.state));
      done.complete(s.closed_by ? Error(e.message(), {s.closed_by->message()}) : e);
      return nullptr;
    }
    return &s;
  }

  void open_channel(ReplyDone done, std::unique_ptr<Next> next = {}) {
    Pending p{AMQP_CHANNEL_OPEN_OK_METHOD, std::move(done), std::move(next)};
    if (!alive()) return p.finish(*this, down_error());
    auto id = allocate_channel();
    if (!id) return p.finish(*this, channels_exhausted_error());
    Slot& s = slots_[*id];
    s.public_state = std::make_shared<std::atomic<int>>(static_cast<int>(ChanState::Opening));
    amqp_channel_open_t m{};
    m.out_of_band = amqp_empty_bytes;
    if (!send(*id, AMQP_CHANNEL_OPEN_METHOD, &m)) {
      slots_.erase(*id);
      return p.finish(*this, down_error());
    }
    s.pending.push_back(std::move(p));
  }

  // op_publish_batch: see connection.hpp.
  void publish_batch(std::shared_ptr<PublishBatch> job, std::size_t from, BatchDone done) {
    auto run = std::make_shared<BatchRun>();
    run->job = std::move(job);
    run->from = from;
    run->next = from;
    run->results.reserve(run->job->bodies.size() - from);
    run->done = std::move(done);
    run->advance(*this);
  }

  void release_channel(uint16_t channel) {
    auto it = slots_.find(channel);
    if (it == slots_.end()) return;
    Slot& s = it->second;
    s.released = true;
    if (s.state == ChanState::Closed || s.state == ChanState::Lost || !alive()) {
      slots_.erase(it);
      return;
    }
    if (s.state == ChanState::Closing) return;
    // channel.close 200 "OK" by hand: the library's own close helper sends
    // another reply text and blocks for the answer.
    std::string ok = "OK";
    amqp_channel_close_t m{};
    m.reply_code = 200;
    m.reply_text = bytes_of(ok);
    m.class_id = 0;
    m.method_id = 0;
    s.set_state(ChanState::Closing);
    if (s.sink) s.sink->end(invalid_channel_state_error(chan_state_name(ChanState::Closing)));
    send(channel, AMQP_CHANNEL_CLOSE_METHOD, &m);
  }

  // Sends `method` on an open channel and completes `done` with its reply.
  void rpc(uint16_t channel, amqp_method_number_t method, void* decoded, amqp_method_number_t expect, ReplyDone done,
           std::shared_ptr<DeliverySink> sink = {}) {
    Slot* s = open_slot(channel, done);
    if (!s) return;
    if (!send(channel, method, decoded)) return done.complete(down_error());
    if (sink) s->sink = std::move(sink);
    s->pending.push_back(Pending{expect, std::move(done), nullptr});
  }

  void publish(uint16_t channel, const std::string& exchange, const std::string& routing_key, bool mandatory,
               bool immediate, const BasicProperties& properties, const std::string& body, bool confirmed,
               ReplyDone done) {
    Slot* s = open_slot(channel, done);
    if (!s) return;
    if (confirmed && !s->confirm_mode) {
      return done.complete(invalid_channel_state_error("NotInConfirmMode"));
    }
    if (Status st = publish_frames(channel, exchange, routing_key, mandatory, immediate, properties, body); !st) {
      return done.complete(std::move(st).error());
    }
    if (!confirmed) return sent(std::move(done), reply_on(channel));
    s->confirms.push_back(Confirm{s->next_seq++, std::nullopt, std::move(done)});
  }

  // The frames of basic.publish and its content on `channel`: into the turn's
  // write, or sent by the library. A failure fails the connection.
  Status publish_frames(uint16_t channel, const std::string& exchange, const std::string& routing_key, bool mandatory,
                        bool immediate, const BasicProperties& properties, const std::string& body) {
    PropertiesOut props(properties);
    amqp_bytes_t payload = bytes_of(body);
    int rc;
    if (buffered_) {
      // The frames amqp_basic_publish would send, into the turn's write.
      amqp_basic_publish_t m{};
      m.ticket = 0;
      m.exchange = bytes_of(exchange);
      m.routing_key = bytes_of(routing_key);
      m.mandatory = mandatory ? 1 : 0;
      m.immediate = immediate ? 1 : 0;
      rc = out_.method(channel, AMQP_BASIC_PUBLISH_METHOD, &m);
      if (rc == AMQP_STATUS_OK) rc = out_.content(channel, &props.props, payload);
    } else {
      StallWatch::Watched watched(watch_.get());
      rc = amqp_basic_publish(conn_, channel, bytes_of(exchange), bytes_of(routing_key), mandatory ? 1 : 0,
                              immediate ? 1 : 0, &props.props, payload);
    }
    if (rc != AMQP_STATUS_OK) {
      Error e = library_error(rc);
      fail(e);
      return e;
    }
    return {};
  }

  // One body of a batch on its newly opened channel; false when the
  // connection failed doing so. Its outcome reaches the batch once written.
  bool publish_batch_body(BatchRun& run, uint16_t channel) {
    const PublishBatch& job = *run.job;
    std::string& body = run.job->bodies[run.next];
    Status st = publish_frames(channel, job.exchange, job.routing_key, job.mandatory, false, job.properties, body);
    std::string().swap(body);  // its bytes are in the write now
    if (!st) {
      run.results.push_back(std::move(st));
      return false;
    }
    run.results.emplace_back();
    if (buffered_ && !out_.empty()) {
      if (run.unwritten++ == 0) run.unwritten_at = run.results.size() - 1;
      AfterFlush w;
      w.batch = run.shared_from_this();
      w.index = run.results.size() - 1;
      after_flush_.push_back(std::move(w));
    }
    return true;
  }

  void ack(uint16_t channel, uint64_t tag, bool multiple, std::optional<bool> nack_requeue, ReplyDone done) {
    Slot* s = open_slot(channel, done);
    if (!s) return;
    bool ok;
    if (nack_requeue) {
      amqp_basic_nack_t m{};
      m.delivery_tag = tag;
      m.multiple = multiple ? 1 : 0;
      m.requeue = *nack_requeue ? 1 : 0;
      ok = send(channel, AMQP_BASIC_NACK_METHOD, &m);
    } else {
      amqp_basic_ack_t m{};
      m.delivery_tag = tag;
      m.multiple = multiple ? 1 : 0;
      ok = send(channel, AMQP_BASIC_ACK_METHOD, &m);
    }
    if (!ok) return done.complete(down_error());
    sent(std::move(done), reply_on(channel));
  }

 private:
  // ---- connecting

  Status connect() {
    const auto deadline = std::chrono::steady_clock::now() + options_.connect_timeout;
    const auto timeout_ms = std::to_string(options_.connect_timeout.count());
    std::string buf = url_;
    // Anything after '?' would end up in the virtual host.
    if (auto q = buf.find('?'); q != std::string::npos) {
      return io_error("query parameters in the AMQP URI are not supported: " + redact_url(url_));
    }
    // The library reads "h1:p1,h2:p2" as one host with the last port, so a
    // list of brokers would silently reach only one of them.
    if (authority_lists_hosts(buf)) {
      return io_error("a list of brokers in the AMQP URI is not supported: " + redact_url(url_));
    }
    struct amqp_connection_info info;
    amqp_default_connection_info(&info);
    if (amqp_parse_url(buf.data(), &info) != AMQP_STATUS_OK) {
      return io_error("invalid AMQP URI: " + redact_url(url_));
    }
    conn_ = amqp_new_connection();
    if (!conn_) return io_error("out of memory");
    amqp_socket_t* socket = info.ssl ? amqp_ssl_socket_new(conn_) : amqp_tcp_socket_new(conn_);
    if (!socket) return io_error(info.ssl ? "could not create a TLS socket" : "could not create a socket");
    if (info.ssl) {
      // The system's trusted roots (SSL_CERT_FILE / SSL_CERT_DIR honoured),
      // the host name or address of the URI checked by OpenSSL itself.
      auto* ctx = static_cast<SSL_CTX*>(amqp_ssl_socket_get_context(socket));
      if (!ctx || SSL_CTX_set_default_verify_paths(ctx) != 1) {
        return io_error("TLS: could not load the system's trusted certificates");
      }
      X509_VERIFY_PARAM* param = SSL_CTX_get0_param(ctx);
      X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
      int set = is_ip_literal(info.host) ? X509_VERIFY_PARAM_set1_ip_asc(param, info.host)
                                         : X509_VERIFY_PARAM_set1_host(param, info.host, 0);
      if (set != 1) return io_error("TLS: cannot check the broker's host name");
      SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
      amqp_ssl_socket_set_verify_peer(socket, 1);
      amqp_ssl_socket_set_verify_hostname(socket, 0);
    }
    auto remaining = [&deadline] { return deadline - std::chrono::steady_clock::now(); };
    struct timeval tv = to_timeval(remaining());
    errno = 0;
    int rc = amqp_socket_open_noblock(socket, info.host, info.port, &tv);
    if (rc != AMQP_STATUS_OK) {
      if (rc == AMQP_STATUS_TIMEOUT) return io_error("connection timed out after " + timeout_ms + " ms");
      int err = errno;
      if (rc == AMQP_STATUS_SSL_ERROR || rc == AMQP_STATUS_SSL_CONNECTION_FAILED ||
          rc == AMQP_STATUS_SSL_PEER_VERIFY_FAILED || rc == AMQP_STATUS_SSL_HOSTNAME_VERIFY_FAILED) {
        return io_error(std::string("TLS handshake failed: ") + amqp_error_string2(rc));
      }
      // The library's non-blocking connect leaves errno at "in progress", so
      // the system's reason is only named when it is a real one.
      std::string where = "could not connect to " + std::string(info.host) + ":" + std::to_string(info.port);
      if (rc == AMQP_STATUS_SOCKET_ERROR && err != 0 && err != EINPROGRESS && err != EAGAIN) {
        return io_error(where + ": " + std::strerror(err) + " (os error " + std::to_string(err) + ")");
      }
      return io_error(where + ": " + amqp_error_string2(rc));
    }
    if (remaining() <= std::chrono::steady_clock::duration::zero()) {
      return io_error("connection timed out after " + timeout_ms + " ms");
    }
    tv = to_timeval(remaining());
    amqp_set_handshake_timeout(conn_, &tv);
    // The library's own properties, plus consumer_cancel_notify: without it
    // the broker ends a consumer (its queue deleted) without a word and the
    // consumer would wait for ever.
    FieldTable capabilities;
    for (const char* name : {"authentication_failure_close", "exchange_exchange_bindings", "consumer_cancel_notify",
                             "publisher_confirms", "basic.nack"}) {
      capabilities.entries.emplace_back(name, FieldValue{true});
    }
    FieldTable client;
    client.entries.emplace_back("capabilities", FieldValue{std::make_shared<FieldTable>(std::move(capabilities))});
    TableBuilder tables;
    amqp_table_t client_properties = tables.build(client);
    amqp_rpc_reply_t reply = amqp_login_with_properties(conn_, info.vhost, 0, kFrameMax, options_.heartbeat_seconds,
                                                        &client_properties, AMQP_SASL_METHOD_PLAIN, info.user,
                                                        info.password);
    if (reply.reply_type != AMQP_RESPONSE_NORMAL) {
      if (reply.reply_type == AMQP_RESPONSE_LIBRARY_EXCEPTION && reply.library_error == AMQP_STATUS_TIMEOUT) {
        return io_error("connection timed out after " + timeout_ms + " ms");
      }
      return reply_error(reply);
    }
    int max = amqp_get_channel_max(conn_);
    channel_max_ = max <= 0 ? 65535 : static_cast<uint16_t>(std::min(max, 65535));
    heartbeat_ = amqp_get_heartbeat(conn_);
    buffered_ = !info.ssl;
    if (heartbeat_ > 0) watch_ = StallWatch::get().add(amqp_get_sockfd(conn_), silence());
    out_.set_frame_max(amqp_get_frame_max(conn_));
    return {};
  }

  // ---- the loop

  void loop() {
    bool readable = true;  // read once before the first wait
    auto next_tick = std::chrono::steady_clock::now();
    for (;;) {
      run_commands();
      if (!alive()) return;
      {
        std::lock_guard lock(mutex_);
        if (stop_ && commands_.empty()) {
          close_connection();
          return;
        }
      }
      // The library reads, and sends and checks heartbeats, only inside its
      // wait call: so it runs when input is there and at least every tick.
      const auto now = std::chrono::steady_clock::now();
      if (readable || now >= next_tick || amqp_frames_enqueued(conn_) || amqp_data_in_buffer(conn_)) {
        if (!read_frames()) return;
        amqp_maybe_release_buffers(conn_);
        next_tick = now + tick();
        readable = false;
      }
      if (amqp_frames_enqueued(conn_) || amqp_data_in_buffer(conn_)) continue;
      {
        std::lock_guard lock(mutex_);
        if (!commands_.empty() || stop_) continue;
        sleeping_ = true;
      }
      readable = wait_for_input(next_tick);
      std::lock_guard lock(mutex_);
      sleeping_ = false;
    }
  }

  std::chrono::milliseconds tick() const {
    // A quarter of the heartbeat interval, at most a second.
    if (heartbeat_ > 0) return std::chrono::milliseconds(std::min(1000, heartbeat_ * 250));
    return std::chrono::milliseconds(1000);
  }

  void run_commands() {
    {
      std::lock_guard lock(mutex_);
      batch_.swap(commands_);
    }
    for (auto& c : batch_) c(*this);
    batch_.clear();
    if (alive()) flush();
  }

  // Sleeps until the socket or the wake-up fd has input, or the tick is due.
  // True when the socket has something to read.
  bool wait_for_input(std::chrono::steady_clock::time_point until) {
    // Paced turns while channels are open: a publish batch waits for a
    // broker reply per body (its channel's open-ok), and a wake-up for each
    // costs more than the reply's own work. One turn per pace reads the
    // replies on every channel and writes their next frames in one go.
    if (options_.publish_pace.count() > 0 && !slots_.empty())
      std::this_thread::sleep_until(woken_ + options_.publish_pace);
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    int timeout_ms = static_cast<int>(std::max<std::chrono::milliseconds::rep>(left.count(), 0)) + 1;
    struct pollfd fds[2];
    fds[0].fd = amqp_get_sockfd(conn_);
    fds[0].events = POLLIN;
    fds[0].revents = 0;
    fds[1].fd = wake_fd_;
    fds[1].events = POLLIN;
    fds[1].revents = 0;
    const int ready = ::poll(fds, 2, timeout_ms);
    woken_ = std::chrono::steady_clock::now();
    if (ready <= 0) return false;
    if (fds[1].revents & POLLIN) {
      uint64_t n;
      [[maybe_unused]] auto r = ::read(wake_fd_, &n, sizeof n);
    }
    return (fds[0].revents & (POLLIN | POLLERR | POLLHUP)) != 0;
  }

  // Reads what has arrived. False when the connection ended.
  bool read_frames() {
    for (int i = 0; i < kReadBurst; ++i) {
      amqp_frame_t frame;
      // A wait of 1 us rather than none: the library sends and checks
      // heartbeats inside this call, so it must run its timer checks.
      struct timeval tv {
        0, 1
      };
      int rc;
      {
        StallWatch::Watched watched(watch_.get());
        rc = amqp_simple_wait_frame_noblock(conn_, &frame, &tv);
      }
      if (rc == AMQP_STATUS_TIMEOUT) return flush();
      if (rc != AMQP_STATUS_OK) {
        fail(library_error(rc));
        return false;
      }
      on_frame(frame);
      if (!alive()) return false;
      // Nothing more read in: the loop's own poll tells when the socket has
      // more, which spares the library a receive and a poll that find none.
      if (!amqp_data_in_buffer(conn_) && !amqp_frames_enqueued(conn_)) break;
      // A long burst does not hold back what its frames asked for.
      if (out_.size() >= kFlushAt && !flush()) return false;
    }
    return flush();
  }

  void on_frame(const amqp_frame_t& frame) {
    switch (frame.frame_type) {
      case AMQP_FRAME_METHOD: return on_method(frame.channel, frame.payload.method);
      case AMQP_FRAME_HEADER: return on_header(frame);
      case AMQP_FRAME_BODY: return on_body(frame.channel, frame.payload.body_fragment);
      default: return;
    }
  }

  void on_method(uint16_t channel, const amqp_method_t& method) {
    if (channel == 0) {
      if (method.id == AMQP_CONNECTION_CLOSE_METHOD) {
        auto* m = static_cast<amqp_connection_close_t*>(method.decoded);
        Error e = protocol_error(close_text(m->reply_code, m->reply_text));
        amqp_connection_close_ok_t ok{};
        if (send(0, AMQP_CONNECTION_CLOSE_OK_METHOD, &ok)) flush();
        fail(std::move(e));
      }
      // connection.blocked / unblocked: publishes simply wait in the socket.
      return;
    }
    auto it = slots_.find(channel);
    if (it == slots_.end()) return;
    Slot& s = it->second;
    switch (method.id) {
      case AMQP_CHANNEL_CLOSE_METHOD: {
        auto* m = static_cast<amqp_channel_close_t*>(method.decoded);
        Error e = protocol_error(close_text(m->reply_code, m->reply_text));
        const bool handed_out = s.state != ChanState::Opening;
        close_slot(s, e);
        // Kept until its last handle goes, so the number is not reused under
        // it; a channel refused while opening never had a handle.
        if (s.released || !handed_out) slots_.erase(channel);
        amqp_channel_close_ok_t ok{};
        send(channel, AMQP_CHANNEL_CLOSE_OK_METHOD, &ok);
        return;
      }
      case AMQP_CHANNEL_CLOSE_OK_METHOD:
        if (s.state == ChanState::Closing) {
          close_slot(s, invalid_channel_state_error(chan_state_name(ChanState::Closed)));
          slots_.erase(channel);
        }
        return;
      case AMQP_CHANNEL_FLOW_METHOD: {
        auto* m = static_cast<amqp_channel_flow_t*>(method.decoded);
        amqp_channel_flow_ok_t ok{};
        ok.active = m->active;
        send(channel, AMQP_CHANNEL_FLOW_OK_METHOD, &ok);
        return;
      }
      case AMQP_BASIC_DELIVER_METHOD: {
        auto* m = static_cast<amqp_basic_deliver_t*>(method.decoded);
        s.content = Content::Deliver;
        s.incoming = Delivery{};
        s.incoming.delivery_tag = m->delivery_tag;
        s.incoming.redelivered = m->redelivered != 0;
        s.incoming.exchange = string_of(m->exchange);
        s.incoming.routing_key = string_of(m->routing_key);
        return;
      }
      case AMQP_BASIC_RETURN_METHOD: {
        auto* m = static_cast<amqp_basic_return_t*>(method.decoded);
        s.content = Content::Return;
        // Returns come in publish order, so this one belongs to the oldest
        // publish that has not been returned yet.
        for (auto& c : s.confirms) {
          if (!c.returned) {
            c.returned = close_text(m->reply_code, m->reply_text);
            break;
          }
        }
        return;
      }
      case AMQP_BASIC_ACK_METHOD: {
        auto* m = static_cast<amqp_basic_ack_t*>(method.decoded);
        settle(s, m->delivery_tag, m->multiple != 0, false);
        return;
      }
      case AMQP_BASIC_NACK_METHOD: {
        auto* m = static_cast<amqp_basic_nack_t*>(method.decoded);
        settle(s, m->delivery_tag, m->multiple != 0, true);
        return;
      }
      case AMQP_BASIC_CANCEL_METHOD: {
        // The broker ended the consumer (queue deleted, ...).
        auto* m = static_cast<amqp_basic_cancel_t*>(method.decoded);
        if (s.sink) s.sink->end(protocol_error("consumer cancelled by the broker"));
        if (!m->nowait) {
          amqp_basic_cancel_ok_t ok{};
          ok.consumer_tag = m->consumer_tag;
          send(channel, AMQP_BASIC_CANCEL_OK_METHOD, &ok);
        }
        return;
      }
      default: break;
    }
    if (s.pending.empty() || s.pending.front().expect != method.id) return;
    Pending p = std::move(s.pending.front());
    s.pending.pop_front();
    Reply reply;
    reply.channel = channel;
    switch (method.id) {
      case AMQP_CHANNEL_OPEN_OK_METHOD:
        s.set_state(ChanState::Open);
        reply.channel_state = s.public_state;
        break;
      case AMQP_QUEUE_DECLARE_OK_METHOD: {
        auto* m = static_cast<amqp_queue_declare_ok_t*>(method.decoded);
        reply.text = string_of(m->queue);
        reply.message_count = m->message_count;
        reply.consumer_count = m->consumer_count;
        break;
      }
      case AMQP_BASIC_CONSUME_OK_METHOD:
        reply.text = string_of(static_cast<amqp_basic_consume_ok_t*>(method.decoded)->consumer_tag);
        break;
      case AMQP_CONFIRM_SELECT_OK_METHOD: s.confirm_mode = true; break;
      default: break;
    }
    p.finish(*this, std::move(reply));
  }

  void on_header(const amqp_frame_t& frame) {
    auto it = slots_.find(frame.channel);
    if (it == slots_.end()) return;
    Slot& s = it->second;
    if (s.content == Content::None) return;
    s.remaining = frame.payload.properties.body_size;
    if (s.content == Content::Deliver) {
      s.incoming.body_size = s.remaining;
      // Decided here, before any of the body is held: a body over the
      // consumer's bound is dropped frame by frame as it arrives.
      if (s.sink && s.remaining > s.sink->max_body()) {
        s.incoming.too_large = true;
      } else {
        // The broker takes no message above 512 MiB; one allocation, not a
        // doubling string.
        constexpr uint64_t kReserveAtMost = uint64_t{512} << 20;
        s.incoming.body.reserve(static_cast<std::size_t>(std::min(s.remaining, kReserveAtMost)));
      }
    }
    if (s.content == Content::Deliver && frame.payload.properties.decoded) {
      s.incoming.properties = properties_from(*static_cast<amqp_basic_properties_t*>(frame.payload.properties.decoded));
    }
    if (s.remaining == 0) content_done(s);
  }

  void on_body(uint16_t channel, amqp_bytes_t fragment) {
    auto it = slots_.find(channel);
    if (it == slots_.end()) return;
    Slot& s = it->second;
    if (s.content == Content::None) return;
    if (s.content == Content::Deliver && !s.incoming.too_large) {
      s.incoming.body.append(static_cast<const char*>(fragment.bytes), fragment.len);
    }
    s.remaining = fragment.len >= s.remaining ? 0 : s.remaining - fragment.len;
    if (s.remaining == 0) content_done(s);
    // The fragment is copied or dropped: its frame goes back to the library
    // now. Released only once a burst of reads ends, and only when no frame
    // was half read then, a body's frames stayed with the connection almost
    // to its end (a 120 MB body dropped raised the peak by 75-115 MiB).
    amqp_maybe_release_buffers_on_channel(conn_, channel);
  }

  void content_done(Slot& s) {
    if (s.content == Content::Deliver && s.sink && s.state == ChanState::Open) {
      s.sink->push(std::move(s.incoming));
    }
    // A returned message on a channel without confirms is dropped: mandatory
    // publishing does not wait for returns.
    s.incoming = Delivery{};
    s.content = Content::None;
  }

  void settle(Slot& s, uint64_t tag, bool multiple, bool nacked) {
    while (!s.confirms.empty() && (s.confirms.front().seq == tag || (multiple && s.confirms.front().seq <= tag))) {
      Confirm c = std::move(s.confirms.front());
      s.confirms.pop_front();
      if (nacked) {
        c.done.complete(Error("the broker refused the message (basic.nack)"));
      } else if (c.returned) {
        c.done.complete(Error("the broker returned the message as unroutable: " + *c.returned));
      } else {
        c.done.complete(Reply{});
      }
      if (!multiple) break;
    }
  }

  // Ends everything waiting on the channel with `why`.
  void close_slot(Slot& s, const Error& why) {
    s.set_state(ChanState::Closed);
    s.closed_by = why;
    auto pending = std::move(s.pending);
    s.pending.clear();
    for (auto& p : pending) p.finish(*this, why);
    for (auto& c : s.confirms) c.done.complete(why);
    s.confirms.clear();
    if (s.sink) s.sink->end(why);
  }

  // The connection is gone: every channel and waiter learns why.
  void fail(Error why) {
    if (state_.load() == ConnState::Error) return;
    if (log::enabled(log::Level::Debug, kTarget)) {
      log::write(log::Level::Debug, kTarget, {log::message("AMQP connection lost"), log::text("error", why.message())});
    }
    error_ = why;
    state_ = ConnState::Error;
    out_.clear();
    auto unsent = std::move(after_flush_);
    after_flush_.clear();
    for (auto& w : unsent) {
      if (w.batch) {
        w.batch->written(w.index, why);
      } else {
        w.done.complete(why);
      }
    }
    for (auto& [id, s] : slots_) {
      close_slot(s, why);
      s.set_state(ChanState::Lost);
    }
    slots_.clear();
  }

  void close_connection() {
    state_ = ConnState::Closing;
    std::string ok = "OK";
    amqp_connection_close_t m{};
    m.reply_code = 200;
    m.reply_text = bytes_of(ok);
    if (send(0, AMQP_CONNECTION_CLOSE_METHOD, &m) && flush()) {
      // A short wait for close-ok, so the broker logs a clean close.
      auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(1);
      while (std::chrono::steady_clock::now() < deadline) {
        amqp_frame_t frame;
        struct timeval tv = to_timeval(deadline - std::chrono::steady_clock::now());
        int rc;
        {
          // Watched: the library may send a heartbeat of its own in here.
          StallWatch::Watched watched(watch_.get());
          rc = amqp_simple_wait_frame_noblock(conn_, &frame, &tv);
        }
        if (rc != AMQP_STATUS_OK) break;
        if (frame.frame_type == AMQP_FRAME_METHOD && frame.channel == 0 &&
            frame.payload.method.id == AMQP_CONNECTION_CLOSE_OK_METHOD) {
          break;
        }
      }
    }
    for (auto& [id, s] : slots_) close_slot(s, invalid_connection_state_error("Closed"));
    slots_.clear();
    state_ = ConnState::Closed;
  }

  void finish() {
    unwatch();
    if (conn_) {
      amqp_destroy_connection(conn_);
      conn_ = nullptr;
    }
    std::deque<Command> rest;
    {
      std::lock_guard lock(mutex_);
      exited_ = true;
      rest.swap(commands_);
    }
    for (auto& c : rest) c(*this);
  }

  // One method frame: into the turn's write on a plain connection, else
  // sent by the library at once.
  bool send(uint16_t channel, amqp_method_number_t method, void* decoded) {
    int rc;
    if (buffered_) {
      rc = out_.method(channel, method, decoded);
    } else {
      StallWatch::Watched watched(watch_.get());
      rc = amqp_send_method(conn_, channel, method, decoded);
    }
    if (rc != AMQP_STATUS_OK) {
      fail(library_error(rc));
      return false;
    }
    return true;
  }

  // Completes `done` once its frames are written: at the next flush when
  // they wait in the turn's write.
  void sent(ReplyDone done, Reply reply) {
    if (buffered_ && !out_.empty()) {
      AfterFlush w;
      w.done = std::move(done);
      w.reply = std::move(reply);
      after_flush_.push_back(std::move(w));
      return;
    }
    done.complete(std::move(reply));
  }

  // Writes the frames of this turn in one go. False when the connection
  // failed doing so.
  bool flush() {
    if (!out_.empty()) {
      if (int err = out_.write_to(amqp_get_sockfd(conn_), silence()); err != 0) {
        fail(err == FrameWriter::kSilent ? heartbeat_error() : io_error(std::strerror(err)));
        return false;
      }
    }
    auto written = std::move(after_flush_);
    after_flush_.clear();
    for (auto& w : written) {
      if (w.batch) {
        w.batch->written(w.index, Status{});
      } else {
        w.done.complete(std::move(w.reply));
      }
    }
    return true;
  }

  // Silent for two heartbeat intervals: dead, as the library judges a
  // connection it reads nothing from (0: no heartbeat, no bound).
  std::chrono::milliseconds silence() const {
    return std::chrono::milliseconds(heartbeat_ > 0 ? 2000 * heartbeat_ : 0);
  }

  // A failed library call, as the heartbeat error when the watch shut the
  // socket down under it.
  Error library_error(int rc) const { return watch_ && watch_->fired.load() ? heartbeat_error() : status_error(rc); }

  void unwatch() {
    if (!watch_) return;
    StallWatch::get().remove(watch_);
    watch_.reset();
  }

  std::optional<uint16_t> allocate_channel() {
    // The lowest free number. rabbitmq-c keeps a frame-sized memory pool for
    // every channel number it has seen until the connection is destroyed, so
    // cycling through all numbers would grow each connection by channel_max
    // pages (about 256 MB); reuse is safe since a slot lives until close-ok.
    uint32_t id = 1;
    for (const auto& entry : slots_) {  // ordered by number
      if (entry.first != id) break;
      ++id;
    }
    if (id > channel_max_) return std::nullopt;
    return static_cast<uint16_t>(id);
  }

  // Under `mutex_`: the eventfd is written only when the thread sleeps or is
  // about to, not once per command.
  void wake_if_sleeping() {
    if (!sleeping_) return;
    sleeping_ = false;
    wake();
  }

  void wake() {
    uint64_t one = 1;
    [[maybe_unused]] auto r = ::write(wake_fd_, &one, sizeof one);
  }

  const std::string url_;
  const PoolOptions options_;
  int wake_fd_ = -1;

  std::mutex mutex_;
  std::deque<Command> commands_;
  std::deque<Command> batch_;  // owner thread: the commands being run
  bool stop_ = false;
  bool exited_ = false;
  bool sleeping_ = false;  // in (or on its way to) poll()

  std::atomic<ConnState> state_{ConnState::Initial};
  std::optional<Error> error_;

  // Owner thread only.
  amqp_connection_state_t conn_ = nullptr;
  // Plain TCP: the frames of one loop turn are encoded into `out_` and
  // written with one send; over TLS each goes through the library.
  bool buffered_ = false;
  FrameWriter out_;
  std::shared_ptr<StallWatch::Entry> watch_;  // with a heartbeat
  std::vector<AfterFlush> after_flush_;
  std::chrono::steady_clock::time_point woken_;  // when the last wait ended
  uint16_t channel_max_ = 65535;
  int heartbeat_ = 0;
  std::map<uint16_t, Slot> slots_;
};

// ---------------------------------------------------------------------------

std::shared_ptr<ConnectionImpl> make_connection_impl(std::string url, const PoolOptions& options) {
  return std::make_shared<ConnectionImpl>(std::move(url), options);
}
void post_command(ConnectionImpl& impl, Command command) { impl.post(std::move(command)); }
void request_stop(ConnectionImpl& impl) { impl.request_stop(); }
ConnState connection_state(const ConnectionImpl& impl) { return impl.state(); }
void run_connection(const std::shared_ptr<ConnectionImpl>& impl, Completion<Status> connected) {
  impl->run(std::move(connected));
}
void op_open_channel(ConnectionImpl& c, ReplyDone done) { c.open_channel(std::move(done)); }
void op_publish_batch(ConnectionImpl& c, std::shared_ptr<PublishBatch> batch, std::size_t from, BatchDone done) {
  c.publish_batch(std::move(batch), from, std::move(done));
}
void op_release_channel(ConnectionImpl& c, uint16_t channel) { c.release_channel(channel); }

namespace {

// Runs the steps one after the other: a step that ends at once (a channel
// refused before it was asked for) comes back here instead of nesting.
void BatchRun::advance(ConnectionImpl& c) {
  if (stepping) {
    again = true;
    return;
  }
  stepping = true;
  do {
    again = false;
    step(c);
  } while (again);
  stepping = false;
}

void BatchRun::step(ConnectionImpl& c) {
  tell_settled();
  if (!stopped && next == job->bodies.size()) stopped = true;
  if (stopped) return maybe_finish();
  if (!c.alive()) {
    // The connection went between two bodies: the rest are left for another
    // one, as a publish after this one would have taken another. The first
    // body is tried all the same and fails, so every run settles one.
    if (next == from) {
      results.push_back(c.down_error());
      ++next;
    }
    stopped = true;
    return maybe_finish();
  }
  struct Then : Next {
    std::shared_ptr<BatchRun> run;
    void on_reply(ConnectionImpl& c, ReplyResult reply) override { run->opened(c, std::move(reply)); }
  };
  auto then = std::make_unique<Then>();
  then->run = shared_from_this();
  c.open_channel(ReplyDone(), std::move(then));
}

void BatchRun::opened(ConnectionImpl& c, ReplyResult reply) {
  if (!reply) {
    // Lost with the connection: left for another one, unless it is the first.
    if (!c.alive() && next != from) {
      stopped = true;
      return maybe_finish();
    }
    results.push_back(std::move(reply).error());
    ++next;
    return advance(c);
  }
  const uint16_t channel = reply->channel;
  const bool published = c.publish_batch_body(*this, channel);
  ++next;
  if (!published) {
    stopped = true;
    return maybe_finish();
  }
  c.release_channel(channel);
  advance(c);
}

void BatchRun::written(std::size_t index, Status status) {
  results[index] = std::move(status);
  if (--unwritten > 0 && index == unwritten_at) ++unwritten_at;
  maybe_finish();
}

// Every result known for good, up to the first one still waiting for the
// write, in order.
void BatchRun::tell_settled() {
  const std::size_t known = unwritten > 0 ? unwritten_at : results.size();
  for (; told < known; ++told) {
    if (job->settled) job->settled(from + told, results[told]);
  }
}

void BatchRun::maybe_finish() {
  tell_settled();
  if (!stopped || unwritten > 0 || !done) return;
  BatchReply reply;
  reply.results = std::move(results);
  done.complete(std::move(reply));
}

}  // namespace

namespace {

// Long enough for a close to get its close-ok (a second at most).
constexpr std::chrono::milliseconds kExitDrain{2000};

// Destroyed at exit before every static that it outlives was built: built on
// the first connection, after the log and OpenSSL's exit cleanup that it
// makes sure of.
struct ExitDrain {
  ExitDrain() {
    (void)log::enabled(log::Level::Debug, kTarget);
    OPENSSL_init_ssl(0, nullptr);
  }
  ~ExitDrain() {
    OwnerThreads::get().exiting = true;
    OwnerThreads::get().drain(kExitDrain);
  }
};

}  // namespace

ConnectionOwner::~ConnectionOwner() {
  impl_->request_stop();
  // Dropped while the process exits (a static's pool): the drain has been.
  if (OwnerThreads::get().exiting.load()) OwnerThreads::get().drain(kExitDrain);
}

void ConnectionOwner::start(Completion<Status> connected) {
  static ExitDrain drain_at_exit;
  auto holder = std::make_shared<Completion<Status>>(std::move(connected));
  OwnerThreads::get().add();
  const int rc = start_detached(kOwnerStack, [impl = impl_, holder]() mutable {
    pthread_setname_np(pthread_self(), impl->thread_name().substr(0, 15).c_str());
    // A write to a socket the broker or the stall watch closed fails; it
    // must not end the process (the TLS writes are OpenSSL's, which may
    // not ask for MSG_NOSIGNAL).
    sigset_t pipe;
    sigemptyset(&pipe);
    sigaddset(&pipe, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
    run_connection(impl, std::move(*holder));
    holder.reset();
    impl.reset();
    // This thread's OpenSSL state goes now, not in a thread-exit handler
    // that may run after the process's OpenSSL cleanup.
    OPENSSL_thread_stop();
    OwnerThreads::get().remove();
  });
  if (rc != 0) {
    OwnerThreads::get().remove();
    holder->complete(io_error("could not start a connection thread: " + std::generic_category().message(rc)));
  }
}

ChannelState::~ChannelState() {
  post_command(owner->impl(), Command([id = id](ConnectionImpl& c) { c.release_channel(id); }));
}

}  // namespace platform::amqp::detail

// ---------------------------------------------------------------------------
// Channel, Delivery: each operation is a command for the owner thread.

namespace platform::amqp {

using detail::ConnectionImpl;
using detail::ReplyDone;
namespace asio = boost::asio;

// Every lambda handed to a coroutine below is a named local first: GCC 12
// destroys an aggregate prvalue (a lambda with captures included) twice when
// it is passed by value to a coroutine inside a co_await expression.

namespace {

Status to_status(const detail::ReplyResult& r) {
  if (r) return {};
  return r.error();
}

Error no_channel() { return invalid_channel_state_error("Initial"); }

}  // namespace

uint16_t Channel::id() const { return state_ ? state_->id : 0; }

bool Channel::is_open() const {
  return state_ && state_->state->load() == static_cast<int>(detail::ChanState::Open) && state_->owner->connected();
}

asio::awaitable<Status> Channel::exchange_declare(std::string name, std::string type, ExchangeDeclareFlags flags,
                                                  FieldTable arguments) const {
  if (!state_) co_return no_channel();
  auto st = state_;
  auto op = [id = st->id, name = std::move(name), type = std::move(type), flags, arguments = std::move(arguments)](
                ConnectionImpl& c, ReplyDone done) {
    detail::TableBuilder tables;
    amqp_exchange_declare_t m{};
    m.ticket = 0;
    m.exchange = detail::bytes_of(name);
    m.type = detail::bytes_of(type);
    m.passive = flags.passive;
    m.durable = flags.durable;
    m.auto_delete = flags.auto_delete;
    m.internal = flags.internal;
    m.nowait = 0;
    m.arguments = tables.build(arguments);
    c.rpc(id, AMQP_EXCHANGE_DECLARE_METHOD, &m, AMQP_EXCHANGE_DECLARE_OK_METHOD, std::move(done));
  };
  auto r = co_await st->owner->call(std::move(op));
  co_return to_status(r);
}

asio::awaitable<Result<QueueInfo>> Channel::queue_declare(std::string name, QueueDeclareFlags flags,
                                                          FieldTable arguments) const {
  if (!state_) co_return no_channel();
  auto st = state_;
  auto op = [id = st->id, name = std::move(name), flags, arguments = std::move(arguments)](ConnectionImpl& c,
                                                                                           ReplyDone done) {
    detail::TableBuilder tables;
    amqp_queue_declare_t m{};
    m.ticket = 0;
    m.queue = detail::bytes_of(name);
    m.passive = flags.passive;
    m.durable = flags.durable;
    m.exclusive = flags.exclusive;
    m.auto_delete = flags.auto_delete;
    m.nowait = 0;
    m.arguments = tables.build(arguments);
    c.rpc(id, AMQP_QUEUE_DECLARE_METHOD, &m, AMQP_QUEUE_DECLARE_OK_METHOD, std::move(done));
  };
  auto r = co_await st->owner->call(std::move(op));
  if (!r) co_return std::move(r).error();
  co_return QueueInfo{std::move(r->text), r->message_count, r->consumer_count};
}

asio::awaitable<Status> Channel::exchange_delete(std::string name) const {
  if (!state_) co_return no_channel();
  auto st = state_;
  auto op = [id = st->id, name = std::move(name)](ConnectionImpl& c, ReplyDone done) {
    amqp_exchange_delete_t m{};
    m.ticket = 0;
    m.exchange = detail::bytes_of(name);
    m.if_unused = 0;
    m.nowait = 0;
    c.rpc(id, AMQP_EXCHANGE_DELETE_METHOD, &m, AMQP_EXCHANGE_DELETE_OK_METHOD, std::move(done));
  };
  auto r = co_await st->owner->call(std::move(op));
  co_return to_status(r);
}

asio::awaitable<Status> Channel::queue_delete(std::string name) const {
  if (!state_) co_return no_channel();
  auto st = state_;
  auto op = [id = st->id, name = std::move(name)](ConnectionImpl& c, ReplyDone done) {
    amqp_queue_delete_t m{};
    m.ticket = 0;
    m.queue = detail::bytes_of(name);
    m.if_unused = 0;
    m.if_empty = 0;
    m.nowait = 0;
    c.rpc(id, AMQP_QUEUE_DELETE_METHOD, &m, AMQP_QUEUE_DELETE_OK_METHOD, std::move(done));
  };
  auto r = co_await st->owner->call(std::move(op));
  co_return to_status(r);
}

asio::awaitable<Status> Channel::queue_bind(std::string queue, std::string exchange, std::string routing_key,
                                            FieldTable arguments) const {
  if (!state_) co_return no_channel();
  auto st = state_;
  auto op = [id = st->id, queue = std::move(queue), exchange = std::move(exchange),
             routing_key = std::move(routing_key),
             arguments = std::move(arguments)](ConnectionImpl& c, ReplyDone done) {
    detail::TableBuilder tables;
    amqp_queue_bind_t m{};
    m.ticket = 0;
    m.queue = detail::bytes_of(queue);
    m.exchange = detail::bytes_of(exchange);
    m.routing_key = detail::bytes_of(routing_key);
    m.nowait = 0;
    m.arguments = tables.build(arguments);
    c.rpc(id, AMQP_QUEUE_BIND_METHOD, &m, AMQP_QUEUE_BIND_OK_METHOD, std::move(done));
  };
  auto r = co_await st->owner->call(std::move(op));
  co_return to_status(r);
}

asio::awaitable<Status> Channel::basic_qos(uint16_t prefetch_count, bool global) const {
  if (!state_) co_return no_channel();
  auto st = state_;
  auto op = [id = st->id, prefetch_count, global](ConnectionImpl& c, ReplyDone done) {
    amqp_basic_qos_t m{};
    m.prefetch_size = 0;
    m.prefetch_count = prefetch_count;
    m.global = global ? 1 : 0;
    c.rpc(id, AMQP_BASIC_QOS_METHOD, &m, AMQP_BASIC_QOS_OK_METHOD, std::move(done));
  };
  auto r = co_await st->owner->call(std::move(op));
  co_return to_status(r);
}

asio::awaitable<Result<Consumer>> Channel::basic_consume(std::string queue, std::string consumer_tag,
                                                         ConsumeFlags flags, FieldTable arguments) const {
  if (!state_) co_return no_channel();
  auto st = state_;
  auto sink = std::make_shared<detail::DeliverySink>(flags.max_body_size);
  auto op = [id = st->id, queue = std::move(queue), tag = std::move(consumer_tag), flags,
             arguments = std::move(arguments), sink](ConnectionImpl& c, ReplyDone done) mutable {
    detail::TableBuilder tables;
    amqp_basic_consume_t m{};
    m.ticket = 0;
    m.queue = detail::bytes_of(queue);
    m.consumer_tag = detail::bytes_of(tag);
    m.no_local = flags.no_local;
    m.no_ack = flags.no_ack;
    m.exclusive = flags.exclusive;
    m.nowait = 0;
    m.arguments = tables.build(arguments);
    c.rpc(id, AMQP_BASIC_CONSUME_METHOD, &m, AMQP_BASIC_CONSUME_OK_METHOD, std::move(done), std::move(sink));
  };
  auto r = co_await st->owner->call(std::move(op));
  if (!r) co_return std::move(r).error();
  Consumer consumer;
  consumer.state_ = std::make_shared<detail::ConsumerState>(detail::ConsumerState{st, std::move(r->text), sink});
  co_return consumer;
}

asio::awaitable<Status> Channel::basic_publish(std::string exchange, std::string routing_key, bool mandatory,
                                               bool immediate, BasicProperties properties, std::string body) const {
  if (!state_) co_return no_channel();
  auto st = state_;
  auto op = [id = st->id, exchange = std::move(exchange), routing_key = std::move(routing_key), mandatory, immediate,
             properties = std::move(properties), body = std::move(body)](ConnectionImpl& c, ReplyDone done) {
    c.publish(id, exchange, routing_key, mandatory, immediate, properties, body, false, std::move(done));
  };
  auto r = co_await st->owner->call(std::move(op));
  co_return to_status(r);
}

asio::awaitable<Status> Channel::confirm_select() const {
  if (!state_) co_return no_channel();
  auto st = state_;
  auto op = [id = st->id](ConnectionImpl& c, ReplyDone done) {
    amqp_confirm_select_t m{};
    m.nowait = 0;
    c.rpc(id, AMQP_CONFIRM_SELECT_METHOD, &m, AMQP_CONFIRM_SELECT_OK_METHOD, std::move(done));
  };
  auto r = co_await st->owner->call(std::move(op));
  if (r) st->confirm_mode = true;
  co_return to_status(r);
}

asio::awaitable<Status> Channel::publish_confirmed(std::string exchange, std::string routing_key,
                                                   BasicProperties properties, std::string body) const {
  if (!state_) co_return no_channel();
  auto st = state_;
  auto op = [id = st->id, exchange = std::move(exchange), routing_key = std::move(routing_key),
             properties = std::move(properties), body = std::move(body)](ConnectionImpl& c, ReplyDone done) {
    c.publish(id, exchange, routing_key, true, false, properties, body, true, std::move(done));
  };
  auto r = co_await st->owner->call(std::move(op));
  co_return to_status(r);
}

asio::awaitable<Status> Channel::basic_ack(uint64_t delivery_tag, bool multiple) const {
  if (!state_) co_return no_channel();
  auto st = state_;
  auto op = [id = st->id, delivery_tag, multiple](ConnectionImpl& c, ReplyDone done) {
    c.ack(id, delivery_tag, multiple, std::nullopt, std::move(done));
  };
  auto r = co_await st->owner->call(std::move(op));
  co_return to_status(r);
}

asio::awaitable<Status> Delivery::ack() const {
  if (!channel_) co_return no_channel();
  Channel channel(channel_);
  co_return co_await channel.basic_ack(delivery_tag, false);
}

asio::awaitable<Status> Delivery::nack(bool requeue) const {
  if (!channel_) co_return no_channel();
  auto st = channel_;
  auto op = [id = st->id, tag = delivery_tag, requeue](ConnectionImpl& c, ReplyDone done) {
    c.ack(id, tag, false, requeue, std::move(done));
  };
  auto r = co_await st->owner->call(std::move(op));
  co_return to_status(r);
}

}  // namespace platform::amqp
