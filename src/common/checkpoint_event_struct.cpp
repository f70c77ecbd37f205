/*
 * Turns checkpoint events and their vocabularies into the text that gets published. Enum values
 * map to fixed strings, by table index or by switch, with an empty or default text for a value
 * outside the enum. Root attributes become a JSON tree in to_json(); EventAttributes renders that
 * tree to text once, and serialize_to() splices the finished text into each event that shares it.
 * The size estimate from approx_json_size() serves both the buffer reservation here and the event
 * backlog's byte count.
 */
#include "common/checkpoint_event_struct.hpp"

#include <array>
#include <chrono>

#include "platform/json/write.hpp"

namespace common {

namespace {

// Indexed by the numeric value of EventName, so the order must follow the enum: 27 gives "Check
// and complete request". A surplus entry fails to compile, but a missing one would only leave an
// empty text at the end.
constexpr std::array<std::string_view, kEventNameCount> kEventNameTexts = {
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

// Indexed by MicroserviceName, reading row by row: 4 is "solana-strategy-service", the first of
// the second row.
constexpr std::array<std::string_view, kMicroserviceNameCount> kMicroserviceTexts = {
    "runner-api-service",      "base-strategy-service",   "arbitrum-strategy-service", "sui-strategy-service",
    "solana-strategy-service", "arbitrum-poller-service", "base-poller-service",       "sui-poller-service",
    "solana-poller-service",   "deposit-indexer-service", "quorix-program-indexer",
};

}  // namespace

std::string_view to_string(PublishingSource source) {
  switch (source) {
    case PublishingSource::IntentEngine: return "IntentEngine";
    case PublishingSource::DepositIndexer: return "DepositIndexer";
    case PublishingSource::QuorixProgramIndexer: return "QuorixProgramIndexer";
  }
  // Reached only by a value cast from outside the enum.
  return "IntentEngine";
}

std::string_view text(EventName name) {
  auto i = static_cast<std::size_t>(name);
  // The bound check turns an out-of-range value such as 46 into an empty view. The views point at
  // static literals, so callers may keep them.
  return i < kEventNameTexts.size() ? kEventNameTexts[i] : std::string_view{};
}
std::string to_string(EventName name) { return std::string(text(name)); }

std::string_view text(MicroserviceName name) {
  auto i = static_cast<std::size_t>(name);
  return i < kMicroserviceTexts.size() ? kMicroserviceTexts[i] : std::string_view{};
}
std::string to_string(MicroserviceName name) { return std::string(text(name)); }

std::string_view to_string(EventIntent intent) {
  switch (intent) {
    case EventIntent::Swap: return "Swap";
    case EventIntent::Withdrawal: return "Withdrawal";
    case EventIntent::Claim: return "Claim";
    case EventIntent::Sweep: return "Sweep";
  }
  return "Swap";
}

platform::json::Value MinimalIntentEngineEventAttributes::to_json() const {
  using platform::json::Value;
  platform::json::Object o;
  o.reserve(7);
  // An absent hash becomes an explicit null, so its key is still present in the object.
  auto text_or_null = [](const std::optional<std::string>& t) { return t ? Value(*t) : Value(); };
  o.push_back({"request_account_address", Value(request_account_address)});
  o.push_back({"intent", Value(to_string(intent))});
  o.push_back({"done_by", Value(done_by)});
  o.push_back({"employee_id", Value(employee_id)});
  o.push_back({"quorix_tx_hash", text_or_null(quorix_tx_hash)});
  o.push_back({"external_chain_tx_hash", text_or_null(external_chain_tx_hash)});
  o.push_back({"external_chain_id", Value(external_chain_id)});
  return Value(std::move(o));
}

EventAttributes::EventAttributes(platform::json::Value value) {
  auto shared = std::make_shared<Shared>();
  // Render before the move below, which gives up the contents of `value`. The block is const once
  // stored, so text and tree cannot drift apart.
  shared->text = platform::json::to_string(value);
  shared->value = std::move(value);
  shared_ = std::move(shared);
}

bool operator==(const EventAttributes& a, const EventAttributes& b) {
  // Absence is settled first because operator* dereferences shared_, which is then null.
  if (!a.has_value() || !b.has_value()) return a.has_value() == b.has_value();
  // Copies made within one trace share the pointer, which spares them the deep comparison.
  return a.shared_ == b.shared_ || *a == *b;
}

void GenericOtelEventPayload::serialize_to(std::string& out) const {
  platform::json::Writer w(out);
  w.begin_object()
      .member("event_payload_publishing_source", to_string(event_payload_publishing_source))
      .member("span_id", span_id)
      .member("parent_span_id", parent_span_id)
      .member("started_at_ms", started_at_ms)
      .member("ended_at_ms", ended_at_ms)
      .member("name", name)
      .member("error", error)
      .member("is_trace_terminating", is_trace_terminating)
      .key("attributes");
  // The attributes were written once when they were set.
  if (attributes) w.raw(attributes.json());
  else w.null();
  w.end_object();
}

std::string GenericOtelEventPayload::serialize() const {
  std::string out;
  // Room for the text as it usually is, so the body is written without
  // growing; a few escapes more only cost one growth.
  out.reserve(approx_json_size() + 32);
  serialize_to(out);
  return out;
}

std::size_t GenericOtelEventPayload::approx_json_size() const {
  // The keys, quotes, commas, the source, two 13-digit times and the flag.
  constexpr std::size_t kFixed = 216;
  // The result must be the same at send and at publish: the sender admits an event with it, and
  // publish_event_batch computes it again for the release, so a difference would leave the
  // backlog's byte count wrong. A 50-character span id and the name "Swap Requested" (14) give 216
  // + 50 + 14 = 280 when the optional fields are absent.
  std::size_t n = kFixed + span_id.size() + name.size();
  if (parent_span_id) n += parent_span_id->size();
  if (error) n += error->size();
  if (attributes) n += attributes.json().size();
  return n;
}

int64_t now_ms() {
  // system_clock is the UTC wall clock; duration_cast truncates.
  auto since = std::chrono::system_clock::now().time_since_epoch();
  // 1999 microseconds count as 1 ms. The wall clock can be set back, so an end time may come out
  // below its start.
  return std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
}

}  // namespace common
