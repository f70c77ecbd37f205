/*
 * Holds the poller's steps that need no broker and no coroutine: the two rejection checks, the
 * filling of a completion record and the log lines for bad messages. The checks return the text to
 * log, or nothing when the request may go on. Filling copies account data into the record the
 * chain logic produced, and its errors come back as values for the caller to requeue on. The UTF-8
 * lines are built with a length limit, so a large body is not spelled out in full just to be cut.
 */
#include "common/poller_steps.hpp"

#include <algorithm>
#include <cstdint>
#include <span>

#include "common/helpers/quorix_helper.hpp"
#include "cross_chain_primitives/chain.hpp"
#include "platform/core/debug.hpp"
#include "platform/core/log.hpp"

namespace common {
namespace {

constexpr std::string_view kTarget = "common::poller";

namespace log = platform::log;

// Length of the invalid sequence at the start of `b` (which starts where the
// valid prefix ends), or nothing when `b` ends inside a character.
std::optional<size_t> invalid_sequence_length(std::span<const uint8_t> b) {
  // Needs at least one byte; the caller returns early when the whole body is valid.
  const uint8_t c = b[0];
  size_t len;
  // Range allowed for the second byte. Four lead bytes narrow it: E0 and F0 to refuse overlong
  // forms, ED to refuse surrogates, F4 to refuse code points above U+10FFFF.
  uint8_t lo = 0x80, hi = 0xBF;
  if (c >= 0xC2 && c <= 0xDF) {
    len = 2;
  } else if (c >= 0xE0 && c <= 0xEF) {
    len = 3;
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    len = 4;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    // A stray continuation byte, or one that can never start a character (C0, C1, F5 and up), is
    // invalid by itself.
    return 1;
  }
  if (b.size() < 2) return std::nullopt;
  if (b[1] < lo || b[1] > hi) return 1;
  // For E2 82 41 the second byte passes and the third is no continuation, so the result is 2: the
  // bad sequence ends before 41. With only E2 82 left the character is cut short, and the result
  // is nothing.
  for (size_t k = 2; k < len; ++k) {
    if (b.size() <= k) return std::nullopt;
    if ((b[k] & 0xC0) != 0x80) return k;
  }
  return 1;  // not reached for a prefix the validator refused
}

const char* account_kind_name(RequestData::Kind kind) {
  switch (kind) {
    case RequestData::Kind::Deposit: return "deposit";
    case RequestData::Kind::Swap: return "swap";
    case RequestData::Kind::Withdrawal: return "withdrawal";
  }
  return "unknown";
}

// A completion filled from another kind of account would go out with the
// chain logic's placeholders for user and request id.
platform::Error mismatched_account(std::string_view record_kind, const RequestData& request) {
  return platform::Error("Cannot fill a " + std::string(record_kind) + " completion from a " +
                         account_kind_name(request.kind()) + " request account");
}

}  // namespace

std::optional<std::string_view> retry_limit_rejection(uint32_t retry_count, uint32_t max_retry_count) {
  // The limit itself still passes: with a maximum of 3, a count of 3 goes on and 4 is rejected.
  if (retry_count > max_retry_count) return kRetryCountExceeded;
  return std::nullopt;
}

// The delivery task acknowledges a rejected request instead of requeuing it, so a status listed
// here ends the request. Which values reject depends on the kind: 2 stops a swap or a withdrawal
// but not a deposit.
std::optional<std::string_view> request_state_rejection(const RequestData& request) {
  const uint8_t status = request.status();
  switch (request.kind()) {
    case RequestData::Kind::Swap:
      if (status == 1 || status == 2) return "Swap request has already been claimed or swapped for account address";
      break;
    case RequestData::Kind::Withdrawal:
      if (status == 1 || status == 2)
        return "Withdrawal request has already been claimed or withdrew for account address";
      break;
    case RequestData::Kind::Deposit:
      if (status == 1) return "Deposit request has already been completed";
      break;
  }
  return std::nullopt;
}

// The record is taken by value, so an error halfway through drops the partly filled copy and no
// caller sees it. The record's own kind picks the branch, and the request account must be of the
// same kind.
platform::Result<CompleteData> fill_complete_data(CompleteData record, const RequestData& request) {
  log::info(kTarget, "Filling complete data");

  if (CompleteSwap* swap = record.as_swap()) {
    const RequestData::Swap* account = request.as_swap();
    if (!account) return mismatched_account("swap", request);
    auto request_id = quorix_helper::bytes_to_utf8_string(account->request_id());
    if (!request_id) return std::move(request_id).error();
    swap->swap_request_id = std::move(request_id).value();
    swap->user = account->user();
    auto chain = cross_chain_primitives::chain_id_from_u32(account->chain_id());
    if (!chain) return std::move(chain).error();
    auto usdc = quorix_helper::get_chain_usdc_mint(account->chain_id());
    if (!usdc) return std::move(usdc).error();
    auto token = quorix_helper::bytes_to_string_without_padding(account->token_mint());
    if (!token) return std::move(token).error();
    // One side of the swap is the chain's USDC mint and the other the account's token; the flag
    // says which side the token is on.
    if (account->token_is_output()) {
      swap->input_mint = std::move(usdc).value();
      swap->output_mint = std::move(token).value();
    } else {
      swap->output_mint = std::move(usdc).value();
      swap->input_mint = std::move(token).value();
    }
    swap->chain_id = chain.value();
    log::info(kTarget, "Complete data filled: " + swap->debug());
    return record;
  }

  if (CompleteWithdrawal* withdrawal = record.as_withdrawal()) {
    const RequestData::Withdrawal* account = request.as_withdrawal();
    if (!account) return mismatched_account("withdrawal", request);
    auto chain = cross_chain_primitives::chain_id_from_u32(account->chain_id());
    if (!chain) return std::move(chain).error();
    auto request_id = quorix_helper::bytes_to_utf8_string(account->request_id());
    if (!request_id) return std::move(request_id).error();
    withdrawal->withdrawal_request_id = std::move(request_id).value();
    withdrawal->user = account->user();
    auto origin = quorix_helper::bytes_to_string_without_padding(account->origin_mint());
    if (!origin) return std::move(origin).error();
    withdrawal->origin_mint = std::move(origin).value();
    withdrawal->chain_id = chain.value();
    return record;
  }

  // Any other record kind passes through unchanged, without a check against the request's kind.
  return record;
}

namespace {

// The first `keep` bytes of utf8_error_debug(body) and the number of its bytes
// after them; the byte list is written only that far.
struct DebugHead {
  std::string text;
  size_t left_out = 0;
};

DebugHead utf8_error_head(std::string_view body, size_t keep) {
  std::span<const uint8_t> bytes(reinterpret_cast<const uint8_t*>(body.data()), body.size());
  const size_t valid = quorix_helper::utf8_valid_up_to(bytes);
  // An empty text tells callers that the body is valid.
  if (valid == bytes.size()) return {};
  auto len = invalid_sequence_length(bytes.subspan(valid));
  namespace d = platform::debug;
  std::string error = d::Struct("Utf8Error")
                          .field("valid_up_to", std::to_string(valid))
                          .field("error_len", len ? d::some(std::to_string(*len)) : d::none())
                          .finish();
  // The text around the list, split at a stand-in for it.
  const std::string frame = d::Struct("FromUtf8Error").field("bytes", "\x01").field("error", error).finish();
  const size_t at = frame.find('\x01');
  const std::string_view before = std::string_view(frame).substr(0, at);
  const std::string_view after = std::string_view(frame).substr(at + 1);
  // "[a, b, c]": brackets, the digits, ", " between.
  size_t list_size = 2 + (bytes.empty() ? 0 : 2 * (bytes.size() - 1));
  // The exact size is computed without writing the list: for bytes 7, 200 and 15 it is 2 + 4 + 6 =
  // 12, the length of "[7, 200, 15]".
  for (uint8_t b : bytes) list_size += b >= 100 ? 3 : b >= 10 ? 2 : 1;
  const size_t total = before.size() + list_size + after.size();

  DebugHead head;
  head.text.reserve(std::min(total, keep) + 8);
  head.text.append(before);
  head.text += '[';
  size_t i = 0;
  // The size is checked before each append, so the last number may run past `keep`; the resize
  // below trims it.
  for (; i < bytes.size() && head.text.size() < keep; ++i) {
    if (i) head.text += ", ";
    head.text += std::to_string(bytes[i]);
  }
  // If the loop stopped early, the bracket and the tail are not written but still count in
  // `left_out`, through `total`.
  if (i == bytes.size()) {
    head.text += ']';
    head.text.append(after);
  }
  if (head.text.size() > keep) head.text.resize(keep);
  head.left_out = total - head.text.size();
  return head;
}

}  // namespace

// With no effective limit the text is whole; a valid body gives an empty string.
std::string utf8_error_debug(std::string_view body) { return utf8_error_head(body, SIZE_MAX).text; }

bool log_if_not_utf8(std::string_view body) {
  // Past the field's cap nothing is shown, so nothing past it is built.
  DebugHead head = utf8_error_head(body, log::kMaxFieldBytes);
  if (head.text.empty()) return false;
  // The return value reports on the body, not on the logging, so it stays true when the level is
  // off.
  if (!log::enabled(log::Level::Error, kTarget)) return true;
  std::string text = "Error parsing message: Some(" + std::move(head.text);
  size_t left_out = head.left_out;
  // The parenthesis is written only after a complete text; after a cut one it joins the count of
  // omitted bytes.
  if (left_out == 0) text += ')';
  else left_out += 1;  // the closing parenthesis
  log::write(log::Level::Error, kTarget, {log::Field{"message", std::move(text), left_out}});
  return true;
}

void log_too_large(uint64_t size, uint64_t bound) {
  namespace d = platform::debug;
  log::error(kTarget, "Error parsing message: Some(" +
                          d::Struct("MessageTooLarge")
                              .field("size", std::to_string(size))
                              .field("bound", std::to_string(bound))
                              .finish() +
                          ")");
}

// Writes the text under the field `error_message`, not `message`, and builds the field only when
// the level is enabled.
void log_error_message(const std::string& text) {
  if (log::enabled(log::Level::Error, kTarget))
    log::write(log::Level::Error, kTarget, {log::text("error_message", text)});
}

}  // namespace common
