/*
 * Provides blocking rabbitmq-c helpers for setting up a broker, and a baseline that consumes
 * messages and publishes events for each of them. BareConnection does its set-up work on channel 1
 * and passes each reply through ok(), which keeps the error text and reopens a channel the broker
 * closed. run_bare_baseline consumes on the calling thread and hands publishes to a group of
 * threads, each with its own connection. They share two counts, `waiting` and `busy`, under one
 * mutex and condition variable, which give both the back-pressure and the final drain.
 */
#include "bare_amqp.hpp"

#include <amqp_framing.h>
#include <amqp_tcp_socket.h>
#include <sys/time.h>
#include <time.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

namespace bench_engine {
namespace {

std::string reply_text(const amqp_rpc_reply_t& r) {
  if (r.reply_type == AMQP_RESPONSE_LIBRARY_EXCEPTION) return amqp_error_string2(r.library_error);
  if (r.reply_type == AMQP_RESPONSE_SERVER_EXCEPTION) {
    if (r.reply.id == AMQP_CHANNEL_CLOSE_METHOD || r.reply.id == AMQP_CONNECTION_CLOSE_METHOD) {
      // channel.close and connection.close both begin with the reply code and reply text, so one
      // cast serves for reading those two fields from either.
      auto* m = static_cast<amqp_channel_close_t*>(r.reply.decoded);
      return "refused by the broker: " + std::to_string(m->reply_code) + " " +
             std::string(static_cast<const char*>(m->reply_text.bytes), m->reply_text.len);
    }
    return "refused by the broker";
  }
  return "no reply";
}

// Covers the calling thread alone, so each thread has to take its own readings and the results are
// added up.
double thread_cpu_ms() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) * 1e3 + static_cast<double>(ts.tv_nsec) / 1e6;
}

// Borrows the string's memory without a copy, so `s` has to outlive the library call that uses the
// result.
amqp_bytes_t bytes(const std::string& s) { return amqp_bytes_t{s.size(), const_cast<char*>(s.data())}; }

// Escapes everything outside the URI's unreserved characters: '/' is 0x2F, so its halves 2 and 15
// give "%2F". The unsigned char keeps bytes above 127 valid for isalnum and for the index into
// `hex`.
std::string percent_encode(const std::string& s) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

}  // namespace

std::optional<BrokerAddress> BrokerAddress::parse(const std::string& url) {
  std::vector<char> buf(url.begin(), url.end());
  buf.push_back('\0');
  amqp_connection_info info;
  amqp_default_connection_info(&info);
  // TLS URIs are turned down along with malformed ones, since open() uses a plain TCP socket.
  if (amqp_parse_url(buf.data(), &info) != AMQP_STATUS_OK || info.ssl) return std::nullopt;
  BrokerAddress a;
  // `info` points into `buf` or at the library's defaults, so the fields are copied into strings
  // before `buf` goes away.
  a.host = info.host;
  a.port = static_cast<std::uint16_t>(info.port);
  a.user = info.user;
  a.password = info.password;
  a.vhost = info.vhost;
  return a;
}

std::string BrokerAddress::url_via(std::uint16_t relay_port) const {
  return "amqp://" + percent_encode(user) + ":" + percent_encode(password) +
         "@127.0.0.1:" + std::to_string(relay_port) + "/" + percent_encode(vhost);
}

BareConnection::~BareConnection() {
  if (!conn_) return;
  amqp_connection_close(conn_, AMQP_REPLY_SUCCESS);
  amqp_destroy_connection(conn_);
}

