// The Quorix RPC answers the worker reads: getAccountInfo (the request
// account, base64+zstd as asked, base64 and base58 as a node may still send)
// and getTransaction (the sweep's status). The first byte picks the call, the
// rest is the HTTP body, read as the transport and the client read it:
// rpc_client::read_answer, then the result's reader and the account data's
// decoding up to RequestData. Data that decodes from base64 or base58
// encodes back to the same text (both forms are canonical).

#include "common/request_data.hpp"
#include "fuzz.hpp"
#include "platform/core/codecs.hpp"
#include "platform/json/read.hpp"
#include "rpc_client/http_sender.hpp"
#include "rpc_client_api/response.hpp"
#include "sdk/pubkey.hpp"
#include "transaction_status_client_types/account/ui_account.hpp"
#include "transaction_status_client_types/confirmed_transaction.hpp"

namespace {

namespace json = platform::json;
namespace account = transaction_status_client_types::account;

void account_answer(const json::Value& result) {
  if (result.is_null()) return;
  auto read = json::read<rpc_client_api::Response<std::optional<account::UiAccount>>>(result);
  if (!read || !read->value) return;
  const account::UiAccount& ui = *read->value;
  (void)ui.debug();
  (void)sdk::Pubkey::from_str(ui.owner);
  auto bytes = ui.data.decode();
  if (!bytes) return;
  FUZZ_CHECK(bytes->size() <= account::kMaxAccountDataBytes, "decoded account data within its bound");
  if (const auto* legacy = std::get_if<account::UiAccountData::LegacyBinary>(&ui.data.value)) {
    FUZZ_CHECK(platform::codecs::base58_encode(*bytes) == legacy->data, "base58 data re-encodes to its text");
  } else if (const auto* b = std::get_if<account::UiAccountData::Binary>(&ui.data.value)) {
    if (b->encoding == account::UiAccountEncoding::Base64) {
      FUZZ_CHECK(platform::codecs::base64_encode(*bytes) == b->data, "base64 data re-encodes to its text");
    } else if (b->encoding == account::UiAccountEncoding::Base58) {
      FUZZ_CHECK(platform::codecs::base58_encode(*bytes) == b->data, "base58 data re-encodes to its text");
    }
  }
  (void)common::RequestData::deserialize(*bytes);
}

void status_answer(const json::Value& result) {
  auto tx = json::read<transaction_status_client_types::EncodedConfirmedTransactionWithStatusMeta>(result);
  if (!tx) return;
  // What the sweep's status check reads of a landed transaction.
  if (const auto& meta = tx->transaction.meta) {
    if (meta->err) (void)meta->err->display();
    if (meta->status.err) (void)meta->status.err->display();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::quiet_logs();
  fuzz::Input in(data, size);
  const bool status = in.byte() & 1;
  auto answer = rpc_client::read_answer(in.rest_text());
  if (!answer) {
    (void)answer.error().display();
    return 0;
  }
  if (status) status_answer(*answer);
  else account_answer(*answer);
  return 0;
}
