#pragma once
// EventFactory turns a request message into the root checkpoint event of its
// trace. The root's span id is the request account address followed by the
// request kind ("...swap"), so every delivery of one request shares it; its
// start is the message's upstream start time and its attributes name the
// request, the serving service and the chain id stored in the account.

#include <cstdint>
#include <string>

#include "common/event_wrapper.hpp"

namespace common {

struct PollerMessage;
class RequestData;

class EventFactory {
 public:
  EventFactory(std::string done_by, EventSender sender, uint8_t employee_id)
      : done_by_(std::move(done_by)), sender_(std::move(sender)), employee_id_(employee_id) {}

  // The root event; sends nothing, cannot fail. The chain id comes from
  // `request` as stored, known or not.
  EventWrapper create_event_from_poller_message(const PollerMessage& message, const RequestData& request) const;

  const std::string& done_by() const { return done_by_; }
  // The backlog of the factory's event channel, as it is now.
  EventBacklogStatus backlog() const { return sender_.backlog(); }
  uint8_t employee_id() const { return employee_id_; }

 private:
  std::string done_by_;
  EventSender sender_;
  uint8_t employee_id_;
};

}  // namespace common