// Returns nothing on success and the error text on failure. After a failure conn_ stays set, and
// the destructor frees it.
std::optional<std::string> BareConnection::open(const std::string& host, std::uint16_t port,
                                                const BrokerAddress& login) {
  conn_ = amqp_new_connection();
  amqp_socket_t* socket = amqp_tcp_socket_new(conn_);
  if (!socket || amqp_socket_open(socket, host.c_str(), port) != AMQP_STATUS_OK)
    return "cannot connect to " + host + ":" + std::to_string(port);
  auto r = amqp_login(conn_, login.vhost.c_str(), 0, 131072, 0, AMQP_SASL_METHOD_PLAIN, login.user.c_str(),
                      login.password.c_str());
  if (r.reply_type != AMQP_RESPONSE_NORMAL) return "login: " + reply_text(r);
  amqp_channel_open(conn_, 1);
  if (!ok("channel.open")) return error_;
  return std::nullopt;
}

// Reads the outcome of the latest synchronous call on this connection, so it has to follow that
// call directly. On failure error_ holds the step's name and the reason.
bool BareConnection::ok(const char* step) {
  auto r = amqp_get_rpc_reply(conn_);
  if (r.reply_type == AMQP_RESPONSE_NORMAL) return true;
  error_ = std::string(step) + ": " + reply_text(r);
  // A channel the broker closed is reopened, so the next step can run.
  if (r.reply_type == AMQP_RESPONSE_SERVER_EXCEPTION && r.reply.id == AMQP_CHANNEL_CLOSE_METHOD) {
    // The broker's close has to be answered before channel 1 can be opened again. The reopening's
    // own reply is read and dropped, so error_ still tells of the step that failed.
    amqp_channel_close_ok_t close_ok{};
    amqp_send_method(conn_, 1, AMQP_CHANNEL_CLOSE_OK_METHOD, &close_ok);
    amqp_channel_open(conn_, 1);
    (void)amqp_get_rpc_reply(conn_);
  }
  return false;
}

bool BareConnection::declare_exchange(const std::string& name, const char* type) {
  // The flags are passive 0, durable 1, auto-delete 0 and internal 0.
  amqp_exchange_declare(conn_, 1, bytes(name), amqp_cstring_bytes(type), 0, 1, 0, 0, amqp_empty_table);
  return ok("exchange.declare");
}

bool BareConnection::declare_queue(const std::string& name, bool durable, bool exclusive, std::uint32_t max_length,
                                   const char* queue_type) {
  // Room for the most that can be set: two entries for a length limit and one for the queue type.
  // A max_length of 0 sets no limit. The array lives on the stack, which is enough because the
  // declare call encodes it before returning.
  amqp_table_entry_t entries[3];
  amqp_table_t args = amqp_empty_table;
  int n = 0;
  if (max_length) {
    entries[n].key = amqp_cstring_bytes("x-max-length");
    entries[n].value.kind = AMQP_FIELD_KIND_I32;
    entries[n++].value.value.i32 = static_cast<int32_t>(max_length);
    // With drop-head a full queue discards its oldest messages to make room for new ones.
    entries[n].key = amqp_cstring_bytes("x-overflow");
    entries[n].value.kind = AMQP_FIELD_KIND_UTF8;
    entries[n++].value.value.bytes = amqp_cstring_bytes("drop-head");
  }
  if (queue_type) {
    entries[n].key = amqp_cstring_bytes("x-queue-type");
    entries[n].value.kind = AMQP_FIELD_KIND_UTF8;
    entries[n++].value.value.bytes = amqp_cstring_bytes(queue_type);
  }
  if (n) {
    args.num_entries = n;
    args.entries = entries;
  }
  amqp_queue_declare(conn_, 1, bytes(name), 0, durable, exclusive, 0, args);
  return ok("queue.declare");
}

bool BareConnection::bind(const std::string& queue, const std::string& exchange, const std::string& key) {
  amqp_queue_bind(conn_, 1, bytes(queue), bytes(exchange), bytes(key), amqp_empty_table);
  return ok("queue.bind");
}

