#pragma once
// The external SVM chain's own public types, as its JSON-RPC interface shows
// them: signatures, public keys (with program-derived addresses) and the
// getTransaction result with its status meta and token balances.
//
// These are the external chain's types, distinct from the Quorix sdk types
// that completion records carry, even where the byte forms agree.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/core/result.hpp"
#include "platform/json/value.hpp"

namespace ostrel::svm {

inline constexpr size_t kSignatureBytes = 64;
// Longest base58 text of 64 bytes.
inline constexpr size_t kMaxBase58SignatureLen = 88;

// Why a signature text was refused; the error's payload, its display text the
// message.
enum class ParseSignatureError : uint8_t { WrongSize = 0, Invalid = 1 };
std::string_view display(ParseSignatureError e);

// A transaction signature: 64 bytes, base58 text; display and debug are the
// bare text.
class Signature {
 public:
  constexpr Signature() = default;
  constexpr explicit Signature(const std::array<uint8_t, kSignatureBytes>& bytes) : bytes_(bytes) {}

  // Text longer than 88 characters -> WrongSize (not decoded); not base58 ->
  // Invalid; decoded length other than 64 -> WrongSize.
  static platform::Result<Signature> from_str(std::string_view text);

  const std::array<uint8_t, kSignatureBytes>& to_bytes() const { return bytes_; }
  std::string display() const;
  std::string debug() const { return display(); }

  friend bool operator==(const Signature&, const Signature&) = default;

 private:
  std::array<uint8_t, kSignatureBytes> bytes_{};
};

inline constexpr size_t kPubkeyBytes = 32;
// Limits of program-derived addresses: seeds per address and bytes per seed.
inline constexpr size_t kMaxSeeds = 16;
inline constexpr size_t kMaxSeedLen = 32;
inline constexpr std::string_view kPdaMarker = "ProgramDerivedAddress";

// A public key of the external chain: 32 bytes, base58 text; display and
// debug are the bare text.
class Pubkey {
 public:
  constexpr Pubkey() = default;
  constexpr explicit Pubkey(const std::array<uint8_t, kPubkeyBytes>& bytes) : bytes_(bytes) {}

  // Text longer than 44 characters -> "String is the wrong size"; not base58
  // or more than 32 bytes -> "Invalid Base58 string"; fewer than 32 bytes ->
  // "String is the wrong size".
  static platform::Result<Pubkey> from_str(std::string_view text);

  // Whether the bytes are an Ed25519 point (RFC 8032 decompression; points
  // outside the prime-order subgroup count as on the curve).
  bool is_on_curve() const;

  // SHA-256 of the seeds, the program id and "ProgramDerivedAddress"; fails
  // when there are more than 16 seeds, a seed is longer than 32 bytes, or the
  // hash is a curve point (such an address could have a private key).
  static platform::Result<Pubkey> create_program_address(std::span<const std::span<const uint8_t>> seeds,
                                                         const Pubkey& program_id);
  // The first bump, from 255 down, for which the seeds followed by the bump
  // byte give an address off the curve; nullopt when none does or the seeds
  // break the limits (at most 15 seeds here, the bump being one more).
  static std::optional<std::pair<Pubkey, uint8_t>> try_find_program_address(
      std::span<const std::span<const uint8_t>> seeds, const Pubkey& program_id);

  const std::array<uint8_t, kPubkeyBytes>& to_bytes() const { return bytes_; }
  std::string display() const;
  std::string debug() const { return display(); }

  friend bool operator==(const Pubkey&, const Pubkey&) = default;

 private:
  std::array<uint8_t, kPubkeyBytes> bytes_{};
};

// ---- getTransaction result -------------------------------------------------

struct UiTokenAmount {
  std::optional<double> ui_amount;  // "uiAmount"
  uint8_t decimals = 0;             // "decimals"
  std::string amount;               // "amount": raw units, decimal text
  std::string ui_amount_string;     // "uiAmountString"
};

// One entry of "preTokenBalances" / "postTokenBalances".
struct UiTransactionTokenBalance {
  uint8_t account_index = 0;              // "accountIndex"
  std::string mint;                       // "mint", base58
  UiTokenAmount ui_token_amount;          // "uiTokenAmount"
  std::optional<std::string> owner;       // "owner", base58; absent or null -> none
  std::optional<std::string> program_id;  // "programId"
};

// The status meta, limited to the members this program reads; other members
// are skipped. Absent or null lists are none.
struct UiTransactionStatusMeta {
  std::optional<platform::json::Value> err;  // absent or null -> none (success)
  std::optional<std::vector<UiTransactionTokenBalance>> pre_token_balances;
  std::optional<std::vector<UiTransactionTokenBalance>> post_token_balances;
};

enum class TransactionBinaryEncoding : uint8_t { Base58, Base64 };

// The "transaction" member: base58 text (the legacy form), a two-element array
// [data, "base58" | "base64"], or an object (a JSON rendering, kept as it is
// and not decodable into the wire form). See decode() in svm_transaction.hpp.
struct EncodedTransaction {
  enum class Form : uint8_t { LegacyBinary, Binary, Json };
  Form form = Form::Binary;
  std::string data;
  TransactionBinaryEncoding encoding = TransactionBinaryEncoding::Base64;
  platform::json::Value json;
};

// The result of getTransaction: "slot", "transaction", "meta", "version",
// "blockTime"; other members skipped.
struct EncodedConfirmedTransactionWithStatusMeta {
  uint64_t slot = 0;
  EncodedTransaction transaction;
  std::optional<UiTransactionStatusMeta> meta;
  std::optional<platform::json::Value> version;  // "legacy" or 0
  std::optional<int64_t> block_time;
};

platform::Status read_json(const platform::json::Value& v, UiTokenAmount& out);
platform::Status read_json(const platform::json::Value& v, UiTransactionTokenBalance& out);
platform::Status read_json(const platform::json::Value& v, UiTransactionStatusMeta& out);
platform::Status read_json(const platform::json::Value& v, EncodedTransaction& out);
platform::Status read_json(const platform::json::Value& v, EncodedConfirmedTransactionWithStatusMeta& out);

}  // namespace ostrel::svm
