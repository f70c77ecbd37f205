// The JSON reader (platform::json::parse) and the writer it pairs with. The
// first byte picks the options (repeated keys: keep all, last wins, refuse;
// positions kept or not) and whether the rest is a document or a raw text
// for the string writer. Invariants:
//  - a failure's message is its ParseError's display text;
//  - json_values_at_most() bounds the values of every document that parses
//    (the transports size their trees by it);
//  - positions, when kept, lie inside the text; no object holds a key twice
//    unless repeated keys are kept;
//  - a value equals itself, and the writer's text re-reads as an equal
//    value and writes the same text;
//  - write_string() of any bytes is a JSON string that reads back, as the
//    bytes themselves when they are UTF-8.

#include <set>

#include "fuzz.hpp"
#include "platform/http/json_bound.hpp"
#include "platform/json/json.hpp"

namespace {

namespace json = platform::json;

// Counts the values.
size_t check_tree(const json::Value& v, const json::ParseOptions& options, size_t text_size, size_t depth) {
  FUZZ_CHECK(depth <= json::kMaxDepth, "nesting within kMaxDepth");
  if (options.keep_positions) {
    FUZZ_CHECK(v.has_position(), "a parsed value has its position");
    FUZZ_CHECK(v.source_begin() <= v.source_end() && v.source_end() <= text_size, "a position inside the text");
  }
  size_t values = 1;
  if (v.is_array()) {
    for (const auto& e : v.as_array()) values += check_tree(e, options, text_size, depth + 1);
  } else if (v.is_object()) {
    std::set<std::string_view> keys;
    for (const auto& m : v.as_object()) {
      const bool fresh = keys.insert(m.key).second;
      FUZZ_CHECK(fresh || options.duplicate_keys == json::DuplicateKeys::keep_all,
                 "one member per key unless repeated keys are kept");
      values += check_tree(m.value, options, text_size, depth + 1);
    }
  }
  return values;
}

void document(std::string_view text, const json::ParseOptions& options) {
  auto parsed = json::parse(text, options);
  if (!parsed) {
    const auto* where = parsed.error().payload<json::ParseError>();
    FUZZ_CHECK(where != nullptr, "a parse failure has its ParseError");
    FUZZ_CHECK(parsed.error().message() == where->display(), "the message is the ParseError's display");
    return;
  }
  const size_t values = check_tree(*parsed, options, text.size(), 0);
  FUZZ_CHECK(values <= platform::http::json_values_at_most(text), "json_values_at_most bounds the values");
  (void)json::describe(*parsed);

  const std::string written = json::to_string(*parsed);
  auto again = json::parse(written, options);
  FUZZ_CHECK(static_cast<bool>(again), "the writer's text parses");
  // Equality is an equivalence also with a key repeated (corpus: equality_repeated_key).
  FUZZ_CHECK(*parsed == *parsed, "a value equals itself");
  FUZZ_CHECK(*again == *parsed, "the writer's text re-reads as an equal value");
  FUZZ_CHECK(json::to_string(*again) == written, "a re-read value writes the same text");
}

void string_writer(std::string_view raw) {
  std::string out;
  json::write_string(out, raw);
  auto back = json::parse(out);
  FUZZ_CHECK(back && back->is_string(), "write_string gives a JSON string");
  std::span<const uint8_t> bytes(reinterpret_cast<const uint8_t*>(raw.data()), raw.size());
  // Valid UTF-8 in, the same text out (the escapes undone).
  bool utf8 = true;
  for (size_t i = 0; i < bytes.size();) {
    const uint8_t b = bytes[i];
    size_t len = b < 0x80 ? 1 : (b >> 5) == 6 ? 2 : (b >> 4) == 14 ? 3 : (b >> 3) == 30 ? 4 : 0;
    if (len == 0 || i + len > bytes.size()) {
      utf8 = false;
      break;
    }
    uint32_t cp = len == 1 ? b : b & (0x7F >> len);
    for (size_t k = 1; k < len; ++k) {
      if ((bytes[i + k] & 0xC0) != 0x80) {
        utf8 = false;
        break;
      }
      cp = cp << 6 | (bytes[i + k] & 0x3F);
    }
    if (!utf8) break;
    const uint32_t min[] = {0, 0, 0x80, 0x800, 0x10000};
    if (cp < min[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
      utf8 = false;
      break;
    }
    i += len;
  }
  if (utf8) FUZZ_CHECK(back->as_string() == raw, "UTF-8 text written and read back unchanged");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::Input in(data, size);
  const uint8_t mode = in.byte();
  if (mode & 0x80) {
    string_writer(in.rest_text());
    return 0;
  }
  json::ParseOptions options;
  options.duplicate_keys = static_cast<json::DuplicateKeys>((mode & 3) % 3);
  options.keep_positions = !(mode & 4);
  document(in.rest_text(), options);
  return 0;
}
