// The exact JSON bodies that the trace collector reads.
#include <gtest/gtest.h>

#include <string>

#include "common/event_factory.hpp"
#include "common/request_data.hpp"
#include "common/shared_struct.hpp"
#include "events_fixtures.hpp"

namespace common {
namespace {

using events_test::account_bytes;
using events_test::swap_message;

// The body is compared as one whole string, so a change in key order, spacing or the spelling of a
// null fails this test even when the JSON means the same.
TEST(EventJson, GoldenSwapRoot) {
  auto [tx, rx] = make_event_channel();
  EventFactory factory("solana-poller-service", tx, 1);
  auto request = RequestData::deserialize(account_bytes(RequestData::Kind::Swap, 900)).value();
  EventWrapper root = factory.create_event_from_poller_message(swap_message(), request);
  EXPECT_EQ(root.payload().serialize(), events_test::kGoldenSwapRoot);
}

// The message type decides the name, the intent and the span id suffix, even though the request
// data is a deposit: the account address with "sweep" appended becomes the span id. The chain id
// comes from the request data, so the 8453 given to the account bytes returns as
// external_chain_id.
TEST(EventJson, GoldenSweepRootOfDepositAccountWithoutQuorixHash) {
  auto [tx, rx] = make_event_channel();
  EventFactory factory("base-poller-service", tx, 1);
  auto request = RequestData::deserialize(account_bytes(RequestData::Kind::Deposit, 8453)).value();
  PollerMessage m = swap_message();
  m.type = TransactionExecutionRequestType::Sweep;
  // An unset hash must still appear in the body as a null, not as a missing key.
  m.quorix_transaction_hash.reset();
  // A negative start time passes through unchanged and comes out as started_at_ms -1.
  m.absolute_start_time_ms = -1;
  EventWrapper root = factory.create_event_from_poller_message(m, request);
  EXPECT_EQ(root.payload().serialize(),
            "{\"event_payload_publishing_source\":\"IntentEngine\","
            "\"span_id\":\"9xQeWvG816bUx9EPjHmaT23yvVM2ZWbrrpZb9PusVFinsweep\","
            "\"parent_span_id\":null,\"started_at_ms\":-1,\"ended_at_ms\":0,"
            "\"name\":\"Sweep requested\",\"error\":null,\"is_trace_terminating\":true,"
            "\"attributes\":{\"request_account_address\":\"9xQeWvG816bUx9EPjHmaT23yvVM2ZWbrrpZb9PusVFin\","
            "\"intent\":\"Sweep\",\"done_by\":\"base-poller-service\",\"employee_id\":1,"
            "\"quorix_tx_hash\":null,"
            "\"external_chain_tx_hash\":"
            "\"5VERv8NMvzbJMEkV8xnrLkEaWRtSz9CosKDYjCJjBRnbJLgp8uirBgmQpjKhoR4tjF3ZpRzrFmBV6UjKdiSZkQUW\","
            "\"external_chain_id\":8453}}");
}

TEST(EventJson, ErrorTextIsEscapedAndAbsentAttributesAreNull) {
  GenericOtelEventPayload p;
  p.event_payload_publishing_source = PublishingSource::QuorixProgramIndexer;
  p.span_id = "s";
  p.parent_span_id = "p";
  // The two extremes show that times are written as full 64-bit integers. Passed through a double,
  // INT64_MAX would be rounded and end in 808 instead of 807.
  p.started_at_ms = INT64_MIN;
  p.ended_at_ms = INT64_MAX;
  p.name = "Send transaction";
  p.error = std::string("bad \"sig\" \\ path\n\t\x01 caf\xc3\xa9 a/b");
  p.is_trace_terminating = false;
  EXPECT_EQ(p.serialize(),
            "{\"event_payload_publishing_source\":\"QuorixProgramIndexer\",\"span_id\":\"s\","
            "\"parent_span_id\":\"p\",\"started_at_ms\":-9223372036854775808,"
            "\"ended_at_ms\":9223372036854775807,\"name\":\"Send transaction\","
            "\"error\":\"bad \\\"sig\\\" \\\\ path\\n\\t\\u0001 caf\xc3\xa9 a/b\","
            "\"is_trace_terminating\":false,\"attributes\":null}");
}

// The grandchild names its direct parent, not the root, while the attributes come down from the
// root through both steps.
TEST(EventJson, SentChildOfChildCarriesParentsAndRootAttributes) {
  auto [tx, rx] = make_event_channel();
  EventFactory factory("solana-poller-service", tx, 1);
  auto request = RequestData::deserialize(account_bytes(RequestData::Kind::Swap, 900)).value();
  EventWrapper root = factory.create_event_from_poller_message(swap_message(), request);
  EventWrapper check = root.create_child_event(EventName::CheckAndCompleteRequest);
  EventWrapper status = check.create_child_event(EventName::CheckTransactionStatus);
  ASSERT_TRUE(status.end_and_send_event(std::string("Transaction not found"), false).ok());
  ASSERT_EQ(rx.pending(), 1u);

  auto sent = events_test::drain(rx);
  ASSERT_EQ(sent.size(), 1u);
  const auto& p = status.payload();
  // The span id and start time can be read from the wrapper after the send, because ending fills
  // in a copy. The end time exists only in that copy, so it is taken from the drained event.
  std::string expected = events_test::child_json(p.span_id, check.payload().span_id, p.started_at_ms,
                                                 sent[0].ended_at_ms, "Check transaction status",
                                                 "\"Transaction not found\"", false);
  EXPECT_EQ(sent[0].serialize(), expected);
}

}  // namespace
}  // namespace common
