/*
 * Supplies the inputs and the expected output of the event tests. A request is built twice over,
 * as raw account bytes for a chosen kind and chain and as a poller message that carries such
 * bytes; events queued on a channel can then be drained and compared with the JSON texts here.
 * Those texts repeat the message's address, hashes, start time and chain 900 as literals, so a
 * change to the message must be made in the golden root and in the child builder as well.
 */
#pragma once
// Request messages and account bytes shared by the event tests.

#include <cstdint>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "common/event_wrapper.hpp"
#include "common/request_data.hpp"
#include "common/shared_struct.hpp"

namespace events_test {

// A valid account of `kind` (status 0) holding `chain_id` at its layout's offset.
inline std::vector<uint8_t> account_bytes(common::RequestData::Kind kind, uint32_t chain_id) {
  namespace L = common::request_layout;
  // Withdrawal is the fallback here, so a new kind would silently get the withdrawal length until
  // it has a branch of its own.
  size_t len = kind == common::RequestData::Kind::Deposit ? L::kDepositLen
               : kind == common::RequestData::Kind::Swap  ? L::kSwapLen
                                                          : L::kWithdrawalLen;
  // Deposits keep the chain id at an offset of their own; swaps and withdrawals share one.
  size_t off = kind == common::RequestData::Kind::Deposit ? L::kDepositChainId : L::kChainId;
  // Zero filling is what gives status 0 and leaves the remaining fields empty.
  std::vector<uint8_t> b(len, 0);
  b[0] = static_cast<uint8_t>(kind);
  // Stored little-endian, lowest byte first: 900 is 0x384, so the four bytes are 84 03 00 00.
  for (int i = 0; i < 4; ++i) b[off + i] = static_cast<uint8_t>(chain_id >> (8 * i));
  return b;
}

// Fixed values throughout, so that span ids and JSON can be compared as literals. Tests change
// single fields on their own copy.
inline common::PollerMessage swap_message() {
  common::PollerMessage m;
  m.transaction_hash = "5VERv8NMvzbJMEkV8xnrLkEaWRtSz9CosKDYjCJjBRnbJLgp8uirBgmQpjKhoR4tjF3ZpRzrFmBV6UjKdiSZkQUW";
  m.quorix_transaction_hash = "QxHash11111111111111111111111111111111111111";
  m.type = common::TransactionExecutionRequestType::Swap;
  m.request_account_address = "9xQeWvG816bUx9EPjHmaT23yvVM2ZWbrrpZb9PusVFin";
  m.request_account_data = account_bytes(common::RequestData::Kind::Swap, 900);
  m.retry_count = 0;
  m.absolute_start_time_ms = 1718000000123;
  return m;
}

// Takes everything queued on `rx` right now.
inline std::vector<common::GenericOtelEventPayload> drain(common::EventReceiver& rx) {
  std::vector<common::GenericOtelEventPayload> out;
  // Returns before a receive is started on an empty queue, so draining an idle channel gives an
  // empty vector.
  if (rx.pending() == 0) return out;
  boost::asio::io_context io;
  // The large maximum lets a single receive take the whole queue. The coroutine writes to out by
  // reference, which holds because run() below finishes before this function returns.
  boost::asio::co_spawn(
      io, [&]() -> boost::asio::awaitable<void> { out = co_await rx.recv_many(1u << 30); }, boost::asio::detached);
  io.run();
  return out;
}

// The root of swap_message() on the Solana poller, as published (in progress).
inline constexpr const char* kGoldenSwapRoot =
    "{\"event_payload_publishing_source\":\"IntentEngine\","
    "\"span_id\":\"9xQeWvG816bUx9EPjHmaT23yvVM2ZWbrrpZb9PusVFinswap\","
    "\"parent_span_id\":null,\"started_at_ms\":1718000000123,\"ended_at_ms\":0,"
    "\"name\":\"Swap Requested\",\"error\":null,\"is_trace_terminating\":true,"
    "\"attributes\":{\"request_account_address\":\"9xQeWvG816bUx9EPjHmaT23yvVM2ZWbrrpZb9PusVFin\","
    "\"intent\":\"Swap\",\"done_by\":\"solana-poller-service\",\"employee_id\":1,"
    "\"quorix_tx_hash\":\"QxHash11111111111111111111111111111111111111\","
    "\"external_chain_tx_hash\":"
    "\"5VERv8NMvzbJMEkV8xnrLkEaWRtSz9CosKDYjCJjBRnbJLgp8uirBgmQpjKhoR4tjF3ZpRzrFmBV6UjKdiSZkQUW\","
    "\"external_chain_id\":900}}";

// A descendant of that root; `error_json` is the JSON text of the error (null
// or a quoted string).
inline std::string child_json(const std::string& span_id, const std::string& parent_span_id, int64_t started_at_ms,
                              int64_t ended_at_ms, const std::string& name, const std::string& error_json,
                              bool terminating) {
  // The arguments are pasted in without escaping, so ids and names must not contain quotes or
  // backslashes, and a textual error must bring its own quotes. The attributes are the same as in
  // the golden root, since a descendant repeats them.
  return "{\"event_payload_publishing_source\":\"IntentEngine\",\"span_id\":\"" + span_id + "\",\"parent_span_id\":\"" +
         parent_span_id + "\",\"started_at_ms\":" + std::to_string(started_at_ms) +
         ",\"ended_at_ms\":" + std::to_string(ended_at_ms) + ",\"name\":\"" + name + "\",\"error\":" + error_json +
         ",\"is_trace_terminating\":" + (terminating ? "true" : "false") +
         ",\"attributes\":{\"request_account_address\":\"9xQeWvG816bUx9EPjHmaT23yvVM2ZWbrrpZb9PusVFin\","
         "\"intent\":\"Swap\",\"done_by\":\"solana-poller-service\",\"employee_id\":1,"
         "\"quorix_tx_hash\":\"QxHash11111111111111111111111111111111111111\","
         "\"external_chain_tx_hash\":"
         "\"5VERv8NMvzbJMEkV8xnrLkEaWRtSz9CosKDYjCJjBRnbJLgp8uirBgmQpjKhoR4tjF3ZpRzrFmBV6UjKdiSZkQUW\","
         "\"external_chain_id\":900}}";
}

}  // namespace events_test
