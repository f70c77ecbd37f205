#pragma once
// The steps of the poller that stand alone: the gates a consumed request must
// pass, the completion filling from the request account, and the texts of an
// undecodable body. No broker, no network; log target `common::poller`.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/request_data.hpp"
#include "common/shared_struct.hpp"
#include "platform/core/result.hpp"
#include "transaction_status_client_types/account/ui_account.hpp"

namespace common {

inline constexpr std::string_view kRetryCountExceeded = "Message retry count exceeded";

// The largest request message body the worker holds: 41 MiB. The largest
// account the Quorix network holds is 10 MiB (the figure the Quorix RPC answer
// bound is built from, kMaxAccountDataBytes); as a JSON byte array that is at
// most four characters a byte ("255,"), 40 MiB, and the envelope (hashes,
// address, type, counters) gets the remaining MiB. A larger body cannot be a
// request: the AMQP layer drops it as it arrives and the loop acknowledges it.
inline constexpr uint64_t kMaxRequestBodyBytes =
    4 * uint64_t{transaction_status_client_types::account::kMaxAccountDataBytes} + (uint64_t{1} << 20);
static_assert(kMaxRequestBodyBytes == 42'991'616);

// "Message retry count exceeded" when `retry_count` is strictly above
// `max_retry_count`, else nothing.
std::optional<std::string_view> retry_limit_rejection(uint32_t retry_count, uint32_t max_retry_count);

// Why the current account is already handled, by its own kind (the message's
// type plays no part): a swap or withdrawal with status 1 or 2, a deposit with
// status 1. Nothing for an open request.
std::optional<std::string_view> request_state_rejection(const RequestData& request);

// Completes a record from the account the request holds: for a swap on a
// swap account the request id (32 bytes as UTF-8, NULs kept), user, chain id
// and the two mints (USDC on the input side when `token_is_output` is set);
// for a withdrawal on a withdrawal account the request id, user, chain id and
// origin mint. A swap or withdrawal record on another kind of account fails
// ("Cannot fill a swap completion from a deposit request account"); claims and
// sweeps come back unchanged. Errors, first wins:
// swap: request id not UTF-8, "Invalid chain ID", "Invalid chain id supplied:
// {n}" (no USDC on that chain), "Invalid String"; withdrawal: "Invalid chain
// ID", request id, "Invalid String". Logs INFO "Filling complete data", and for
// every filled swap record "Complete data filled: {record:?}".
platform::Result<CompleteData> fill_complete_data(CompleteData record, const RequestData& request);

// The debug text of a body that is not UTF-8, as the poller logs it:
// FromUtf8Error { bytes: [..], error: Utf8Error { valid_up_to: i, error_len: Some(n) } }
// with error_len None when the body ends inside a character. Empty text for a
// body that is UTF-8.
std::string utf8_error_debug(std::string_view body);

// Logs ERROR "Error parsing message: Some({utf8_error_debug(body)})" when
// `body` is not UTF-8, and says whether it was not. The text is built only as
// far as the line shows it (a 16 MiB body lists 64 MiB of numbers); the line
// is the same, cut marker included.
bool log_if_not_utf8(std::string_view body);

// ERROR "Error parsing message: Some(MessageTooLarge { size: {size}, bound:
// {bound} })" for a body that was not held.
void log_too_large(uint64_t size, uint64_t bound);

// An ERROR line of the poller that carries its whole text in the one field
// `error_message` (written as error_message="..."), with no message field.
void log_error_message(const std::string& text);

}  // namespace common
