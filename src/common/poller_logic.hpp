#pragma once
// PollerLogic: what the generic poller needs of a chain logic.
//
// One operation, `process_message(message, request, event)`:
//  - `message` is borrowed for the call only: the logic copies what it needs
//    before returning, so the caller may drop the message without awaiting;
//  - `request` and `event` are handed over by value; `event` is the caller's
//    "Check transaction status" wrapper, used as the parent of the logic's own
//    events and never ended by the logic (the caller ends its own copy);
//  - the result is a lazy coroutine (nothing runs until it is awaited) that
//    may resume on any worker thread and completes with a partial
//    CompleteData of the kind the message's `type` names (chain id Solana,
//    empty request ids and mints, a placeholder user) or with the general
//    error value, which is final for this attempt.
// A logic is copied for every poller and every per-delivery task, so it must
// be cheap to copy; copies share their clients.

#include <concepts>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "common/event_wrapper.hpp"
#include "common/request_data.hpp"
#include "common/shared_struct.hpp"
#include "platform/core/result.hpp"

namespace common::shared_struct {

using ProcessMessageResult = boost::asio::awaitable<platform::Result<CompleteData>>;

template <class T>
concept PollerLogic = std::copy_constructible<T> &&
    requires(const T& logic, const PollerMessage& message, RequestData request, EventWrapper event) {
  { logic.process_message(message, std::move(request), std::move(event)) } -> std::same_as<ProcessMessageResult>;
};

}  // namespace common::shared_struct

namespace common {
using shared_struct::PollerLogic;
using shared_struct::ProcessMessageResult;
}  // namespace common
