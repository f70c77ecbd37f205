#pragma once
// Shared by the SVM unit and integration tests: wire-form transactions built
// byte by byte, token-balance JSON, and a log capture.

#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "platform/core/codecs.hpp"
#include "platform/core/log.hpp"

namespace svm_test {

using Bytes = std::vector<uint8_t>;

inline void append(Bytes& out, size_t n, uint8_t fill) { out.insert(out.end(), n, fill); }

// One signer, two keys, one instruction; `v0` adds the version prefix and one
// address-table lookup.
inline Bytes wire_transaction(bool v0) {
  Bytes b;
  b.push_back(1);  // one signature
  append(b, 64, 0xA1);
  if (v0) b.push_back(0x80);
  b.insert(b.end(), {1, 0, 1});  // header
  b.push_back(2);                // two keys
  append(b, 32, 0x11);
  append(b, 32, 0x22);
  append(b, 32, 0x33);              // blockhash
  b.push_back(1);                   // one instruction
  b.push_back(1);                   // program index
  b.insert(b.end(), {1, 0});        // accounts [0]
  b.insert(b.end(), {3, 9, 8, 7});  // data
  if (v0) {
    b.push_back(1);
    append(b, 32, 0x44);
    b.insert(b.end(), {2, 0, 1});  // writable [0, 1]
    b.insert(b.end(), {0});        // read-only []
  }
  return b;
}

inline std::string wire_base64(bool v0) { return platform::codecs::base64_encode(wire_transaction(v0)); }

// A base58 key text made of one repeated byte.
inline std::string key_text(uint8_t fill) {
  Bytes k(32, fill);
  return platform::codecs::base58_encode(k);
}

// One "preTokenBalances"/"postTokenBalances" entry; an empty owner leaves the
// member out.
inline std::string balance_json(int account_index, const std::string& mint, const std::string& owner,
                                const std::string& amount) {
  std::string out = "{\"accountIndex\":" + std::to_string(account_index) + ",\"mint\":\"" + mint +
                    "\",\"uiTokenAmount\":{\"uiAmount\":1.5,\"decimals\":6,\"amount\":\"" + amount +
                    "\",\"uiAmountString\":\"1.5\"}";
  if (!owner.empty()) out += ",\"owner\":\"" + owner + "\"";
  out += ",\"programId\":\"TokenkegQfeZyiNwAJbNbGKPFXCWuBvf9Ss623VQ5DA\"}";
  return out;
}

inline std::string json_list(const std::vector<std::string>& items) {
  std::string out = "[";
  for (size_t i = 0; i < items.size(); ++i) {
    if (i) out += ",";
    out += items[i];
  }
  return out + "]";
}

// A getTransaction result; `meta` is the JSON text of the meta (or "null").
inline std::string transaction_result(const std::string& transaction_json, const std::string& meta) {
  return "{\"slot\":312345678,\"transaction\":" + transaction_json + ",\"meta\":" + meta +
         ",\"version\":0,\"blockTime\":1718000000}";
}

inline std::string meta_json(const std::string& err, const std::string& pre, const std::string& post) {
  return "{\"err\":" + err +
         ",\"status\":{\"Ok\":null},\"fee\":5000,\"preBalances\":[1,2],"
         "\"postBalances\":[1,2],\"innerInstructions\":[],\"logMessages\":[],\"preTokenBalances\":" +
         pre + ",\"postTokenBalances\":" + post + ",\"rewards\":[],\"computeUnitsConsumed\":1234}";
}

// Log lines without their time stamp: " INFO target: message".
class LogCapture {
 public:
  explicit LogCapture(std::string_view filter = "info") {
    platform::log::set_color(false);
    platform::log::set_filter(filter);
    platform::log::set_sink([this](std::string_view line) {
      std::lock_guard lock(mu_);
      auto space = line.find(' ');
      lines_.emplace_back(space == std::string_view::npos ? line : line.substr(space + 1));
    });
  }
  ~LogCapture() {
    platform::log::set_sink({});
    platform::log::set_filter("error");
  }
  std::vector<std::string> lines() {
    std::lock_guard lock(mu_);
    return lines_;
  }
  void clear() {
    std::lock_guard lock(mu_);
    lines_.clear();
  }

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;
};

}  // namespace svm_test
