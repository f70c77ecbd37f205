/*
 * Holds the text forms of signatures and keys, the derivation of program addresses, and the
 * readers that turn a getTransaction result into structs. The readers nest: the one for the whole
 * result names slot, transaction, meta, version and block time, and the transaction and the token
 * balances have readers of their own further down. Transaction data is only sorted by its JSON
 * shape and stored as text or JSON; decoding it is a later step. Program addresses come from
 * hashing seeds until the result is off the ed25519 curve.
 */
#include "ostrel/svm_types.hpp"

#include <string_view>

#include "platform/core/codecs.hpp"
#include "platform/json/read.hpp"
#include "sdk/ed25519_point.hpp"
#include "sdk/hash.hpp"
#include "sdk/pubkey.hpp"

namespace ostrel::svm {

namespace json = platform::json;

std::string_view display(ParseSignatureError e) {
  switch (e) {
    case ParseSignatureError::WrongSize: return "Signature text has the wrong size";
    case ParseSignatureError::Invalid: return "Signature text is not valid base58";
  }
  return "Signature text is not valid";
}

namespace {
// The enum value travels as the error's payload next to its text, so a caller can tell the two
// cases apart without comparing strings.
platform::Error signature_error(ParseSignatureError e) {
  return platform::Error::with_payload(std::string(display(e)), e);
}
}  // namespace

platform::Result<Signature> Signature::from_str(std::string_view text) {
  // Base58 decoding takes time that grows faster than the text length, so overlong text is refused
  // before any decoding.
  if (text.size() > kMaxBase58SignatureLen) return signature_error(ParseSignatureError::WrongSize);
  std::array<uint8_t, kSignatureBytes> bytes{};
  auto len = platform::codecs::base58_decode_into(text, bytes);
  if (!len) return signature_error(ParseSignatureError::Invalid);
  // Valid base58 can still give too few bytes: the text of a 32-byte key decodes well but is no
  // signature, and ends here as WrongSize.
  if (*len != kSignatureBytes) return signature_error(ParseSignatureError::WrongSize);
  return Signature(bytes);
}

std::string Signature::display() const { return platform::codecs::base58_encode(bytes_); }

platform::Result<Pubkey> Pubkey::from_str(std::string_view text) {
  // The external chain writes keys by the same rules as the Quorix network.
  auto key = sdk::Pubkey::from_str(text);
  if (!key) return std::move(key).error();
  return Pubkey(key->to_bytes());
}

std::string Pubkey::display() const { return platform::codecs::base58_encode(bytes_); }

bool Pubkey::is_on_curve() const { return sdk::is_on_curve(std::span<const uint8_t, kPubkeyBytes>(bytes_)); }

namespace {
// Checks both the number of seeds and the length of each one. A bump byte counts as a seed of its
// own, so callers must include it in the list they pass.
bool seeds_within_limits(std::span<const std::span<const uint8_t>> seeds) {
  if (seeds.size() > kMaxSeeds) return false;
  for (const auto& seed : seeds) {
    if (seed.size() > kMaxSeedLen) return false;
  }
  return true;
}

std::array<uint8_t, kPubkeyBytes> hash_program_address(std::span<const std::span<const uint8_t>> seeds,
                                                       const std::array<uint8_t, kPubkeyBytes>& program_id) {
  sdk::Hasher hasher;
  // The order is fixed by the chain: seeds, program id, marker. Seeds are joined without
  // separators, so "ab","c" and "a","bc" give the same address; a program that needs them distinct
  // must choose its seeds accordingly.
  for (const auto& seed : seeds) hasher.hash(seed);
  hasher.hash(std::span<const uint8_t>(program_id));
  hasher.hash(kPdaMarker);
  return std::move(hasher).result().to_bytes();
}
}  // namespace

// Hashes the seeds exactly as given and adds no bump. Seeds that land on the curve are an ordinary
// outcome, for about half of all inputs, and try_find_program_address is the way to search past
// them.
platform::Result<Pubkey> Pubkey::create_program_address(std::span<const std::span<const uint8_t>> seeds,
                                                        const Pubkey& program_id) {
  if (!seeds_within_limits(seeds)) return platform::Error("Seeds exceed the limits of a program address");
  Pubkey address(hash_program_address(seeds, program_id.bytes_));
  // An address on the curve could have a private key, so no program may own it.
  if (address.is_on_curve()) return platform::Error("Provided seeds give an address on the curve");
  return address;
}

std::optional<std::pair<Pubkey, uint8_t>> Pubkey::try_find_program_address(
    std::span<const std::span<const uint8_t>> seeds, const Pubkey& program_id) {
  std::vector<std::span<const uint8_t>> with_bump(seeds.begin(), seeds.end());
  uint8_t bump = 0;
  // The span points at the local bump, so assigning to bump in the loop changes the hashed input
  // without rebuilding the list. The variable must therefore outlive with_bump's last use.
  with_bump.emplace_back(&bump, 1);
  // Checked with the bump included, which leaves the caller room for at most kMaxSeeds - 1 seeds
  // of its own.
  if (!seeds_within_limits(with_bump)) return std::nullopt;
  // Counts down from 255 and takes the first address off the curve: if 255 and 254 both land on
  // it, the result has bump 253. The direction matters, because another order could find a
  // different valid address. The counter is an int because a uint8_t would wrap from 0 to 255 and
  // never end the loop.
  for (int b = 255; b >= 0; --b) {
    bump = static_cast<uint8_t>(b);
    Pubkey address(hash_program_address(with_bump, program_id.bytes_));
    if (!address.is_on_curve()) return std::pair{address, bump};
  }
  return std::nullopt;
}

// ---- JSON readers ---------------------------------------------------------------

platform::Status read_json(const json::Value& v, UiTokenAmount& out) {
  // The raw amount and the display amounts are separate fields; uiAmountString is the one read
  // with a default, so an answer without it is still accepted.
  return json::read_record(v, json::Record("UiTokenAmount", false), json::field("uiAmount", out.ui_amount),
                           json::field("decimals", out.decimals), json::field("amount", out.amount),
                           json::field_default("uiAmountString", out.ui_amount_string));
}

platform::Status read_json(const json::Value& v, UiTransactionTokenBalance& out) {
  return json::read_record(v, json::Record("UiTransactionTokenBalance", false),
                           json::field("accountIndex", out.account_index), json::field("mint", out.mint),
                           json::field("uiTokenAmount", out.ui_token_amount), json::field("owner", out.owner),
                           json::field("programId", out.program_id));
}

platform::Status read_json(const json::Value& v, UiTransactionStatusMeta& out) {
  // Reads err along with the balances because a failed transaction has a meta as well; its
  // presence alone does not mean success.
  return json::read_record(v, json::Record("UiTransactionStatusMeta", false), json::field("err", out.err),
                           json::field("preTokenBalances", out.pre_token_balances),
                           json::field("postTokenBalances", out.post_token_balances));
}

// The JSON has no tag, so the shape decides: "text" is base58, ["text","base64"] or
// ["text","base58"] is binary with its encoding named, and an object is the JSON form. A pair
// naming another encoding matches none of these and ends as a mismatch.
platform::Status read_json(const json::Value& v, EncodedTransaction& out) {
  if (v.is_string()) {
    out.form = EncodedTransaction::Form::LegacyBinary;
    out.data = v.as_string();
    out.encoding = TransactionBinaryEncoding::Base58;
    return {};
  }
  // The size test must come before the indexing, as the elements are read without further checks.
  if (v.is_array() && v.size() == 2 && v.as_array()[0].is_string() && v.as_array()[1].is_string()) {
    const std::string& encoding = v.as_array()[1].as_string();
    if (encoding == "base64" || encoding == "base58") {
      out.form = EncodedTransaction::Form::Binary;
      out.data = v.as_array()[0].as_string();
      out.encoding = encoding == "base64" ? TransactionBinaryEncoding::Base64 : TransactionBinaryEncoding::Base58;
      return {};
    }
  }
  if (v.is_object()) {
    out.form = EncodedTransaction::Form::Json;
    // Kept as it came, for decode does not turn this form into a wire transaction.
    out.json = v;
    return {};
  }
  return json::untagged_mismatch(v, "EncodedTransaction");
}

platform::Status read_json(const json::Value& v, EncodedConfirmedTransactionWithStatusMeta& out) {
  return json::read_record(v, json::Record("EncodedConfirmedTransactionWithStatusMeta", false),
                           json::field("slot", out.slot), json::field("transaction", out.transaction),
                           json::field("meta", out.meta), json::field("version", out.version),
                           json::field("blockTime", out.block_time));
}

}  // namespace ostrel::svm
