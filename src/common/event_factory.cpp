/*
 * Builds the root event of a request's trace. The message supplies account, kind, hashes and start
 * time, the request supplies the chain id, and the factory adds its service name, employee id and
 * sender. The returned EventWrapper can then derive child events and send them through that
 * sender.
 */
#include "common/event_factory.hpp"

#include "common/request_data.hpp"
#include "common/shared_struct.hpp"

namespace common {

namespace {

EventName root_name(TransactionExecutionRequestType type) {
  switch (type) {
    case TransactionExecutionRequestType::Swap: return EventName::SwapRequested;
    case TransactionExecutionRequestType::Withdrawal: return EventName::WithdrawalRequested;
    case TransactionExecutionRequestType::Claim: return EventName::ClaimRequested;
    case TransactionExecutionRequestType::Sweep: return EventName::SweepRequested;
  }
  return EventName::SwapRequested;
}

}  // namespace

EventWrapper EventFactory::create_event_from_poller_message(const PollerMessage& message,
                                                            const RequestData& request) const {
  // The intent is cast by number, so EventIntent must keep the ordinals of
  // TransactionExecutionRequestType; otherwise it would contradict the name that root_name() picks
  // by case.
  MinimalIntentEngineEventAttributes attributes{
      .request_account_address = message.request_account_address,
      .intent = static_cast<EventIntent>(static_cast<uint8_t>(message.type)),
      .done_by = done_by_,
      .employee_id = employee_id_,
      .quorix_tx_hash = message.quorix_transaction_hash,
      .external_chain_tx_hash = message.transaction_hash,
      .external_chain_id = request.chain_id(),
  };

  GenericOtelEventPayload root;
  root.event_payload_publishing_source = PublishingSource::IntentEngine;
  // Same id for every delivery of one request account and kind, so redeliveries
  // and requeues join the same trace.
  root.span_id = message.request_account_address + to_string(message.type);
  root.parent_span_id = std::nullopt;
  root.started_at_ms = message.absolute_start_time_ms;
  // create_child_event() copies this 0, and end_and_send_event() fills in the real end time.
  root.ended_at_ms = 0;
  root.name = to_string(root_name(message.type));
  root.error = std::nullopt;
  root.is_trace_terminating = true;
  root.attributes = attributes.to_json();
  return EventWrapper(std::move(root), sender_);
}

}  // namespace common
