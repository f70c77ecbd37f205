// JSON form of the request message.

#include "common/shared_struct.hpp"
#include "platform/json/read.hpp"
#include "platform/json/write.hpp"

namespace common {

namespace {

// The record's fields, for reading from a parsed value and from text alike.
template <class Read>
platform::Status with_fields(PollerMessage& out, Read read) {
  namespace json = platform::json;
  return read("PollerMessage", json::field("transaction_hash", out.transaction_hash),
              json::field("quorix_transaction_hash", out.quorix_transaction_hash), json::field("type", out.type),
              json::field("request_account_address", out.request_account_address),
              json::field("request_account_data", out.request_account_data),
              json::field("retry_count", out.retry_count),
              json::field("absolute_start_time_ms", out.absolute_start_time_ms));
}

}  // namespace

platform::Status read_json(const platform::json::Value& v, PollerMessage& out) {
  return with_fields(
      out, [&](const char* name, const auto&... fields) { return platform::json::read_record(v, name, fields...); });
}

platform::Result<PollerMessage> PollerMessage::from_json(std::string_view text) {
  // Straight from the text: a message of the size bound would otherwise
  // become a value tree of about 48 bytes an account byte.
  platform::Result<PollerMessage> out(std::in_place);
  auto st = with_fields(*out, [&](const char* name, const auto&... fields) {
    return platform::json::parse_record(text, name, fields...);
  });
  if (!st) return std::move(st).error();
  return out;
}

std::string PollerMessage::to_json() const {
  std::string out;
  // Seven short keys plus the account bytes at up to four characters each.
  out.reserve(200 + transaction_hash.size() + request_account_address.size() +
              (quorix_transaction_hash ? quorix_transaction_hash->size() : 0) + 4 * request_account_data.size());
  platform::json::Writer w(out);
  w.begin_object()
      .member("transaction_hash", transaction_hash)
      .member("quorix_transaction_hash", quorix_transaction_hash)
      .member("type", variant_name(type))
      .member("request_account_address", request_account_address)
      .member("request_account_data", request_account_data)
      .member("retry_count", retry_count)
      .member("absolute_start_time_ms", absolute_start_time_ms)
      .end_object();
  return out;
}

}  // namespace common
