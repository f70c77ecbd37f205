// The log line writer's escaping (platform::log::format_line) over values
// from the input: a message, a raw field and a quoted text field, with colour
// on or off. A line is one line whatever the values hold: no line break, no
// control character but the writer's own colour escapes, always UTF-8, and
// each value cut near kMaxFieldBytes.

#include <cstring>

#include "fuzz.hpp"
#include "platform/core/log.hpp"

namespace {

namespace log = platform::log;

// Valid UTF-8 with no C0, DEL or C1 character.
bool clean(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    const auto b = static_cast<uint8_t>(s[i]);
    if (b < 0x20 || b == 0x7F) return false;
    const size_t len = b < 0x80 ? 1 : (b >> 5) == 6 ? 2 : (b >> 4) == 14 ? 3 : (b >> 3) == 30 ? 4 : 0;
    if (len == 0 || i + len > s.size()) return false;
    uint32_t cp = len == 1 ? b : b & (0x7F >> len);
    for (size_t k = 1; k < len; ++k) {
      const auto c = static_cast<uint8_t>(s[i + k]);
      if ((c & 0xC0) != 0x80) return false;
      cp = cp << 6 | (c & 0x3F);
    }
    const uint32_t min[] = {0, 0, 0x80, 0x800, 0x10000};
    if (cp < min[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    if (cp >= 0x80 && cp < 0xA0) return false;
    i += len;
  }
  return true;
}

// The line without the writer's own colour codes.
std::string strip_colour(std::string line) {
  static const char* const codes[] = {"\x1b[0m",  "\x1b[2m",  "\x1b[3m",  "\x1b[31m",
                                      "\x1b[32m", "\x1b[33m", "\x1b[34m", "\x1b[35m"};
  for (const char* code : codes) {
    const size_t n = std::strlen(code);
    for (size_t at; (at = line.find(code)) != std::string::npos;) line.erase(at, n);
  }
  return line;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::Input in(data, size);
  const uint8_t flags = in.byte();
  const auto level = static_cast<log::Level>(flags % 5);
  const bool colour = flags & 0x80;
  // Three values split at the input's own 0xFF bytes (never part of UTF-8).
  std::string_view rest = in.rest_text();
  std::string_view values[3];
  for (auto& v : values) {
    const size_t cut = rest.find('\xFF');
    v = rest.substr(0, cut);
    rest = cut == std::string_view::npos ? std::string_view{} : rest.substr(cut + 1);
  }
  const long long micros = 1'767'225'600'000'000LL + static_cast<long long>(flags) * 1'000'003;
  const std::string line = log::format_line(
      micros, level, "common::poller",
      {log::message(std::string(values[0])), log::raw("rpc_url", std::string(values[1])), log::text("body", values[2])},
      colour);
  const std::string plain = colour ? strip_colour(line) : line;
  FUZZ_CHECK(clean(plain), "a line holds no control character and is UTF-8");
  // Header (about 50 bytes), then three fields each cut near the cap with
  // its marker; a quoted text may grow by its quotes and escapes first.
  FUZZ_CHECK(line.size() <= 200 + 3 * (log::kMaxFieldBytes + 64), "each value is cut at the cap");
  return 0;
}
