// The request message, as the consume loop reads a delivery body
// (common/poller.cpp): UTF-8 check, PollerMessage::from_json, then the request
// account's decoding and the completion filling from it. A message that reads also survives the requeue path's
// round trip: its to_json() reads back as the same message.

#include <algorithm>

#include "common/poller_steps.hpp"
#include "common/request_data.hpp"
#include "common/shared_struct.hpp"
#include "fuzz.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::quiet_logs();
  const std::string_view body = fuzz::text({data, size});

  if (!common::utf8_error_debug(body).empty()) return 0;
  auto message = common::PollerMessage::from_json(body);
  if (!message) return 0;
  auto again = common::PollerMessage::from_json(message->to_json());
  FUZZ_CHECK(again && *again == *message, "a message's to_json() reads back as the same message");

  auto request = common::RequestData::deserialize(message->request_account_data);
  if (!request) return 0;
  const auto bytes = request->bytes();
  FUZZ_CHECK(std::equal(bytes.begin(), bytes.end(), message->request_account_data.begin(),
                        message->request_account_data.end()),
             "the decoded account holds the message's bytes");
  FUZZ_CHECK(request->status() <= 3, "a decoded account's status is at most 3");
  (void)request->chain_id();
  (void)common::request_state_rejection(*request);
  // The record filling reads the account's texts (request id, mints).
  if (request->as_swap()) (void)common::fill_complete_data(common::CompleteSwap{}, *request);
  if (request->as_withdrawal()) (void)common::fill_complete_data(common::CompleteWithdrawal{}, *request);
  return 0;
}
