#pragma once
// The process-wide event channel and EventWrapper, a checkpoint event in
// progress.
//
// A step makes a child from its parent's wrapper, does its work and ends the
// child: ending stamps a copy of the payload and pushes it onto the unbounded
// event channel, whose one receiver is the event publisher task. The wrapper's
// own payload never changes, so a wrapper may be ended any number of times (each
// end sends its own event) and dropping it unended sends nothing.

#include <optional>
#include <string>

#include "common/checkpoint_event_struct.hpp"
#include "platform/core/result.hpp"
#include "platform/runtime/channel.hpp"

namespace common {

// The event channel: unbounded, many senders (the factory and every wrapper),
// one receiver (the event publisher task). `send` never waits and fails with
// "channel closed" once the receiver is gone; the receiver's batch receive
// returns nothing once every sender is gone and the queue is drained.
using EventSender = platform::runtime::Sender<GenericOtelEventPayload>;
using EventReceiver = platform::runtime::Receiver<GenericOtelEventPayload>;

struct EventChannel {
  EventSender sender;
  EventReceiver receiver;
};

// A new unbounded channel of checkpoint events.
EventChannel make_event_channel();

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
  platform::Status end_and_send_event(std::optional<std::string> error,
                                      bool is_trace_terminating) const;

 private:
  GenericOtelEventPayload payload_;
  // Sending does not change the wrapper as the program sees it.
  mutable EventSender sender_;
};

// A random version 4 UUID in lower-case hyphenated text (36 characters), from a
// per-thread CSPRNG that the OS seeds and reseeds.
std::string new_span_id();

}  // namespace common
