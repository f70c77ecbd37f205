// Root events made from request messages.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "common/event_factory.hpp"
#include "common/request_data.hpp"
#include "common/shared_struct.hpp"
#include "events_fixtures.hpp"

namespace common {
namespace {

using events_test::account_bytes;
using events_test::swap_message;

// The same swap account goes with all four message types, so name, span id and intent can come
// from the message type alone. The span id is the account address with the suffix joined on
// directly, as in "...PusVFinswap". Note the lower-case r in "Sweep requested", unlike the other
// three names.
TEST(EventFactory, RootNameAndSpanIdFollowTheMessageType) {
  struct Case {
    TransactionExecutionRequestType type;
    const char* name;
    const char* suffix;
    EventIntent intent;
  } cases[] = {
      {TransactionExecutionRequestType::Swap, "Swap Requested", "swap", EventIntent::Swap},
      {TransactionExecutionRequestType::Withdrawal, "Withdrawal Requested", "withdrawal", EventIntent::Withdrawal},
      {TransactionExecutionRequestType::Claim, "Claim Requested", "claim", EventIntent::Claim},
      {TransactionExecutionRequestType::Sweep, "Sweep requested", "sweep", EventIntent::Sweep},
  };
  // The receiving end is kept so that the queue can be checked at the end.
  auto [tx, rx] = make_event_channel();
  // The last argument is the number that appears as employee_id in the attributes.
  EventFactory factory("solana-poller-service", tx, 1);
  auto request = RequestData::deserialize(account_bytes(RequestData::Kind::Swap, 900)).value();
  for (const auto& c : cases) {
    PollerMessage m = swap_message();
    m.type = c.type;
    EventWrapper root = factory.create_event_from_poller_message(m, request);
    const auto& p = root.payload();
    EXPECT_EQ(p.name, c.name);
    EXPECT_EQ(p.span_id, m.request_account_address + c.suffix);
    // Guards the lookup on the next line, which needs attributes to be present and to be an
    // object.
    ASSERT_TRUE(p.attributes && p.attributes->is_object());
    EXPECT_EQ(p.attributes->find("intent")->as_string(), to_string(c.intent));
  }
  EXPECT_EQ(rx.pending(), 0u);  // making a root sends nothing
}

// Covers the fields that don't depend on the message type, then the attributes by position.
TEST(EventFactory, RootFieldsAndAttributeOrder) {
  auto [tx, rx] = make_event_channel();
  EventFactory factory("solana-poller-service", tx, 1);
  // The message's own account bytes say 900, but the decoded request passed beside it says 42161.
  // The last check below expects 42161, so the chain must come from the request and not from the
  // message.
  auto request = RequestData::deserialize(account_bytes(RequestData::Kind::Swap, 42161)).value();
  PollerMessage m = swap_message();
  // A negative start shows that the time is passed on as it is, without clamping.
  m.absolute_start_time_ms = -5;
  EventWrapper root = factory.create_event_from_poller_message(m, request);
  const auto& p = root.payload();

  EXPECT_EQ(p.event_payload_publishing_source, PublishingSource::IntentEngine);
  EXPECT_EQ(p.parent_span_id, std::nullopt);
  EXPECT_EQ(p.started_at_ms, -5);
  // 0 marks a root that is still in progress.
  EXPECT_EQ(p.ended_at_ms, 0);
  EXPECT_EQ(p.error, std::nullopt);
  EXPECT_TRUE(p.is_trace_terminating);

  // Kept as an ordered list of members: the published JSON has a fixed key order, and the checks
  // below read values by index in that order.
  const auto& members = p.attributes->as_object();
  std::vector<std::string> keys;
  for (const auto& member : members) keys.push_back(member.key);
  EXPECT_EQ(keys, (std::vector<std::string>{"request_account_address", "intent", "done_by", "employee_id",
                                            "quorix_tx_hash", "external_chain_tx_hash", "external_chain_id"}));
  EXPECT_EQ(members[0].value.as_string(), m.request_account_address);
  EXPECT_EQ(members[2].value.as_string(), "solana-poller-service");
  EXPECT_EQ(members[3].value.as_u64(), 1u);
  EXPECT_EQ(members[4].value.as_string(), *m.quorix_transaction_hash);
  EXPECT_EQ(members[5].value.as_string(), m.transaction_hash);
  EXPECT_EQ(members[6].value.as_u64(), 42161u);
}

// Deposits hold the chain id at a different offset from the other kinds, so a wrong offset would
// read zeros here. 7 shows that an unknown number is not rejected, and 0xFFFFFFFF that all 32 bits
// survive as 4294967295 and don't turn into -1.
TEST(EventFactory, ChainIdIsReadFromEachAccountLayoutAsStored) {
  struct Case {
    RequestData::Kind kind;
    uint32_t chain_id;
  } cases[] = {
      {RequestData::Kind::Deposit, 8453},        {RequestData::Kind::Swap, 42161},
      {RequestData::Kind::Withdrawal, 900},      {RequestData::Kind::Swap, 7},  // no known chain: written as stored
      {RequestData::Kind::Deposit, 0xFFFFFFFFu},
  };
  auto [tx, rx] = make_event_channel();
  EventFactory factory("base-poller-service", tx, 1);
  for (const auto& c : cases) {
    auto request = RequestData::deserialize(account_bytes(c.kind, c.chain_id)).value();
    // The message stays the same for all cases; the request alone varies.
    auto root = factory.create_event_from_poller_message(swap_message(), request);
    EXPECT_EQ(root.payload().attributes->find("external_chain_id")->as_u64(), c.chain_id);
  }
}

// An absent hash keeps its key and is written as null, so the set of attributes does not change.
// The external hash is still filled in, and a start time of 0 is passed on like any other.
TEST(EventFactory, AbsentQuorixHashIsNull) {
  auto [tx, rx] = make_event_channel();
  EventFactory factory("solana-poller-service", tx, 1);
  auto request = RequestData::deserialize(account_bytes(RequestData::Kind::Swap, 900)).value();
  PollerMessage m = swap_message();
  m.quorix_transaction_hash.reset();
  m.absolute_start_time_ms = 0;
  auto root = factory.create_event_from_poller_message(m, request);
  EXPECT_TRUE(root.payload().attributes->find("quorix_tx_hash")->is_null());
  EXPECT_EQ(root.payload().attributes->find("external_chain_tx_hash")->as_string(), m.transaction_hash);
  EXPECT_EQ(root.payload().started_at_ms, 0);
}

}  // namespace
}  // namespace common