std::optional<std::uint32_t> BareConnection::ready(const std::string& queue) {
  // Passive 1 only looks the queue up and creates nothing. If it doesn't exist the broker closes
  // the channel, ok() reopens it and the caller gets nullopt.
  auto* r = amqp_queue_declare(conn_, 1, bytes(queue), 1, 0, 0, 0, amqp_empty_table);
  if (!ok("queue.declare passive") || !r) return std::nullopt;
  return r->message_count;
}

bool BareConnection::publish(const std::string& exchange, const std::string& key, const std::string& body,
                             bool persistent, bool mandatory) {
  amqp_basic_properties_t props{};
  props._flags = 0;
  if (persistent) {
    // The library sends only the properties whose flag bits are set, so the fields below need
    // these. Delivery mode 2 marks the message persistent.
    props._flags = AMQP_BASIC_DELIVERY_MODE_FLAG | AMQP_BASIC_CONTENT_TYPE_FLAG;
    props.delivery_mode = 2;
    props.content_type = amqp_cstring_bytes("application/json");
  }
  int rc = amqp_basic_publish(conn_, 1, bytes(exchange), bytes(key), mandatory, 0, &props, bytes(body));
  // No broker reply is awaited here; success means the library sent the message, not that it
  // reached a queue.
  if (rc != AMQP_STATUS_OK) error_ = std::string("basic.publish: ") + amqp_error_string2(rc);
  return rc == AMQP_STATUS_OK;
}

void BareConnection::delete_queue(const std::string& name) {
  // Both conditions, if-unused and if-empty, are 0, so the queue goes even with consumers or
  // messages.
  amqp_queue_delete(conn_, 1, bytes(name), 0, 0);
  (void)ok("queue.delete");
}

void BareConnection::delete_exchange(const std::string& name) {
  amqp_exchange_delete(conn_, 1, bytes(name), 0);
  (void)ok("exchange.delete");
}

