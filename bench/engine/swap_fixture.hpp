#pragma once
// The swap request the engine benchmarks send, and what their stub nodes
// answer for it: an open swap on chain 900 whose confirmed transaction paid
// the liquidity vault, and a submission the Quorix node accepts.

#include <zstd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "common/request_data.hpp"
#include "common/shared_struct.hpp"
#include "ostrel/ostrel_logic.hpp"
#include "platform/core/codecs.hpp"

namespace bench_engine {

namespace layout = common::request_layout;

constexpr const char* kAddress = "9xQeWvG816bUx9EPjHmaT23yvVM2ZWbrrpZb9PusVFin";
constexpr const char* kSig = "5VERv8NMvzbJMEkV8xnrLkEaWRtSz9CosKDYjCJjBRnbJLgp8uirBgmQpjKhoR4tjF3ZpRzrFmBV6UjKdiSZkQUW";
constexpr std::uint32_t kChain = 900;
constexpr std::size_t kEventsPerRequest = 8;  // what one completed swap publishes today
constexpr const char* kSubmit = "submitCrossChainCompleteSwap";

inline std::string key_text(std::uint8_t fill) {
  std::vector<std::uint8_t> k(32, fill);
  return platform::codecs::base58_encode(k);
}

// An open swap on chain 900 whose output is `mint`; the bytes no field covers
// are filled so that the request message comes to about 2 KB.
inline std::vector<std::uint8_t> swap_account(const std::string& mint) {
  std::vector<std::uint8_t> a(layout::kSwapLen, 0);
  a[0] = 1;                                                                          // swap
  for (std::size_t i = 12; i < 44; ++i) a[i] = static_cast<std::uint8_t>(0x80 + i);  // user
  for (int i = 0; i < 4; ++i) a[layout::kChainId + i] = static_cast<std::uint8_t>(kChain >> (8 * i));
  for (std::size_t i = 48; i < layout::kRequestId; ++i) a[i] = static_cast<std::uint8_t>(100 + i % 150);
  const std::string id = "swap-42";
  std::copy(id.begin(), id.end(), a.begin() + layout::kRequestId);
  for (std::size_t i = layout::kRequestId + 32; i < layout::kSwapTokenMint; ++i)
    a[i] = static_cast<std::uint8_t>(100 + i % 150);
  std::copy(mint.begin(), mint.end(), a.begin() + layout::kSwapTokenMint);
  a[layout::kSwapTokenIsOutput] = 1;
  return a;
}

inline std::string account_result(const std::vector<std::uint8_t>& account) {
  std::vector<std::uint8_t> z(ZSTD_compressBound(account.size()));
  z.resize(ZSTD_compress(z.data(), z.size(), account.data(), account.size(), 3));
  return "{\"context\":{\"slot\":9,\"apiVersion\":\"2.1.6\"},\"value\":{\"lamports\":1461600,\"data\":[\"" +
         platform::codecs::base64_encode(z) +
         "\",\"base64+zstd\"],\"owner\":\"11111111111111111111111111111111\",\"executable\":false,"
         "\"rentEpoch\":18446744073709551615,\"space\":0}}";
}

// One signer, two keys, one instruction, version 0 with one table lookup.
inline std::string wire_transaction_base64() {
  std::vector<std::uint8_t> b;
  auto fill = [&b](std::size_t n, std::uint8_t v) { b.insert(b.end(), n, v); };
  b.push_back(1);
  fill(64, 0xA1);
  b.push_back(0x80);
  b.insert(b.end(), {1, 0, 1, 2});
  fill(32, 0x11);
  fill(32, 0x22);
  fill(32, 0x33);
  b.insert(b.end(), {1, 1, 1, 0, 3, 9, 8, 7, 1});
  fill(32, 0x44);
  b.insert(b.end(), {2, 0, 1, 0});
  return platform::codecs::base64_encode(b);
}

inline std::string balance(const std::string& mint, const std::string& owner, const std::string& amount) {
  return "{\"accountIndex\":3,\"mint\":\"" + mint +
         "\",\"uiTokenAmount\":{\"uiAmount\":1.5,\"decimals\":6,"
         "\"amount\":\"" +
         amount + "\",\"uiAmountString\":\"1.5\"},\"owner\":\"" + owner +
         "\",\"programId\":\"TokenkegQfeZyiNwAJbNbGKPFXCWuBvf9Ss623VQ5DA\"}";
}

// Log lines of about `bytes` in all, as a busy program writes them.
inline std::string log_messages(std::size_t bytes) {
  std::string out;
  for (std::size_t i = 0; out.size() < bytes; ++i)
    out += (i ? ",\"Program log: " : "\"Program log: ") + std::string(1000, static_cast<char>('a' + i % 26)) + "\"";
  return out;
}

// The confirmed swap: the liquidity vault gained 1000 of `mint`; its logs
// come to about `log_bytes`.
inline std::string transaction_result(const std::string& mint, std::size_t log_bytes = 0) {
  const std::string vault = ostrel::liquidity_vault().display();
  return "{\"slot\":312345678,\"transaction\":[\"" + wire_transaction_base64() +
         "\",\"base64\"],\"meta\":{\"err\":null,\"status\":{\"Ok\":null},\"fee\":5000,\"preBalances\":[1,2],"
         "\"postBalances\":[1,2],\"innerInstructions\":[],\"logMessages\":[" +
         log_messages(log_bytes) + "],\"preTokenBalances\":[" + balance(mint, vault, "250") +
         "],\"postTokenBalances\":[" + balance(mint, vault, "1250") +
         "],\"rewards\":[],\"computeUnitsConsumed\":1234},\"version\":0,\"blockTime\":1718000000}";
}

struct Fixture {
  std::string mint = key_text(0x6B);
  std::vector<std::uint8_t> account = swap_account(mint);
  std::map<std::string, std::string> answers{
      {"getAccountInfo", account_result(account)},
      {"getTransaction", transaction_result(mint)},
      {kSubmit, "{\"context\":{\"slot\":10},\"value\":\"Submitted\"}"},
  };
  // The same answers about `account_bytes` and `transaction_bytes` long: the
  // account's padded with a member no reader knows (the request account
  // itself must keep its size), the transaction's with its logs.
  std::map<std::string, std::string> large_answers(std::size_t account_bytes, std::size_t transaction_bytes) const {
    std::map<std::string, std::string> large = answers;
    std::string& lookup = large["getAccountInfo"];
    lookup.insert(lookup.size() - 1, ",\"padding\":\"" + std::string(account_bytes, 'p') + "\"");
    large["getTransaction"] = transaction_result(mint, transaction_bytes);
    return large;
  }
  std::string message() const { return message(kSig); }
  // The same request under another transaction hash (base58 of 64 bytes).
  std::string message(const std::string& transaction_hash) const {
    common::PollerMessage m;
    m.transaction_hash = transaction_hash;
    m.type = common::TransactionExecutionRequestType::Swap;
    m.request_account_address = kAddress;
    m.request_account_data = account;
    m.absolute_start_time_ms = 1718000000123;
    return m.to_json();
  }
};

}  // namespace bench_engine
