// JSON form of the request message.

#include "common/shared_struct.hpp"
#include "platform/json/read.hpp"
#include "platform/json/write.hpp"

namespace common {

platform::Status read_json(const platform::json::Value& v, PollerMessage& out) {
  namespace json = platform::json;
  return json::read_record(v, "PollerMessage",
                           json::field("transaction_hash", out.transaction_hash),
                           json::field("quorix_transaction_hash", out.quorix_transaction_hash),
                           json::field("type", out.type),
                           json::field("request_account_address", out.request_account_address),
                           json::field("request_account_data", out.request_account_data),
                           json::field("retry_count", out.retry_count),
                           json::field("absolute_start_time_ms", out.absolute_start_time_ms));
}

platform::Result<PollerMessage> PollerMessage::from_json(std::string_view text) {
  return platform::json::parse_as<PollerMessage>(text);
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
