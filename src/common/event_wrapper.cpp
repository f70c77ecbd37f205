#include "common/event_wrapper.hpp"

#include <openssl/rand.h>
#include <pthread.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <random>

#include <boost/uuid/uuid.hpp>
#include <boost/uuid/uuid_io.hpp>

namespace common {

namespace {

// Bumped in a forked child, so that no thread there hands out bytes its
// parent also held.
std::atomic<uint64_t> g_fork_generation{0};

// Random bytes for ids, drawn from RAND_bytes in blocks: each call of it
// checks for a fork with getpid, a system call, which per id is a cost of
// its own. The bytes stay those of OpenSSL's per-thread DRBG (seeded and
// reseeded from the OS), each handed out once.
bool take_buffered_random(uint8_t* out, size_t n) {
  static const bool watching_forks [[maybe_unused]] =
      pthread_atfork(nullptr, nullptr, [] { g_fork_generation.fetch_add(1, std::memory_order_relaxed); }) == 0;
  struct Block {
    std::array<uint8_t, 4096> bytes;
    size_t used = sizeof bytes;
    uint64_t generation = 0;
  };
  thread_local Block block;
  const uint64_t generation = g_fork_generation.load(std::memory_order_relaxed);
  if (block.generation != generation || block.bytes.size() - block.used < n) {
    if (RAND_bytes(block.bytes.data(), static_cast<int>(block.bytes.size())) != 1) return false;
    block.used = 0;
    block.generation = generation;
  }
  std::memcpy(out, block.bytes.data() + block.used, n);
  block.used += n;
  return true;
}

void fill_random(std::array<uint8_t, 16>& bytes) {
  if (take_buffered_random(bytes.data(), bytes.size())) return;
  // The DRBG failing means the OS source failed too; the kernel's device is
  // the last resort, so an event never goes without an id.
  thread_local std::random_device device;
  for (size_t i = 0; i < bytes.size(); i += 4) {
    uint32_t word = device();
    for (size_t j = 0; j < 4; ++j) bytes[i + j] = static_cast<uint8_t>(word >> (8 * j));
  }
}

platform::Error channel_closed() { return platform::Error("channel closed"); }

}  // namespace

bool EventBacklog::try_admit(std::size_t bytes) {
  // The count never goes beyond its bound, even for a moment; the bytes are
  // added first and taken back when they do not fit, so two senders racing
  // for the last room cannot both get it.
  std::size_t events = events_.load(std::memory_order_relaxed);
  do {
    if (events >= limits_.max_events) return false;
  } while (!events_.compare_exchange_weak(events, events + 1, std::memory_order_relaxed));
  const std::size_t bytes_before = bytes_.fetch_add(bytes, std::memory_order_relaxed);
  if (bytes_before + bytes <= limits_.max_bytes) return true;
  undo_admit(bytes);
  return false;
}

void EventBacklog::undo_admit(std::size_t bytes) {
  events_.fetch_sub(1, std::memory_order_relaxed);
  bytes_.fetch_sub(bytes, std::memory_order_relaxed);
}

void EventBacklog::count_dropped() {
  dropped_.fetch_add(1, std::memory_order_relaxed);
  unreported_.fetch_add(1, std::memory_order_relaxed);
}

void EventBacklog::release(std::size_t bytes, bool published) {
  undo_admit(bytes);
  released_.fetch_add(1, std::memory_order_relaxed);
  if (published) published_.fetch_add(1, std::memory_order_relaxed);
}

EventBacklogStatus EventBacklog::status() const {
  return EventBacklogStatus{.events = events_.load(std::memory_order_relaxed),
                            .bytes = bytes_.load(std::memory_order_relaxed),
                            .dropped = dropped_.load(std::memory_order_relaxed),
                            .released = released_.load(std::memory_order_relaxed),
                            .published = published_.load(std::memory_order_relaxed)};
}

platform::Status EventSender::send(GenericOtelEventPayload event) {
  if (!shared_) return channel_closed();
  EventBacklog& backlog = *shared_->backlog;
  const std::size_t bytes = event.approx_json_size();
  if (!backlog.try_admit(bytes)) {
    // A closed channel says so, full or not.
    if (shared_->tx.is_closed()) return channel_closed();
    backlog.count_dropped();
    return {};
  }
  platform::Status sent = shared_->tx.send(std::move(event));
  if (!sent.ok()) backlog.release(bytes, false);
  return sent;
}

bool EventSender::is_closed() const { return !shared_ || shared_->tx.is_closed(); }

EventBacklogStatus EventSender::backlog() const { return shared_ ? shared_->backlog->status() : EventBacklogStatus{}; }

boost::asio::awaitable<std::vector<GenericOtelEventPayload>> EventReceiver::recv_many(std::size_t limit) {
  return rx_.recv_many(limit);
}

EventChannel make_event_channel(EventBacklogLimits limits) {
  auto [tx, rx] = platform::runtime::unbounded_channel<GenericOtelEventPayload>();
  auto backlog = std::make_shared<EventBacklog>(limits);
  auto shared = std::make_shared<EventSender::Shared>(EventSender::Shared{std::move(tx), backlog});
  return EventChannel{EventSender(std::move(shared)), EventReceiver(std::move(rx), std::move(backlog))};
}

std::string new_span_id() {
  std::array<uint8_t, 16> b;
  fill_random(b);
  boost::uuids::uuid id;
  std::memcpy(id.data, b.data(), b.size());
  id.data[6] = static_cast<uint8_t>((id.data[6] & 0x0f) | 0x40);  // version 4
  id.data[8] = static_cast<uint8_t>((id.data[8] & 0x3f) | 0x80);  // RFC 4122 variant
  return boost::uuids::to_string(id);
}

EventWrapper EventWrapper::create_child_event(EventName name) const {
  // Field by field rather than a copy that is then overwritten: the span id,
  // parent and name are new, and the attributes are shared.
  GenericOtelEventPayload child;
  child.event_payload_publishing_source = payload_.event_payload_publishing_source;
  child.span_id = new_span_id();
  child.parent_span_id = payload_.span_id;
  child.started_at_ms = now_ms();
  child.ended_at_ms = payload_.ended_at_ms;
  child.name = text(name);
  child.error = payload_.error;
  child.is_trace_terminating = payload_.is_trace_terminating;
  child.attributes = payload_.attributes;
  return EventWrapper(std::move(child), sender_);
}

platform::Status EventWrapper::end_and_send_event(std::optional<std::string> error, bool is_trace_terminating) const {
  GenericOtelEventPayload sent;
  sent.event_payload_publishing_source = payload_.event_payload_publishing_source;
  sent.span_id = payload_.span_id;
  sent.parent_span_id = payload_.parent_span_id;
  sent.started_at_ms = payload_.started_at_ms;
  sent.ended_at_ms = now_ms();
  sent.name = payload_.name;
  sent.error = std::move(error);
  sent.is_trace_terminating = is_trace_terminating;
  sent.attributes = payload_.attributes;
  return sender_.send(std::move(sent));
}

}  // namespace common
