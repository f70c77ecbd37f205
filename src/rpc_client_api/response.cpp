/*
 * Turns parsed JSON values into the structs of an RPC answer and renders those structs as debug
 * text. Reading goes by `read_json` overloads: a record reader pairs each wire key with a member,
 * while the version reader takes a string and hands it to the semantic version parser. Printing
 * goes the other way through `debug()`, where two small templates, one for optionals and one for
 * vectors, are nested to match the shape of each member. The two directions share no state, so a
 * new member has to be added to both by hand.
 */
#include "rpc_client_api/response.hpp"

#include "platform/core/debug.hpp"
#include "rpc_client_api/error_object.hpp"

namespace rpc_client_api {
namespace {

namespace json = platform::json;
namespace dbg = platform::debug;

// `f` is called with the contained value, so it takes a plain T and runs just when a value is
// present; an empty optional skips it and gives the none text.
template <class T, class F>
std::string option(const std::optional<T>& v, F&& f) {
  return v ? dbg::some(f(*v)) : dbg::none();
}

// Each item becomes text through `f`, in vector order. An empty vector still goes to `dbg::list`,
// which keeps a present but empty list distinct from an absent one when the call sits inside
// `option`.
template <class T, class F>
std::string list(const std::vector<T>& items, F&& f) {
  std::vector<std::string> texts;
  texts.reserve(items.size());
  for (const auto& item : items) texts.push_back(f(item));
  return dbg::list(texts);
}

}  // namespace

platform::Status read_json(const json::Value& v, SemVer& out) {
  if (!v.is_string()) return json::invalid_type(v, "a string");
  // Parsing goes into a separate result, so a refused text leaves `out` as it was; the parser's
  // own message is passed on, tied to the JSON value `v`.
  auto parsed = SemVer::parse(v.as_string());
  if (!parsed) return json::custom(v, parsed.error().message());
  out = std::move(parsed).value();
  return {};
}

// The wire keys are camelCase while the members and the debug text use snake_case, so the key
// strings here must not be derived from the debug names.
platform::Status read_json(const json::Value& v, RpcResponseContext& out) {
  return json::read_record(v, "RpcResponseContext", json::field("slot", out.slot),
                           json::field("apiVersion", out.api_version));
}

platform::Status read_json(const json::Value& v, RpcBlockhash& out) {
  return json::read_record(v, "RpcBlockhash", json::field("blockhash", out.blockhash),
                           json::field("lastValidBlockHeight", out.last_valid_block_height));
}

platform::Status read_json(const json::Value& v, RpcSimulateTransactionResult& out) {
  return json::read_record(v, "RpcSimulateTransactionResult", json::field("err", out.err),
                           json::field("logs", out.logs), json::field("accounts", out.accounts),
                           json::field("unitsConsumed", out.units_consumed), json::field("returnData", out.return_data),
                           json::field("innerInstructions", out.inner_instructions),
                           json::field("replacementBlockhash", out.replacement_blockhash));
}

platform::Status read_json(const json::Value& v, RpcErrorObject& out) {
  return json::read_record(v, "RpcErrorObject", json::field("code", out.code), json::field("message", out.message));
}

platform::Status read_json(const json::Value& v, NodeUnhealthyErrorData& out) {
  return json::read_record(v, "NodeUnhealthyErrorData", json::field("numSlotsBehind", out.num_slots_behind));
}

std::string RpcResponseContext::debug() const {
  return dbg::Struct("RpcResponseContext")
      .field("slot", std::to_string(slot))
      .field("api_version", option(api_version, [](const SemVer& s) { return s.debug(); }))
      .finish();
}

std::string RpcBlockhash::debug() const {
  return dbg::Struct("RpcBlockhash")
      .field("blockhash", dbg::quote(blockhash))
      .field("last_valid_block_height", std::to_string(last_valid_block_height))
      .finish();
}

std::string RpcSimulateTransactionResult::debug() const {
  using transaction_status_client_types::UiInnerInstructions;
  using transaction_status_client_types::UiTransactionReturnData;
  using transaction_status_client_types::account::UiAccount;
  auto quote = [](const std::string& s) { return dbg::quote(s); };
  // Entries of `accounts` are themselves optional, so this applies `option` a second time: an
  // outer empty optional means no list at all, an inner one an empty position within it.
  auto account = [](const std::optional<UiAccount>& a) {
    return option(a, [](const UiAccount& x) { return x.debug(); });
  };
  return dbg::Struct("RpcSimulateTransactionResult")
      .field("err", option(err, [](const sdk::TransactionError& e) { return e.debug(); }))
      .field("logs", option(logs, [&](const std::vector<std::string>& l) { return list(l, quote); }))
      .field("accounts", option(accounts, [&](const auto& l) { return list(l, account); }))
      .field("units_consumed", option(units_consumed, [](uint64_t n) { return std::to_string(n); }))
      .field("return_data", option(return_data, [](const UiTransactionReturnData& r) { return r.debug(); }))
      .field("inner_instructions", option(inner_instructions,
                                          [](const std::vector<UiInnerInstructions>& l) {
                                            return list(l, [](const UiInnerInstructions& i) { return i.debug(); });
                                          }))
      .field("replacement_blockhash", option(replacement_blockhash, [](const RpcBlockhash& b) { return b.debug(); }))
      .finish();
}

}  // namespace rpc_client_api
