#pragma once
// Checkpoint events: one span of a request's trace as it travels to the event
// exchange (GenericOtelEventPayload), the closed vocabularies that events carry
// (EventName, MicroserviceName, EventIntent, PublishingSource) and the attribute
// record of a trace's root (MinimalIntentEngineEventAttributes).
//
// The texts of the tables are consumed by the outside trace collector, so they
// are kept byte for byte.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/json/value.hpp"

namespace common {

// Which kind of service published an event; this program always uses IntentEngine.
enum class PublishingSource : uint8_t { IntentEngine = 0, DepositIndexer = 1, QuorixProgramIndexer = 2 };

// The member name, which is also the JSON text.
std::string_view to_string(PublishingSource source);

// The 46 step names; the numbering is part of the vocabulary.
enum class EventName : uint8_t {
  ExecuteSwapOnExternalChain = 0,
  ExecuteWithdrawalOnExternalChain = 1,
  ExecuteInvalidationOnExternalChain = 2,
  WithdrawalRequested = 3,
  SendWithdrawalRequestToQuorix = 4,
  SendSwapRequestToQuorix = 5,
  SendClaimRequestToQueue = 6,
  ClaimValidation = 7,
  SwapRequested = 8,
  ClaimRequested = 9,
  GetQuote = 10,
  GetBlsSignature = 11,
  GetMerkleRoot = 12,
  CraftInitiateDeferredRequestTransaction = 13,
  CraftWithdrawalTransaction = 14,
  CraftInvalidateRequestTransaction = 15,
  CraftCreateOrAppendMerkleProofHashesBufferTransaction = 16,
  CraftSwapTransaction = 17,
  SendTransaction = 18,
  SimulateJitoBundle = 19,
  FannedOutJitoBundleSubmission = 20,
  FannedOutSolanaTransactionSubmission = 21,
  JitoBundleIdSubmissionVerification = 22,
  SendQuorixTransaction = 23,
  GetQuorixPdaAccountData = 24,
  GetQuorixMintAccountData = 25,
  SendWithdrawalJob = 26,
  CheckAndCompleteRequest = 27,
  CheckTransactionStatus = 28,
  FillCompleteData = 29,
  SendCompleteDataToQuorix = 30,
  RequeuePollerMessage = 31,
  DeserializingRequestAccountData = 32,
  VerifyIfTokenHasTransferTaxExtension = 33,
  GettingTransactionFromExternalChain = 34,
  CheckingTransactionStatusOnExternalChain = 35,
  GetRequestDataFromQuorix = 36,
  DepositSighted = 37,
  SweepRequested = 38,
  SendSweepRequestToQueue = 39,
  ExecuteSweepOnExternalChain = 40,
  CraftSweepTransaction = 41,
  GetLatestQuorixBlockhash = 42,
  SimulateQuorixTransaction = 43,
  GetTransactionStatusFromQuorix = 44,
  DepositCompleted = 45,
};
inline constexpr int kEventNameCount = 46;

// The step text, e.g. "Check and complete request".
std::string to_string(EventName name);
std::string_view text(EventName name);

// The 11 service names that events carry as `done_by`.
enum class MicroserviceName : uint8_t {
  RunnerApiService = 0,
  BaseStrategyService = 1,
  ArbitrumStrategyService = 2,
  SuiStrategyService = 3,
  SolanaStrategyService = 4,
  ArbitrumPollerService = 5,
  BasePollerService = 6,
  SuiPollerService = 7,
  SolanaPollerService = 8,
  DepositIndexerService = 9,
  QuorixProgramIndexer = 10,
};
inline constexpr int kMicroserviceNameCount = 11;

// The service text, e.g. "solana-poller-service".
std::string to_string(MicroserviceName name);
std::string_view text(MicroserviceName name);

// The request's intent; ordinals match TransactionExecutionRequestType.
enum class EventIntent : uint8_t { Swap = 0, Withdrawal = 1, Claim = 2, Sweep = 3 };

// The member name, which is also the JSON text.
std::string_view to_string(EventIntent intent);

// The attributes of a trace's root; every event of the trace carries them.
struct MinimalIntentEngineEventAttributes {
  std::string request_account_address;
  EventIntent intent = EventIntent::Swap;
  std::string done_by;
  uint32_t employee_id = 0;
  std::optional<std::string> quorix_tx_hash;
  std::optional<std::string> external_chain_tx_hash;
  uint32_t external_chain_id = 0;

  // An object with the seven keys in declaration order; absent texts as null.
  platform::json::Value to_json() const;
};

// The attributes of an event: a JSON value fixed when it is set, together with
// its compact text, written once. Every event of a trace carries its root's
// attributes, so copies share the one immutable value instead of copying the
// tree per event; as nothing can change it, a copy still reads as a deep one.
class EventAttributes {
 public:
  EventAttributes() = default;  // absent
  EventAttributes(std::nullopt_t) {}
  EventAttributes(platform::json::Value value);

  bool has_value() const { return shared_ != nullptr; }
  explicit operator bool() const { return has_value(); }
  // The value; only when present.
  const platform::json::Value& operator*() const { return shared_->value; }
  const platform::json::Value* operator->() const { return &shared_->value; }
  // Its compact JSON text; only when present.
  const std::string& json() const { return shared_->text; }

  // Both absent, or equal values.
  friend bool operator==(const EventAttributes& a, const EventAttributes& b);

 private:
  struct Shared {
    platform::json::Value value;
    std::string text;
  };
  std::shared_ptr<const Shared> shared_;
};

// One checkpoint event. A plain value: copies read as deep ones (the
// attributes are immutable and shared). Field order is the JSON key order.
struct GenericOtelEventPayload {
  PublishingSource event_payload_publishing_source = PublishingSource::IntentEngine;
  std::string span_id;
  std::optional<std::string> parent_span_id;  // absent on a root
  int64_t started_at_ms = 0;                  // ms since the Unix epoch, UTC
  int64_t ended_at_ms = 0;                    // 0 while in progress
  std::string name;                           // an EventName text
  std::optional<std::string> error;           // absent on success
  bool is_trace_terminating = false;
  EventAttributes attributes;

  GenericOtelEventPayload clone() const { return *this; }

  // Compact JSON: the nine keys in order, absent values as null, attribute
  // object keys in insertion order. Cannot fail.
  std::string serialize() const;
  void serialize_to(std::string& out) const;

  // About the length of serialize()'s text, from the fields' lengths alone (no
  // escapes counted), so the same event always gives the same figure. The
  // event backlog counts its bytes with it.
  std::size_t approx_json_size() const;
};

// Milliseconds since the Unix epoch from the UTC wall clock, truncated.
int64_t now_ms();

}  // namespace common
