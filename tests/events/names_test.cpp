// The step and service vocabularies are read by the outside trace collector,
// so every text is checked character for character.
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "common/checkpoint_event_struct.hpp"

namespace common {
namespace {

// The place of a text in this list is the number of its enumerator, so a new member has to be
// added at the same position in both. Spelling is uneven on purpose of the check: "Swap Requested"
// but "Sweep requested", "Simulate Jito bundle" but "Fanned out jito bundle submission". Tidying
// one of them here would break the match.
TEST(EventNameTable, EveryTextInOrder) {
  const char* expected[] = {
      "Execute swap on external chain",
      "Execute withdrawal on external chain",
      "Execute invalidation on external chain",
      "Withdrawal Requested",
      "Send withdrawal request to Quorix",
      "Send swap request to Quorix",
      "Send claim request to queue",
      "Claim validation",
      "Swap Requested",
      "Claim Requested",
      "Get quote",
      "Get BLS signature",
      "Get merkle root",
      "Craft initiate deferred request transaction",
      "Craft withdrawal transaction",
      "Craft invalidate request transaction",
      "Craft create or append merkle proof hashes buffer transaction",
      "Craft swap transaction",
      "Send transaction",
      "Simulate Jito bundle",
      "Fanned out jito bundle submission",
      "Fanned out solana transaction submission",
      "Jito bundle id submission verification",
      "Send Quorix transaction",
      "Get Quorix PDA account data",
      "Get Quorix mint account data",
      "Send withdrawal job",
      "Check and complete request",
      "Check transaction status",
      "Fill complete data",
      "Send complete data to Quorix",
      "Requeue poller message",
      "Deserializing request account data",
      "Verify if token has transfer tax extension",
      "Getting transaction from external chain",
      "Checking transaction status on external chain",
      "Get request data from Quorix",
      "Deposit sighted",
      "Sweep requested",
      "Send sweep request to queue",
      "Execute sweep on external chain",
      "Craft sweep transaction",
      "Get latest Quorix blockhash",
      "Simulate Quorix transaction",
      "Get transaction status from Quorix",
      "Deposit completed",
  };
  // Stops the build when a member is added without its text, and keeps the loop below inside the
  // array.
  static_assert(std::size(expected) == kEventNameCount);
  for (int i = 0; i < kEventNameCount; ++i) {
    // Casting the index reaches members without naming them; the index in the message tells which
    // one differs.
    EXPECT_EQ(to_string(static_cast<EventName>(i)), expected[i]) << "member " << i;
  }
  // Spot checks that the enumerators sit at their numbers.
  EXPECT_EQ(to_string(EventName::CheckAndCompleteRequest), "Check and complete request");
  // The loop works on numbers and would not notice two enumerator names trading places along with
  // their meaning. These checks go by name: this one is member 36, and DepositCompleted is member
  // 45, the last.
  EXPECT_EQ(to_string(EventName::GetRequestDataFromQuorix), "Get request data from Quorix");
  EXPECT_EQ(to_string(EventName::DepositCompleted), "Deposit completed");
}

// Works like the table above, for the 11 service names. The last one, "quorix-program-indexer",
// has no "-service" ending, so the texts can't be derived from one pattern.
TEST(MicroserviceNameTable, EveryTextInOrder) {
  const char* expected[] = {
      "runner-api-service",      "base-strategy-service",   "arbitrum-strategy-service", "sui-strategy-service",
      "solana-strategy-service", "arbitrum-poller-service", "base-poller-service",       "sui-poller-service",
      "solana-poller-service",   "deposit-indexer-service", "quorix-program-indexer",
  };
  // As above, ties the list length to the enum so that the loop stays in bounds.
  static_assert(std::size(expected) == kMicroserviceNameCount);
  for (int i = 0; i < kMicroserviceNameCount; ++i) {
    EXPECT_EQ(to_string(static_cast<MicroserviceName>(i)), expected[i]) << "member " << i;
  }
  // Ties a name to its place, member 8; the same text is the done_by value in the golden event
  // JSON.
  EXPECT_EQ(to_string(MicroserviceName::SolanaPollerService), "solana-poller-service");
}

// Here the text equals the enumerator's own spelling, so renaming a member invites a change to its
// text too. These texts end up in the published JSON, as the intent attribute and as the
// publishing source, so they have to stay as they are even if an enumerator is renamed.
TEST(EnumTexts, IntentAndSourceUseMemberNames) {
  EXPECT_EQ(to_string(EventIntent::Swap), "Swap");
  EXPECT_EQ(to_string(EventIntent::Withdrawal), "Withdrawal");
  EXPECT_EQ(to_string(EventIntent::Claim), "Claim");
  EXPECT_EQ(to_string(EventIntent::Sweep), "Sweep");
  EXPECT_EQ(to_string(PublishingSource::IntentEngine), "IntentEngine");
  EXPECT_EQ(to_string(PublishingSource::DepositIndexer), "DepositIndexer");
  EXPECT_EQ(to_string(PublishingSource::QuorixProgramIndexer), "QuorixProgramIndexer");
}

}  // namespace
}  // namespace common
