// The byte codecs: base58 (platform and sdk decoders), base64, compact-u16,
// zstd and the Borsh writer. The first byte picks the codec and direction;
// each checks that decode and encode are inverse where the form is canonical
// (base58, strict base64, minimal compact-u16), that the decoders of one form
// agree, and that zstd never gives more than its bound.

#include <cstring>
#include <vector>

#include <zstd.h>

#include "cross_chain_primitives/update_deposit_request.hpp"
#include "fuzz.hpp"
#include "platform/core/codecs.hpp"
#include "sdk/base58.hpp"
#include "sdk/short_vec.hpp"
#include "transaction_status_client_types/account/ui_account.hpp"

namespace {

namespace codecs = platform::codecs;
using Bytes = codecs::Bytes;

// The size test comes first so memcmp stays inside both spans, and the empty test keeps it from
// getting the null pointer an empty span may hold.
bool same(std::span<const uint8_t> a, std::span<const uint8_t> b) {
  return a.size() == b.size() && (a.empty() || std::memcmp(a.data(), b.data(), a.size()) == 0);
}

void base58_text(std::string_view text) {
  auto decoded = codecs::base58_decode(text);
  uint8_t buffer[128];
  auto checked = sdk::base58_decode_checked(text, buffer);
  if (!decoded) {
    // A text over the cap may be refused for its length alone, which says nothing about the sdk
    // decoder, so the two refusals are compared only up to the cap.
    if (text.size() <= codecs::kMaxBase58DecodeChars) {
      FUZZ_CHECK(!std::holds_alternative<size_t>(checked), "both base58 decoders refuse a bad text");
    }
    return;
  }
  FUZZ_CHECK(codecs::base58_encode(*decoded) == text, "base58 decodes and encodes back to the text");
  std::vector<uint8_t> exact(decoded->size());
  auto into = codecs::base58_decode_into(text, exact);
  FUZZ_CHECK(into && *into == decoded->size() && same(exact, *decoded), "base58_decode_into agrees");
  if (decoded->size() <= sizeof buffer) {
    const size_t* n = std::get_if<size_t>(&checked);
    FUZZ_CHECK(n && same({buffer, *n}, *decoded), "the sdk's base58 decoder agrees");
  }
}

void base58_bytes(std::span<const uint8_t> bytes) {
  const std::string text = codecs::base58_encode(bytes);
  if (text.size() > codecs::kMaxBase58DecodeChars) return;
  auto back = codecs::base58_decode(text);
  FUZZ_CHECK(back && same(*back, bytes), "base58 encodes and decodes back to the bytes");
}

void base64_text(std::string_view text) {
  auto decoded = codecs::base64_decode(text);
  // Refusing is fine, but an accepted text must be the one the encoder writes: QQ== is the byte
  // 0x41, and accepting QR== for the same byte would break the check, as it encodes back to QQ==.
  if (decoded) FUZZ_CHECK(codecs::base64_encode(*decoded) == text, "base64 decodes and encodes back");
}

void base64_bytes(std::span<const uint8_t> bytes) {
  auto back = codecs::base64_decode(codecs::base64_encode(bytes));
  FUZZ_CHECK(back && same(*back, bytes), "base64 encodes and decodes back to the bytes");
}

void compact_u16(std::span<const uint8_t> bytes) {
  size_t pos = 0;
  while (pos < bytes.size()) {
    const size_t start = pos;
    auto v = codecs::compact_u16_decode(bytes, pos);
    if (!v) break;
    FUZZ_CHECK(pos > start && pos - start <= 3, "a compact-u16 takes one to three bytes");
    Bytes again;
    codecs::compact_u16_encode(*v, again);
    // Seven bits go in each byte, low bits first, with the top bit set when more follow: 300 is AC
    // 02. This also rules out padded forms, as 80 00 would decode to 0 and re-encode as the single
    // byte 00.
    FUZZ_CHECK(same(again, bytes.subspan(start, pos - start)), "compact-u16 re-encodes to its bytes");
    Bytes prefix;
    FUZZ_CHECK(static_cast<bool>(sdk::short_vec::write_len(*v, prefix)) && same(prefix, again) &&
                   prefix.size() == sdk::short_vec::prefix_size(*v),
               "the sdk's length prefix is the same encoding");
  }
  // The loop above stops at the first refused encoding, so this part takes a value straight from
  // the first two bytes and can reach all of 0 to 65535: 2C 01 is 300.
  if (bytes.size() >= 2) {
    const auto value = static_cast<uint16_t>(bytes[0] | bytes[1] << 8);
    Bytes out;
    codecs::compact_u16_encode(value, out);
    size_t p = 0;
    auto back = codecs::compact_u16_decode(out, p);
    FUZZ_CHECK(back && *back == value && p == out.size(), "compact-u16 encodes and decodes back");
  }
}

void zstd(uint8_t bound_bits, std::span<const uint8_t> bytes) {
  namespace account = transaction_status_client_types::account;
  // Powers of two from 1 byte to 8 MiB (1 << 23). The caller passes the selector byte divided by
  // 7, at most 35 here, so all 24 bounds can come up.
  const size_t bound = size_t{1} << (bound_bits % 24);
  auto out = account::zstd_decompress(bytes, bound);
  if (out) FUZZ_CHECK(out->size() <= bound, "zstd output within its bound");
  (void)account::zstd_decompress(bytes);
  // A frame of our own making decodes back to its content.
  std::vector<uint8_t> frame(ZSTD_compressBound(bytes.size()));
  const size_t n = ZSTD_compress(frame.data(), frame.size(), bytes.data(), bytes.size(), 1);
  FUZZ_CHECK(!ZSTD_isError(n), "zstd compresses");
  frame.resize(n);
  auto back = account::zstd_decompress(frame);
  FUZZ_CHECK(back && same(*back, bytes), "a zstd frame decodes to what was compressed");
}

// Little-endian read of up to 8 bytes. There is no bounds check, so callers establish that at +
// width is within b first.
uint64_t le(std::span<const uint8_t> b, size_t at, size_t width) {
  uint64_t v = 0;
  for (size_t i = 0; i < width; ++i) v |= uint64_t{b[at + i]} << (8 * i);
  return v;
}

// Writes what the input says and reads it back with the format's own rules.
void borsh(fuzz::Input in) {
  codecs::BorshWriter w;
  // One written value, kept for the read-back: integers use value, a text uses text, which points
  // into the fuzz input rather than holding a copy.
  struct Op {
    uint8_t kind;
    uint64_t value;
    std::span<const uint8_t> text;
  };
  std::vector<Op> ops;
  // An exhausted input reads as zeros, so a value cut short is still written whole: the bytes 02
  // 05 become the u64 5.
  while (!in.empty() && ops.size() < 64) {
    const uint8_t kind = in.byte() % 4;
    Op op{kind, 0, {}};
    switch (kind) {
      case 0:
        op.value = in.byte();
        w.u8(static_cast<uint8_t>(op.value));
        break;
      case 1:
        op.value = in.u64(4);
        w.u32(static_cast<uint32_t>(op.value));
        break;
      case 2:
        op.value = in.u64(8);
        w.u64(op.value);
        break;
      default: op.text = in.take(in.byte()); FUZZ_CHECK(w.string(fuzz::text(op.text)), "a short text is written");
    }
    ops.push_back(op);
  }
  const Bytes& out = w.bytes();
  size_t at = 0;
  for (const Op& op : ops) {
    const size_t width = op.kind == 0 ? 1 : op.kind == 1 ? 4 : op.kind == 2 ? 8 : 4;
    FUZZ_CHECK(at + width <= out.size(), "the Borsh output holds every value");
    const uint64_t v = le(out, at, width);
    at += width;
    if (op.kind == 3) {
      // The order matters: once v equals the text's size it is at most 255, so at + v cannot wrap,
      // and the span is formed only after its end is known to be inside the output.
      FUZZ_CHECK(v == op.text.size() && at + v <= out.size() && same({out.data() + at, v}, op.text),
                 "a Borsh text is its u32 length and its bytes");
      at += v;
    } else {
      FUZZ_CHECK(v == op.value, "a Borsh integer is little-endian");
    }
  }
  FUZZ_CHECK(at == out.size(), "the Borsh output holds nothing else");

  // The sweep's instruction data over a text from the input.
  const uint8_t status = static_cast<uint8_t>(ops.empty() ? 0 : ops.front().value);
  const std::string hash(fuzz::text(ops.empty() ? std::span<const uint8_t>{} : ops.back().text));
  auto data = cross_chain_primitives::update_deposit_request_instruction_data({status, hash});
  // The fixed part is 1 + 1 + 4 = 6 bytes, so a 10-byte text gives 16. The size is checked before
  // the indexing.
  FUZZ_CHECK(data && data->size() == 6 + hash.size() &&
                 (*data)[0] == cross_chain_primitives::kUpdateDepositRequestTag && (*data)[1] == status &&
                 le(*data, 2, 4) == hash.size() &&
                 same({data->data() + 6, hash.size()}, {reinterpret_cast<const uint8_t*>(hash.data()), hash.size()}),
             "update-deposit-request data is tag, status, length and text");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::Input in(data, size);
  const uint8_t which = in.byte();
  // The remainder picks the check and, for zstd, the quotient sets the bound: 19 is 7 * 2 + 5, so
  // zstd with a bound of 4 bytes.
  switch (which % 7) {
    case 0: base58_text(in.rest_text()); break;
    // Capped because base58 conversion time grows with the square of the length.
    case 1: base58_bytes(in.rest().first(std::min<size_t>(in.rest().size(), 1024))); break;
    case 2: base64_text(in.rest_text()); break;
    case 3: base64_bytes(in.rest()); break;
    case 4: compact_u16(in.rest()); break;
    case 5: zstd(which / 7, in.rest()); break;
    default: borsh(in); break;
  }
  return 0;
}
