/*
 * Decodes a transaction from its wire bytes, starting from the base58 or base64 text of an RPC
 * result. decode turns the text into bytes, deserialize reads the signatures and read_message the
 * rest, all through one Reader that holds the position and the first failure. Since the format
 * carries no field names or offsets, the reads must stay in wire order. After a failure the
 * remaining reads yield zeros or empty lists, so the callers check once at the end and then drop
 * the partly filled transaction.
 */
#include "ostrel/svm_transaction.hpp"

#include <cstring>
#include <string>

#include "platform/core/codecs.hpp"

namespace ostrel::svm {
namespace {

// The high bit of the message's first byte marks a versioned message, and the low seven bits are
// the version: 0x80 is version 0, 0x81 version 1. A first byte of 0x01 has the bit clear, so it is
// a legacy header with one required signature.
constexpr uint8_t kVersionPrefix = 0x80;

// Reads the wire form front to back; the first failure sticks.
class Reader {
 public:
  explicit Reader(std::span<const uint8_t> bytes) : bytes_(bytes) {}

  // The reason text doubles as the failure flag, so fail must be given a non-empty reason.
  bool failed() const { return !reason_.empty(); }
  bool at_end() const { return pos_ == bytes_.size(); }
  size_t pos() const { return pos_; }

  platform::Error error() const {
    return platform::Error("invalid transaction: " + reason_ + " at byte " + std::to_string(fail_pos_));
  }

  void fail(std::string reason) {
    if (failed()) return;
    reason_ = std::move(reason);
    fail_pos_ = pos_;
  }

  uint8_t u8() {
    if (failed()) return 0;
    if (pos_ >= bytes_.size()) {
      fail("unexpected end of input");
      return 0;
    }
    return bytes_[pos_++];
  }

  // Gives 0 at the end of input without failing. read_message then takes the legacy path, and its
  // first u8 reports the missing byte.
  uint8_t peek() const { return pos_ < bytes_.size() ? bytes_[pos_] : 0; }

  template <size_t N>
  void fixed(std::array<uint8_t, N>& out) {
    if (failed()) return;
    // Compares against what is left instead of adding N to pos_. The subtraction cannot wrap as
    // long as pos_ has not passed the end, which each read here keeps up by checking before it
    // advances.
    if (bytes_.size() - pos_ < N) {
      fail("unexpected end of input");
      return;
    }
    std::memcpy(out.data(), bytes_.data() + pos_, N);
    pos_ += N;
  }

  uint16_t length() {
    if (failed()) return 0;
    // The decoder moves pos_ past the prefix itself. The prefix holds seven bits per byte, low
    // bits first, so 0x80 0x01 is 128.
    auto n = platform::codecs::compact_u16_decode(bytes_, pos_);
    if (!n) {
      fail("invalid compact-u16 length");
      return 0;
    }
    return *n;
  }

  // A length-prefixed list of single bytes.
  std::vector<uint8_t> byte_list() {
    uint16_t n = length();
    if (failed()) return {};
    if (bytes_.size() - pos_ < n) {
      fail("unexpected end of input");
      return {};
    }
    std::vector<uint8_t> out(bytes_.begin() + pos_, bytes_.begin() + pos_ + n);
    pos_ += n;
    return out;
  }

  // A list whose elements take at least `min_element` bytes each; refuses a
  // count that the remaining input cannot hold before allocating for it.
  template <class T, class F>
  std::vector<T> list(size_t min_element, F&& read_one) {
    uint16_t n = length();
    if (failed()) return {};
    // With 640 bytes left and 64-byte elements, at most 10 fit, so a count of 11 is refused before
    // reserve is called.
    if (min_element > 0 && (bytes_.size() - pos_) / min_element < n) {
      fail("unexpected end of input");
      return {};
    }
    std::vector<T> out;
    out.reserve(n);
    // Stops at the first failed element. That element is still appended, partly zero, which does
    // no harm because deserialize discards the whole result on failure.
    for (uint16_t i = 0; i < n && !failed(); ++i) out.push_back(read_one());
    return out;
  }

 private:
  std::span<const uint8_t> bytes_;
  size_t pos_ = 0;
  std::string reason_;
  size_t fail_pos_ = 0;
};

void read_message(Reader& r, VersionedMessage& m) {
  if (r.peek() & kVersionPrefix) {
    uint8_t version = r.peek() & static_cast<uint8_t>(~kVersionPrefix);
    if (version != 0) {
      // The prefix has only been peeked at, so the reported offset is that of the version byte
      // itself.
      r.fail("unsupported message version " + std::to_string(version));
      return;
    }
    r.u8();
    m.version = VersionedMessage::Version::V0;
  }
  m.header.num_required_signatures = r.u8();
  m.header.num_readonly_signed_accounts = r.u8();
  m.header.num_readonly_unsigned_accounts = r.u8();
  m.account_keys = r.list<Pubkey>(kPubkeyBytes, [&r] {
    std::array<uint8_t, kPubkeyBytes> k{};
    r.fixed(k);
    return Pubkey(k);
  });
  r.fixed(m.recent_blockhash);
  // An instruction is at least its program index and two empty lists.
  m.instructions = r.list<CompiledInstruction>(3, [&r] {
    CompiledInstruction ix;
    ix.program_id_index = r.u8();
    ix.accounts = r.byte_list();
    ix.data = r.byte_list();
    return ix;
  });
  // A legacy message ends after its instructions. Lookup bytes following one would be reported by
  // deserialize as trailing bytes.
  if (m.version == VersionedMessage::Version::V0) {
    m.address_table_lookups = r.list<MessageAddressTableLookup>(kPubkeyBytes + 2, [&r] {
      MessageAddressTableLookup lookup;
      std::array<uint8_t, kPubkeyBytes> k{};
      r.fixed(k);
      lookup.account_key = Pubkey(k);
      lookup.writable_indexes = r.byte_list();
      lookup.readonly_indexes = r.byte_list();
      return lookup;
    });
  }
}

}  // namespace

platform::Result<VersionedTransaction> VersionedTransaction::deserialize(std::span<const uint8_t> bytes) {
  Reader r(bytes);
  VersionedTransaction tx;
  tx.signatures = r.list<Signature>(kSignatureBytes, [&r] {
    std::array<uint8_t, kSignatureBytes> s{};
    r.fixed(s);
    return Signature(s);
  });
  read_message(r, tx.message);
  // Checked only after a clean read, since a read that stopped early leaves unread bytes as a
  // matter of course.
  if (!r.failed() && !r.at_end()) r.fail("trailing bytes after the message");
  if (r.failed()) return r.error();
  return tx;
}

// The reason for a failure is dropped here: bad text and a malformed transaction both come back as
// nullopt. A caller that needs the reason and byte offset has to call deserialize itself.
std::optional<VersionedTransaction> decode(const EncodedTransaction& encoded) {
  if (encoded.form == EncodedTransaction::Form::Json) return std::nullopt;
  auto bytes = encoded.encoding == TransactionBinaryEncoding::Base64 ? platform::codecs::base64_decode(encoded.data)
                                                                     : platform::codecs::base58_decode(encoded.data);
  if (!bytes) return std::nullopt;
  auto tx = VersionedTransaction::deserialize(*bytes);
  if (!tx) return std::nullopt;
  return std::move(tx).value();
}

}  // namespace ostrel::svm
