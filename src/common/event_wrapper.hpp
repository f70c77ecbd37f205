#pragma once
// The process-wide event channel, its bounded backlog, and EventWrapper, a
// checkpoint event in progress.
//
// A step makes a child from its parent's wrapper, does its work and ends the
// child: ending stamps a copy of the payload and pushes it onto the event
// channel, whose one receiver is the event publisher task. The wrapper's own
// payload never changes, so a wrapper may be ended any number of times (each
// end sends its own event) and dropping it unended sends nothing.
//
// Ending never waits. The events not yet published (queued, or taken by a
// batch task whose publish has not finished) form the backlog, bounded by a
// count and a byte figure: an event beyond the bound is dropped at once and
// counted, and the publisher reports the count (see event_publisher.hpp).
// This keeps a broker outage from growing the process without end. The
// backlog also counts the events that have left it, so the consume loop can
// keep its pace to the publisher's (poller_pace.hpp) well before the bound,
// and apart from them those that were published.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "common/checkpoint_event_struct.hpp"
#include "platform/core/result.hpp"
#include "platform/runtime/channel.hpp"

namespace common {

// The bound on the backlog; the bytes are approx_json_size() figures.
struct EventBacklogLimits {
  std::size_t max_events = 20000;
  std::size_t max_bytes = std::size_t{16} << 20;
};

struct EventBacklogStatus {
  std::size_t events = 0;  // queued or being published
  std::size_t bytes = 0;
  uint64_t dropped = 0;    // over the bound since the channel was made
  uint64_t released = 0;   // left the backlog since the channel was made
  uint64_t published = 0;  // of those, the ones whose publish succeeded
};

// The backlog's counters, shared by every sender, the receiver and the batch
// tasks. Lock-free: senders on any thread admit, batch tasks release.
class EventBacklog {
 public:
  explicit EventBacklog(EventBacklogLimits limits) : limits_(limits) {}

  // Counts one event of `bytes` in, or refuses it when it would go beyond
  // either bound.
  bool try_admit(std::size_t bytes);
  // One event refused.
  void count_dropped();
  // One admitted event of `bytes` has left: published, failed or never queued.
  // Only a published one counts as the publisher's progress (status().published):
  // a publish that fails has moved no event.
  void release(std::size_t bytes, bool published);
  // Events dropped since the last call.
  uint64_t take_dropped() { return unreported_.exchange(0); }

  EventBacklogStatus status() const;
  const EventBacklogLimits& limits() const { return limits_; }

 private:
  // Takes back what try_admit counted for an event it then refused.
  void undo_admit(std::size_t bytes);

  const EventBacklogLimits limits_;
  std::atomic<std::size_t> events_{0};
  std::atomic<std::size_t> bytes_{0};
  std::atomic<uint64_t> dropped_{0};
  std::atomic<uint64_t> unreported_{0};
  std::atomic<uint64_t> released_{0};
  std::atomic<uint64_t> published_{0};
};

struct EventChannel;
EventChannel make_event_channel(EventBacklogLimits limits);

// The sending side: copyable, one atomic count per copy. `send` never waits;
// it fails with "channel closed" once the receiver is gone. An event the
// backlog has no room for is dropped and counted, and `send` still succeeds:
// the caller's request goes on as if the event had been queued.
class EventSender {
 public:
  EventSender() = default;

  platform::Status send(GenericOtelEventPayload event);
  bool is_closed() const;
  // The backlog as it is now (zero for a sender of no channel).
  EventBacklogStatus backlog() const;

 private:
  friend EventChannel make_event_channel(EventBacklogLimits limits);
  struct Shared {
    platform::runtime::Sender<GenericOtelEventPayload> tx;
    std::shared_ptr<EventBacklog> backlog;
  };
  explicit EventSender(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}
  // The channel's one platform sender: the channel closes when the last copy goes.
  std::shared_ptr<Shared> shared_;
};

// The receiving side: move-only, one per channel. `recv_many(n)` waits while
// the channel is empty and open, then takes up to n events in send order; it
// returns nothing once every sender is gone and the queue is drained. Taken
// events stay in the backlog until `backlog()->release` is called for each.
class EventReceiver {
 public:
  EventReceiver(EventReceiver&&) noexcept = default;
  EventReceiver& operator=(EventReceiver&&) noexcept = default;

  boost::asio::awaitable<std::vector<GenericOtelEventPayload>> recv_many(std::size_t limit);
  // Events queued right now (not those already taken).
  std::size_t pending() const { return rx_.pending(); }
  const std::shared_ptr<EventBacklog>& backlog() const { return backlog_; }

 private:
  friend EventChannel make_event_channel(EventBacklogLimits limits);
  EventReceiver(platform::runtime::Receiver<GenericOtelEventPayload> rx, std::shared_ptr<EventBacklog> backlog)
      : rx_(std::move(rx)), backlog_(std::move(backlog)) {}
  platform::runtime::Receiver<GenericOtelEventPayload> rx_;
  std::shared_ptr<EventBacklog> backlog_;
};

struct EventChannel {
  EventSender sender;
  EventReceiver receiver;
};

// A new event channel with its backlog bound.
EventChannel make_event_channel(EventBacklogLimits limits);
inline EventChannel make_event_channel() { return make_event_channel(EventBacklogLimits{}); }

class EventWrapper {
 public:
  EventWrapper(GenericOtelEventPayload payload, EventSender sender)
      : payload_(std::move(payload)), sender_(std::move(sender)) {}

  const GenericOtelEventPayload& payload() const { return payload_; }
  const EventSender& sender() const { return sender_; }

  // A sub-step of this event: the same payload with this span as parent, a new
  // random v4 UUID as span id, `name`'s text and the current time as start, and
  // its own handle to the channel. Sends nothing; cannot fail.
  EventWrapper create_child_event(EventName name) const;

  // Sends a copy with `error`, the current time as end and the flag. Never
  // waits; fails with "channel closed" when the receiver is gone.
  platform::Status end_and_send_event(std::optional<std::string> error, bool is_trace_terminating) const;

 private:
  GenericOtelEventPayload payload_;
  // Sending does not change the wrapper as the program sees it.
  mutable EventSender sender_;
};

// A random version 4 UUID in lower-case hyphenated text (36 characters), from a
// per-thread CSPRNG that the OS seeds and reseeds.
std::string new_span_id();

}  // namespace common
