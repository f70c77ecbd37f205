/*
 * Turns the request configurations into JSON objects. Each to_value appends members in wire order
 * through add, and optional fields pass through optional_value, which writes null for an absent
 * one. Enumerations become strings through json_name, and nested values reuse the smaller to_value
 * overloads. The order of the add calls is the order of the keys, so moving one changes the wire
 * form.
 */
#include "rpc_client_api/config.hpp"

#include <utility>

namespace rpc_client_api {
namespace {

using platform::json::Member;
using platform::json::Object;
using platform::json::Value;

// Calls `to` only when a value is present, so the converters need not handle absence. A present 0
// is still converted and does not become null.
template <class T, class F>
Value optional_value(const std::optional<T>& v, F&& to) {
  if (!v) return Value();
  return to(*v);
}

// Appends without looking for an existing key, so each key must be added at most once per object.
void add(Object& o, std::string_view key, Value v) { o.push_back(Member{std::string(key), std::move(v)}); }

}  // namespace

std::string_view json_name(CommitmentLevel level) {
  switch (level) {
    case CommitmentLevel::Processed: return "processed";
    case CommitmentLevel::Confirmed: return "confirmed";
    case CommitmentLevel::Finalized: return "finalized";
  }
  // Fallback for a number outside the enumeration, such as one made by a cast; it matches the
  // default level of CommitmentConfig.
  return "finalized";
}

std::string debug(CommitmentLevel level) {
  switch (level) {
    case CommitmentLevel::Processed: return "Processed";
    case CommitmentLevel::Confirmed: return "Confirmed";
    case CommitmentLevel::Finalized: return "Finalized";
  }
  return "Finalized";
}

std::string_view json_name(UiTransactionEncoding encoding) {
  switch (encoding) {
    case UiTransactionEncoding::Binary: return "binary";
    case UiTransactionEncoding::Base64: return "base64";
    case UiTransactionEncoding::Base58: return "base58";
    case UiTransactionEncoding::Json: return "json";
    case UiTransactionEncoding::JsonParsed: return "jsonParsed";
  }
  return "base64";
}

Value to_value(CommitmentLevel level) { return Value(json_name(level)); }

// Gives an object, {"commitment":"confirmed"}, where the overload for a bare level gives just
// "confirmed". The configs below pass the inner level, as this overload would nest one object
// inside another.
Value to_value(const CommitmentConfig& config) {
  Object o;
  add(o, "commitment", to_value(config.commitment));
  return Value(std::move(o));
}

Value to_value(UiTransactionEncoding encoding) { return Value(json_name(encoding)); }

Value to_value(const UiDataSliceConfig& slice) {
  Object o;
  o.reserve(2);
  add(o, "offset", Value(slice.offset));
  add(o, "length", Value(slice.length));
  return Value(std::move(o));
}

// With every field absent this gives {"encoding":null,"dataSlice":null,"minContextSlot":null}:
// three keys, and a fourth between the last two once a commitment is set.
Value to_value(const RpcAccountInfoConfig& config) {
  Object o;
  o.reserve(4);
  add(o, "encoding", optional_value(config.encoding, [](UiAccountEncoding e) {
        return Value(transaction_status_client_types::account::json_name(e));
      }));
  add(o, "dataSlice", optional_value(config.data_slice, [](const UiDataSliceConfig& s) { return to_value(s); }));
  // The commitment is flattened: its own key, or nothing at all.
  if (config.commitment) add(o, "commitment", to_value(config.commitment->commitment));
  add(o, "minContextSlot", optional_value(config.min_context_slot, [](uint64_t s) { return Value(s); }));
  return Value(std::move(o));
}

Value to_value(const RpcTransactionConfig& config) {
  Object o;
  o.reserve(3);
  add(o, "encoding", optional_value(config.encoding, [](UiTransactionEncoding e) { return to_value(e); }));
  // Tested outside optional_value because an absent commitment must leave no key here, not a null.
  if (config.commitment) add(o, "commitment", to_value(config.commitment->commitment));
  add(o, "maxSupportedTransactionVersion",
      optional_value(config.max_supported_transaction_version, [](uint8_t n) { return Value(n); }));
  return Value(std::move(o));
}

Value to_value(const RpcSendTransactionConfig& config) {
  Object o;
  o.reserve(5);
  add(o, "skipPreflight", Value(config.skip_preflight));
  // Unlike the commitment of the two configs above, this one keeps its key when absent and is
  // written as null, so the object has five keys in every case.
  add(o, "preflightCommitment",
      optional_value(config.preflight_commitment, [](CommitmentLevel l) { return to_value(l); }));
  add(o, "encoding", optional_value(config.encoding, [](UiTransactionEncoding e) { return to_value(e); }));
  add(o, "maxRetries", optional_value(config.max_retries, [](uint64_t n) { return Value(n); }));
  add(o, "minContextSlot", optional_value(config.min_context_slot, [](uint64_t s) { return Value(s); }));
  return Value(std::move(o));
}

}  // namespace rpc_client_api
