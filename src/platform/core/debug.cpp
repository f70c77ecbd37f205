/*
 * Builds debug texts by appending to strings. quote_to walks its input one code point at a time:
 * decode_utf8 gives both the value to judge and the width to step over, and printable decides
 * whether the bytes are copied or shown as an escape. The builders for records, tuples, lists and
 * optionals paste their arguments in unescaped, so a text has to go through quote before it is
 * handed to them.
 */
#include "platform/core/debug.hpp"

#include <cstdio>

namespace platform::debug {
namespace {

bool printable(uint32_t cp) {
  if (cp < 0x20 || cp == 0x7F) return false;
  if (cp >= 0x80 && cp < 0xA0) return false;  // C1 controls
  if (cp == 0xAD) return false;               // soft hyphen
  // Line and paragraph separators and the bidirectional controls; the isolates follow on the next
  // line. Copied raw, they could break the line or reorder the text shown around them.
  if (cp >= 0x2028 && cp <= 0x202E) return false;
  if (cp >= 0x2066 && cp <= 0x2069) return false;
  if (cp == 0xFEFF) return false;
  return true;
}

}  // namespace

void quote_to(std::string& out, std::string_view text) {
  out.reserve(out.size() + text.size() + 2);
  out.push_back('"');
  size_t i = 0;
  while (i < text.size()) {
    uint32_t cp = 0;
    size_t len = decode_utf8(text, i, cp);
    if (len == 0) {
      // Stepping a single byte lets the decoder resynchronise: C3 41 gives the replacement
      // character and then a normal A.
      out += "\xEF\xBF\xBD";
      ++i;
      continue;
    }
    switch (cp) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case 0: out += "\\0"; break;
      default:
        if (printable(cp)) {
          out.append(text.data() + i, len);
        } else {
          char buf[16];
          std::snprintf(buf, sizeof buf, "\\u{%x}", cp);
          out += buf;
        }
    }
    i += len;
  }
  out.push_back('"');
}

std::string quote(std::string_view text) {
  std::string out;
  quote_to(out, text);
  return out;
}

Struct::Struct(std::string_view name) : out_(name) {}

Struct& Struct::field(std::string_view name, std::string_view debug_text) {
  out_ += any_ ? ", " : " { ";
  any_ = true;
  out_ += name;
  out_ += ": ";
  out_ += debug_text;
  return *this;
}

std::string Struct::finish() {
  if (any_) out_ += " }";
  // Moves the text out, so a builder is spent after this call.
  return std::move(out_);
}

namespace {
template <class Range>
std::string tuple_impl(std::string_view name, const Range& values) {
  std::string out(name);
  if (values.size() == 0) return out;
  out += '(';
  bool first = true;
  for (const auto& v : values) {
    if (!first) out += ", ";
    first = false;
    out += v;
  }
  out += ')';
  return out;
}
}  // namespace

std::string tuple(std::string_view name, std::initializer_list<std::string_view> values) {
  return tuple_impl(name, values);
}

std::string tuple(std::string_view name, const std::vector<std::string>& values) { return tuple_impl(name, values); }

std::string list(const std::vector<std::string>& debug_texts) {
  std::string out = "[";
  for (size_t i = 0; i < debug_texts.size(); ++i) {
    if (i) out += ", ";
    out += debug_texts[i];
  }
  out += ']';
  return out;
}

std::string none() { return "None"; }

std::string some(std::string_view debug_text) {
  std::string out = "Some(";
  out += debug_text;
  out += ')';
  return out;
}

std::string bytes(const uint8_t* data, size_t len) {
  std::string out = "[";
  for (size_t i = 0; i < len; ++i) {
    if (i) out += ", ";
    out += std::to_string(data[i]);
  }
  out += ']';
  return out;
}

// Needs i < text.size(). On a 0 return cp may already hold a partial value and must not be used.
size_t decode_utf8(std::string_view text, size_t i, uint32_t& cp) {
  const auto b0 = static_cast<uint8_t>(text[i]);
  if (b0 < 0x80) {
    cp = b0;
    return 1;
  }
  size_t len;
  uint32_t min;
  if ((b0 & 0xE0) == 0xC0) {
    len = 2, cp = b0 & 0x1F, min = 0x80;
  } else if ((b0 & 0xF0) == 0xE0) {
    len = 3, cp = b0 & 0x0F, min = 0x800;
  } else if ((b0 & 0xF8) == 0xF0) {
    len = 4, cp = b0 & 0x07, min = 0x10000;
  } else {
    return 0;
  }
  if (i + len > text.size()) return 0;
  for (size_t k = 1; k < len; ++k) {
    const auto b = static_cast<uint8_t>(text[i + k]);
    if ((b & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (b & 0x3F);
  }
  // min is the smallest value that needs this length: C0 80 yields 0, below 0x80, and is refused.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return len;
}

}  // namespace platform::debug
