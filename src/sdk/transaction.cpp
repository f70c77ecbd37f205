/*
 * Creates, signs and serializes transactions. Signing maps each signer to a slot, settles the
 * blockhash, encodes the message once, collects all signatures and only then stores them. The
 * order matters because signatures cover the encoded message, so the blockhash must be final
 * before encoding.
 */
#include "sdk/transaction.hpp"

#include <algorithm>

#include "sdk/short_vec.hpp"

namespace sdk {

Transaction Transaction::new_unsigned(Message message) {
  Transaction tx;
  // Reads the header before the move below gives the message away.
  tx.signatures.assign(message.header.num_required_signatures, TypedSignature());
  tx.message = std::move(message);
  return tx;
}

platform::Result<std::vector<uint8_t>> Transaction::message_data() const { return message.serialize(); }

platform::Result<std::vector<std::optional<size_t>>> Transaction::get_signing_keypair_positions(
    std::span<const Pubkey> pubkeys) const {
  const size_t required = message.header.num_required_signatures;
  // first(required) below needs at least that many keys.
  if (message.account_keys.size() < required) {
    TransactionError e(TransactionError::Kind::InvalidAccountIndex);
    return platform::Error::with_payload(e.display(), e);
  }
  // Only the leading keys are signers; a key found later in account_keys gets nullopt.
  const auto signer_keys = std::span(message.account_keys).first(required);
  std::vector<std::optional<size_t>> positions;
  positions.reserve(pubkeys.size());
  for (const auto& key : pubkeys) {
    auto it = std::find(signer_keys.begin(), signer_keys.end(), key);
    positions.push_back(it == signer_keys.end() ? std::nullopt
                                                : std::optional<size_t>(static_cast<size_t>(it - signer_keys.begin())));
  }
  return positions;
}

platform::Status Transaction::sign(const Signers& signers, const Hash& recent_blockhash) {
  std::vector<Pubkey> keys;
  keys.reserve(signers.size());
  for (const Signer* s : signers) keys.push_back(s->pubkey());

  auto positions = get_signing_keypair_positions(keys);
  if (!positions) {
    return SignerError::transaction_error(*positions.error().payload<TransactionError>()).to_error();
  }
  // Runs before the transaction is touched, and also guarantees that each position dereferenced
  // below has a value.
  if (std::any_of(positions->begin(), positions->end(), [](const auto& p) { return !p; })) {
    return SignerError(SignerError::Kind::KeypairPubkeyMismatch).to_error();
  }
  // Slots must match the signer keys before any position is written.
  if (signatures.size() < message.header.num_required_signatures) {
    signatures.resize(message.header.num_required_signatures);
  }

  // Signatures over the old blockhash do not cover the new one, so all slots are reset. With an
  // unchanged blockhash they stay, which lets several calls each add some of the signatures.
  if (recent_blockhash != message.recent_blockhash) {
    message.recent_blockhash = recent_blockhash;
    std::fill(signatures.begin(), signatures.end(), TypedSignature());
  }

  auto data = message_data();
  if (!data) return SignerError::with_text(SignerError::Kind::InvalidInput, data.error().display()).to_error();

  // Signatures are gathered here first, so a signer that fails leaves the slots without any from
  // this call. A replaced blockhash and the cleared slots are not rolled back.
  std::vector<TypedSignature> made;
  made.reserve(signers.size());
  for (const Signer* s : signers) {
    auto sig = s->try_sign_message(*data);
    if (!sig) return std::move(sig).error();
    made.push_back(std::move(*sig));
  }
  // made and positions both follow the order of signers. With signer keys A, B and only B signing,
  // positions[0] is 1, so made[0] goes to slot 1; slot 0 stays default and the check below returns
  // NotEnoughSigners, with B's signature kept.
  for (size_t i = 0; i < made.size(); ++i) signatures[*(*positions)[i]] = std::move(made[i]);

  if (!is_signed()) return SignerError(SignerError::Kind::NotEnoughSigners).to_error();
  return {};
}

bool Transaction::is_signed() const {
  // An empty list counts as signed, because no slot is default.
  return std::none_of(signatures.begin(), signatures.end(), [](const TypedSignature& s) { return s.is_default(); });
}

platform::Result<std::vector<uint8_t>> Transaction::serialize() const {
  using short_vec::prefix_size;
  const platform::Error too_long(short_vec::kTooLong);
  if (signatures.size() > short_vec::kMaxLen) return too_long;
  auto message_size = message.serialized_size();
  if (!message_size) return std::move(message_size).error();
  // Totals the exact size for one allocation: a single 65-byte signature adds 1 for the count, 1
  // for its length and 65 bytes, so 67 plus the message.
  size_t total = prefix_size(signatures.size()) + *message_size;
  for (const auto& s : signatures) {
    if (s.size() > short_vec::kMaxLen) return too_long;
    total += prefix_size(s.size()) + s.size();
  }
  std::vector<uint8_t> out;
  out.reserve(total);
  if (auto st = short_vec::write_len(signatures.size(), out); !st) return std::move(st).error();
  for (const auto& s : signatures) {
    if (auto st = short_vec::write_bytes(s.bytes(), out); !st) return std::move(st).error();
  }
  if (auto st = message.serialize_into(out); !st) return std::move(st).error();
  return out;
}

}  // namespace sdk
