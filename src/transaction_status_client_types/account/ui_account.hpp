#pragma once
// The account object of the Quorix RPC (getAccountInfo, the accounts of a
// simulation result) and the step that turns its data back into bytes.
//
// Every value owns its texts; none is checked here (owner, base58/base64
// content and number texts are kept as received). The worker only reads these
// types; the encoding names are the one text it writes (request configs).

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "platform/core/result.hpp"
#include "platform/json/value.hpp"
#include "transaction_status_client_types/reading.hpp"

namespace transaction_status_client_types::account {

using Bytes = std::vector<uint8_t>;

// How account data is encoded; the JSON name is what requests carry.
enum class UiAccountEncoding : uint8_t { Binary = 0, Base58 = 1, Base64 = 2, JsonParsed = 3, Base64Zstd = 4 };

// "binary", "base58", "base64", "jsonParsed", "base64+zstd".
std::string_view json_name(UiAccountEncoding e);
// The variant name: `Binary`, `Base58`, `Base64`, `JsonParsed`, `Base64Zstd`.
std::string debug(UiAccountEncoding e);
// The name exactly (case counting) or the one-member object {name: null}.
platform::Status read_json(const platform::json::Value& v, UiAccountEncoding& out);

// Account data that the node parsed for us; `parsed` is kept uninterpreted.
struct ParsedAccount {
  std::string program;
  platform::json::Value parsed;
  uint64_t space = 0;

  std::string debug() const;
  friend bool operator==(const ParsedAccount&, const ParsedAccount&) = default;
};

// Read as part of an account's data (buffered: it is one untagged shape).
platform::Status read_json(const platform::json::Value& v, ParsedAccount& out);

// The largest decoded account data we accept. A node never serves a bigger
// account, and without a bound a few bytes of zstd could make gigabytes.
inline constexpr std::size_t kMaxAccountDataBytes = 10 * 1024 * 1024;

// Account data in one of three untagged shapes, tried in this order:
// a JSON string (base58), a ParsedAccount, an [encoded text, encoding] pair.
struct UiAccountData {
  struct LegacyBinary {
    std::string data;
    friend bool operator==(const LegacyBinary&, const LegacyBinary&) = default;
  };
  struct Json {
    ParsedAccount account;
    friend bool operator==(const Json&, const Json&) = default;
  };
  struct Binary {
    std::string data;
    UiAccountEncoding encoding = UiAccountEncoding::Base64;
    friend bool operator==(const Binary&, const Binary&) = default;
  };

  std::variant<LegacyBinary, Json, Binary> value;

  // The raw account bytes, or none: parsed data, an encoding without bytes
  // ("binary", "jsonParsed"), a text that does not decode, a base58 text over
  // platform::codecs::kMaxBase58DecodeChars (nodes serve base58 only for
  // small data), a zstd stream that is broken, empty, cut inside a frame or
  // followed by bytes that are not a frame, and decoded data (base64 or
  // zstd) over kMaxAccountDataBytes. Concatenated zstd frames decode to their
  // outputs joined. Never reports why.
  std::optional<Bytes> decode() const;

  // `LegacyBinary("..")`, `Json(ParsedAccount { .. })`, `Binary("..", Base64)`.
  std::string debug() const;
  friend bool operator==(const UiAccountData&, const UiAccountData&) = default;
};

// "data did not match any variant of untagged enum UiAccountData" when no
// shape reads.
platform::Status read_json(const platform::json::Value& v, UiAccountData& out);

// Decompresses one or more concatenated zstd frames. None on any zstd error,
// on an input that does not end exactly at the end of a frame (an empty input
// included), when the output would exceed `max_output` bytes, and for a frame
// that declares a window larger than `max_output` rounded up to a power of
// two (the decoder would reserve it up front).
std::optional<Bytes> zstd_decompress(std::span<const uint8_t> input, std::size_t max_output = kMaxAccountDataBytes);

struct UiAccount {
  uint64_t lamports = 0;
  UiAccountData data;
  std::string owner;  // base58 text, as received
  bool executable = false;
  uint64_t rent_epoch = 0;
  std::optional<uint64_t> space;  // absent or null: none

  std::string debug() const;
  friend bool operator==(const UiAccount&, const UiAccount&) = default;
};

// Object by key ("lamports", "data", "owner", "executable", "rentEpoch",
// "space"; unknown keys skipped) or an array of exactly six values. Read in
// the generic setting: the value of a getAccountInfo answer as the transport
// built it.
platform::Status read_json(const platform::json::Value& v, UiAccount& out);

// The token amount of a token balance.
struct UiTokenAmount {
  std::optional<double> ui_amount;  // absent or null: none; an integer is taken as a double
  uint8_t decimals = 0;
  std::string amount;            // raw amount, decimal text as received
  std::string ui_amount_string;  // amount with decimals applied, as received

  std::string debug() const;
  friend bool operator==(const UiTokenAmount&, const UiTokenAmount&) = default;
};

// Object by key or an array of exactly four values ("uiAmount" may be null).
platform::Status read_json(const platform::json::Value& v, UiTokenAmount& out,
                           ReadSetting setting = ReadSetting::buffered);

}  // namespace transaction_status_client_types::account
