#include "transaction_status_client_types/account/ui_account.hpp"

#include <zstd.h>

#include <algorithm>
#include <array>
#include <memory>

#include "platform/core/codecs.hpp"
#include "platform/core/debug.hpp"
#include "platform/json/read.hpp"

namespace transaction_status_client_types::account {

namespace json = platform::json;
namespace dbg = platform::debug;

namespace {

constexpr std::array<std::string_view, 5> kEncodingNames = {"binary", "base58", "base64", "jsonParsed", "base64+zstd"};
constexpr std::array<std::string_view, 5> kEncodingDebug = {"Binary", "Base58", "Base64", "JsonParsed", "Base64Zstd"};

std::string u64_text(uint64_t n) { return std::to_string(n); }

std::string option_u64(const std::optional<uint64_t>& n) { return n ? dbg::some(u64_text(*n)) : dbg::none(); }

struct DStreamDeleter {
  void operator()(ZSTD_DStream* s) const { ZSTD_freeDStream(s); }
};

// A decoding context up to this size is kept for the thread's next frame.
constexpr std::size_t kKeptDStreamBytes = std::size_t{1} << 20;

// The smallest window log whose window holds `bytes`, within what the zstd
// format allows (2^10 to 2^31).
int window_log_for(std::size_t bytes) {
  int log = 10;
  while (log < 31 && (std::size_t{1} << log) < bytes) ++log;
  return log;
}

}  // namespace

std::string_view json_name(UiAccountEncoding e) { return kEncodingNames[static_cast<size_t>(e)]; }

std::string debug(UiAccountEncoding e) { return std::string(kEncodingDebug[static_cast<size_t>(e)]); }

platform::Status read_json(const json::Value& v, UiAccountEncoding& out) {
  auto index = json::read_unit_variant(v, kEncodingNames);
  if (!index) return std::move(index).error();
  out = static_cast<UiAccountEncoding>(*index);
  return {};
}

std::string ParsedAccount::debug() const {
  return dbg::Struct("ParsedAccount")
      .field("program", dbg::quote(program))
      .field("parsed", detail::debug_value(parsed))
      .field("space", u64_text(space))
      .finish();
}

platform::Status read_json(const json::Value& v, ParsedAccount& out) {
  return detail::read_record_in(ReadSetting::buffered, v, "ParsedAccount", json::field("program", out.program),
                                json::field("parsed", out.parsed), json::field("space", out.space));
}

namespace {

// The [text, encoding] pair of the Binary shape.
platform::Status read_binary_pair(const json::Value& v, UiAccountData::Binary& out) {
  constexpr std::string_view kExpected = "tuple variant UiAccountData::Binary";
  if (!v.is_array()) return json::invalid_type(v, kExpected);
  const json::Array& a = v.as_array();
  if (a.empty()) return json::invalid_length(v, 0, "tuple variant UiAccountData::Binary with 2 elements");
  if (auto st = json::read_json(a[0], out.data); !st) return st;
  if (a.size() < 2) return json::invalid_length(v, 1, "tuple variant UiAccountData::Binary with 2 elements");
  if (auto st = read_json(a[1], out.encoding); !st) return st;
  if (a.size() > 2) return json::invalid_length(v, a.size(), "2 elements in sequence");
  return {};
}

}  // namespace

platform::Status read_json(const json::Value& v, UiAccountData& out) {
  if (v.is_string()) {
    out.value = UiAccountData::LegacyBinary{v.as_string()};
    return {};
  }
  UiAccountData::Json parsed;
  if (read_json(v, parsed.account)) {
    out.value = std::move(parsed);
    return {};
  }
  UiAccountData::Binary binary;
  if (read_binary_pair(v, binary)) {
    out.value = std::move(binary);
    return {};
  }
  return json::untagged_mismatch(v, "UiAccountData");
}

std::optional<Bytes> zstd_decompress(std::span<const uint8_t> input, std::size_t max_output) {
  // An empty input holds no frame, which the stream decoder would not notice.
  if (input.empty()) return std::nullopt;
  // One context per thread, reset for every frame: creating one costs large
  // allocations (and their page faults) for every account. A context that
  // grew beyond kKeptDStreamBytes on a large frame is freed after it rather
  // than held for the life of the thread.
  thread_local std::unique_ptr<ZSTD_DStream, DStreamDeleter> kept;
  std::unique_ptr<ZSTD_DStream, DStreamDeleter> stream = std::move(kept);
  if (!stream) stream.reset(ZSTD_createDStream());
  if (!stream) return std::nullopt;
  struct GiveBack {
    std::unique_ptr<ZSTD_DStream, DStreamDeleter>& stream;
    ~GiveBack() {
      if (stream && ZSTD_sizeof_DStream(stream.get()) <= kKeptDStreamBytes) kept = std::move(stream);
    }
  } give_back{stream};
  if (ZSTD_isError(ZSTD_DCtx_reset(stream.get(), ZSTD_reset_session_and_parameters))) return std::nullopt;
  // The decoder reserves the window a frame declares (up to 128 MiB by
  // default), whatever the frame then holds. No frame of at most `max_output`
  // bytes needs a window larger than that rounded up to a power of two, so a
  // frame asking for more is refused before anything is reserved.
  if (ZSTD_isError(ZSTD_DCtx_setParameter(stream.get(), ZSTD_d_windowLogMax, window_log_for(max_output)))) {
    return std::nullopt;
  }

  // The whole compressed input is already in memory; the decoder reads it in
  // place. The output grows in one buffer, up to one byte past the cap so
  // that an oversized result shows.
  const std::size_t limit = max_output + 1;
  std::size_t initial = ZSTD_DStreamOutSize();
  const unsigned long long declared = ZSTD_getFrameContentSize(input.data(), input.size());
  // A declared size only sizes the first allocation; the cap is enforced on
  // what actually comes out.
  if (declared != ZSTD_CONTENTSIZE_UNKNOWN && declared != ZSTD_CONTENTSIZE_ERROR && declared <= max_output) {
    initial = static_cast<std::size_t>(declared) + 1;
  }
  Bytes out(std::min(initial, limit));
  std::size_t produced = 0;
  ZSTD_inBuffer in{input.data(), input.size(), 0};
  std::size_t hint = 0;
  for (;;) {
    if (produced == out.size()) {
      if (out.size() >= limit) return std::nullopt;
      out.resize(std::min(std::max(out.size() * 2, out.size() + ZSTD_DStreamOutSize()), limit));
    }
    ZSTD_outBuffer ob{out.data() + produced, out.size() - produced, 0};
    const std::size_t before_in = in.pos;
    hint = ZSTD_decompressStream(stream.get(), &ob, &in);
    if (ZSTD_isError(hint)) return std::nullopt;
    produced += ob.pos;
    if (produced > max_output) return std::nullopt;
    // Done once the input is used up and the decoder holds nothing more back
    // (it left output space free); a stall without progress ends it too.
    if (in.pos == in.size && ob.pos < ob.size) break;
    if (ob.pos == 0 && in.pos == before_in && ob.size > 0) break;
  }
  // A non-zero hint means the last frame is not complete: cut input, or
  // trailing bytes the decoder took for the start of another frame.
  if (hint != 0) return std::nullopt;
  out.resize(produced);
  return out;
}

namespace {

// The number of bytes a well-formed base64 text decodes to; a malformed one
// fails in the decoder anyway.
std::size_t base64_decoded_size(std::string_view text) {
  std::size_t n = text.size() / 4 * 3;
  if (text.size() >= 1 && text.back() == '=') --n;
  if (text.size() >= 2 && text[text.size() - 2] == '=') --n;
  return n;
}

}  // namespace

std::optional<Bytes> UiAccountData::decode() const {
  // base58_decode refuses texts over its cap, so a long base58 text costs
  // nothing here.
  if (const auto* legacy = std::get_if<LegacyBinary>(&value)) {
    return platform::codecs::base58_decode(legacy->data);
  }
  const auto* binary = std::get_if<Binary>(&value);
  if (binary == nullptr) return std::nullopt;
  switch (binary->encoding) {
    case UiAccountEncoding::Base58: return platform::codecs::base58_decode(binary->data);
    case UiAccountEncoding::Base64:
      // Plain base64 is held to the same size as decompressed data.
      if (base64_decoded_size(binary->data) > kMaxAccountDataBytes) return std::nullopt;
      return platform::codecs::base64_decode(binary->data);
    case UiAccountEncoding::Base64Zstd: {
      auto compressed = platform::codecs::base64_decode(binary->data);
      if (!compressed) return std::nullopt;
      return zstd_decompress(*compressed);
    }
    case UiAccountEncoding::Binary:
    case UiAccountEncoding::JsonParsed: return std::nullopt;
  }
  return std::nullopt;
}

std::string UiAccountData::debug() const {
  if (const auto* legacy = std::get_if<LegacyBinary>(&value))
    return dbg::tuple("LegacyBinary", {dbg::quote(legacy->data)});
  if (const auto* parsed = std::get_if<Json>(&value)) return dbg::tuple("Json", {parsed->account.debug()});
  const auto& binary = std::get<Binary>(value);
  return dbg::tuple("Binary", {dbg::quote(binary.data), account::debug(binary.encoding)});
}

std::string UiAccount::debug() const {
  return dbg::Struct("UiAccount")
      .field("lamports", u64_text(lamports))
      .field("data", data.debug())
      .field("owner", dbg::quote(owner))
      .field("executable", executable ? "true" : "false")
      .field("rent_epoch", u64_text(rent_epoch))
      .field("space", option_u64(space))
      .finish();
}

platform::Status read_json(const json::Value& v, UiAccount& out) {
  return json::read_record(v, "UiAccount", json::field("lamports", out.lamports), json::field("data", out.data),
                           json::field("owner", out.owner), json::field("executable", out.executable),
                           json::field("rentEpoch", out.rent_epoch), json::field("space", out.space));
}

std::string UiTokenAmount::debug() const {
  return dbg::Struct("UiTokenAmount")
      .field("ui_amount", ui_amount ? dbg::some(json::format_double(*ui_amount)) : dbg::none())
      .field("decimals", std::to_string(decimals))
      .field("amount", dbg::quote(amount))
      .field("ui_amount_string", dbg::quote(ui_amount_string))
      .finish();
}

platform::Status read_json(const json::Value& v, UiTokenAmount& out, ReadSetting setting) {
  return detail::read_record_in(setting, v, "UiTokenAmount", json::field("uiAmount", out.ui_amount),
                                json::field("decimals", out.decimals), json::field("amount", out.amount),
                                json::field("uiAmountString", out.ui_amount_string));
}

}  // namespace transaction_status_client_types::account