BaselineResult run_bare_baseline(const BrokerAddress& login, std::uint16_t port, const std::string& queue,
                                 const std::string& event_exchange, const std::string& event_body,
                                 std::uint64_t messages, std::uint16_t prefetch, std::size_t events_per_message,
                                 std::size_t connections, double timeout_seconds) {
  BaselineResult result;
  std::mutex mu;
  std::condition_variable changed;
  std::size_t waiting = 0;  // publishes queued, not yet taken
  std::size_t busy = 0;     // publishes being made
  bool done = false;
  // The cap on queued publishes: prefetch 10 with 3 events per message gives 30. With events to
  // publish, prefetch must be at least 1, or the consumer would wait forever for room.
  const std::size_t limit = static_cast<std::size_t>(prefetch) * events_per_message;
  std::atomic<std::uint64_t> published{0};
  std::string failure;
  double publisher_cpu_ms = 0;  // under mu

  std::vector<std::thread> publishers;
  // At least one publisher runs even for 0 connections, as otherwise nothing would bring `waiting`
  // down and the drain at the end would hang.
  for (std::size_t i = 0; i < std::max<std::size_t>(connections, 1); ++i) {
    publishers.emplace_back([&] {
      BareConnection c;
      // If the connection fails, the thread still takes its share of the work and records the
      // error, so the consumer and the drain don't wait on it forever.
      std::optional<std::string> err = c.open("127.0.0.1", port, login);
      const double cpu_at_start = thread_cpu_ms();
      for (;;) {
        {
          std::unique_lock lock(mu);
          changed.wait(lock, [&] { return waiting > 0 || done; });
          // Woken with nothing waiting means `done` is set, so queued work is finished before a
          // thread leaves.
          if (waiting == 0) {
            publisher_cpu_ms += thread_cpu_ms() - cpu_at_start;
            return;
          }
          // Both counts change under one lock, so the drain can't see them at zero while this
          // publish is still to be made.
          --waiting;
          ++busy;
        }
        changed.notify_all();
        bool fine = !err;
        if (fine) {
          // Channel 1 stays for set-up; each publish gets channel 2, opened and closed.
          amqp_channel_open(c.state(), 2);
          fine = amqp_get_rpc_reply(c.state()).reply_type == AMQP_RESPONSE_NORMAL;
          amqp_basic_properties_t props{};
          props._flags = 0;
          fine = fine && amqp_basic_publish(c.state(), 2, amqp_cstring_bytes(event_exchange.c_str()),
                                            amqp_cstring_bytes(""), 1, 0, &props, bytes(event_body)) == AMQP_STATUS_OK;
          // Waiting for the close lets a broker's refusal of the publish show up as a failure.
          fine = fine && amqp_channel_close(c.state(), 2, AMQP_REPLY_SUCCESS).reply_type == AMQP_RESPONSE_NORMAL;
          amqp_maybe_release_buffers(c.state());
        }
        {
          std::lock_guard lock(mu);
          --busy;
          if (fine) {
            ++published;
          } else if (failure.empty()) {
            failure = err ? *err : "publish failed";
          }
        }
        changed.notify_all();
      }
    });
  }

  BareConnection consumer;
  if (auto err = consumer.open("127.0.0.1", port, login)) {
    result.error = *err;
  } else {
    amqp_basic_qos(consumer.state(), 1, 0, prefetch, 0);
    amqp_get_rpc_reply(consumer.state());
    // The no-ack flag is 0, so the broker expects acks and holds deliveries back at the prefetch
    // limit.
    amqp_basic_consume(consumer.state(), 1, amqp_cstring_bytes(queue.c_str()), amqp_empty_bytes, 0, 0, 0,
                       amqp_empty_table);
    if (amqp_get_rpc_reply(consumer.state()).reply_type != AMQP_RESPONSE_NORMAL) result.error = "basic.consume";
    const double cpu_at_start = thread_cpu_ms();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(timeout_seconds);
    while (result.error.empty() && result.acked < messages && std::chrono::steady_clock::now() < deadline) {
      amqp_envelope_t envelope;
      // Waits a second at most, so the loop gets back to the deadline check when the queue is
      // quiet; that timeout is no error.
      timeval wait{1, 0};
      amqp_maybe_release_buffers(consumer.state());
      auto r = amqp_consume_message(consumer.state(), &envelope, &wait, 0);
      if (r.reply_type == AMQP_RESPONSE_LIBRARY_EXCEPTION && r.library_error == AMQP_STATUS_TIMEOUT) continue;
      if (r.reply_type != AMQP_RESPONSE_NORMAL) {
        result.error = "consume: " + reply_text(r);
        break;
      }
      // Copied out because the envelope is freed before the ack is sent.
      const std::uint64_t tag = envelope.delivery_tag;
      amqp_destroy_envelope(&envelope);
      {
        std::unique_lock lock(mu);
        // Back-pressure: with a limit of 30 and 3 events, 27 waiting lets this message in and 28
        // makes it wait. The ack below follows once the events are queued, not once they are
        // published.
        changed.wait(lock, [&] { return waiting + events_per_message <= limit; });
        waiting += events_per_message;
      }
      changed.notify_all();
      if (amqp_basic_ack(consumer.state(), 1, tag, 0) != AMQP_STATUS_OK) {
        result.error = "basic.ack";
        break;
      }
      ++result.acked;
    }
    result.cpu_ms = thread_cpu_ms() - cpu_at_start;
  }
  {
    // Reached after errors too, so the publishers are always drained and told to stop before the
    // joins.
    std::unique_lock lock(mu);
    changed.wait(lock, [&] { return waiting == 0 && busy == 0; });
    done = true;
  }
  changed.notify_all();
  for (auto& t : publishers) t.join();
  result.published = published.load();
  // Needs no lock, since the threads that wrote it have been joined.
  result.cpu_ms += publisher_cpu_ms;
  // An error on the consuming side takes precedence over the first publish failure.
  if (result.error.empty()) result.error = failure;
  return result;
}

}  // namespace bench_engine
