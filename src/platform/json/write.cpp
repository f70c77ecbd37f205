/*
 * Turns values into JSON text by appending to a string that the caller owns. Scalar and container
 * calls first let separate() add a comma if comma_ is set, then append their text and leave comma_
 * ready for the next call. That one flag serves all nesting depths, and no stack of open
 * containers is kept, so the caller must pair begin and end calls and put a key before each object
 * value. write_value drives the same calls recursively over a Value tree.
 */
#include "platform/json/write.hpp"

#include <cassert>
#include <charconv>
#include <cmath>
#include <cstdint>

#include "platform/core/debug.hpp"

namespace platform::json {

namespace {

// 1 for bytes that need an escape: controls, the quotation mark, the backslash.
constexpr bool needs_escape(unsigned char c) { return c < 0x20 || c == '"' || c == '\\'; }

}  // namespace

void write_string(std::string& out, std::string_view text) {
  out.push_back('"');
  const char* p = text.data();
  const char* end = p + text.size();
  // Bytes from run up to p need no change and are not yet copied; they go out in one append when a
  // byte must be replaced, or at the end.
  const char* run = p;
  static constexpr char kHex[] = "0123456789abcdef";
  while (p != end) {
    unsigned char c = static_cast<unsigned char>(*p);
    if (c >= 0x80) {
      uint32_t cp = 0;
      const std::size_t len = platform::debug::decode_utf8(text, static_cast<std::size_t>(p - text.data()), cp);
      if (len != 0) {
        p += len;
        continue;
      }
      // Never raw bytes that are not UTF-8 on the wire: the reader at the
      // other end would refuse the whole document.
      out.append(run, p);
      out += "\xEF\xBF\xBD";
      // Steps over one byte only, so decoding restarts at the next: E2 82 41 gives two replacement
      // characters, then "A".
      run = ++p;
      continue;
    }
    if (!needs_escape(c)) {
      ++p;
      continue;
    }
    out.append(run, p);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default: {
        char u[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xf]};
        out.append(u, sizeof u);
      }
    }
    run = ++p;
  }
  out.append(run, p);
  out.push_back('"');
}

Writer& Writer::begin_object() {
  separate();
  out_.push_back('{');
  comma_ = false;
  return *this;
}

Writer& Writer::end_object() {
  out_.push_back('}');
  // The closed container is itself an element of its parent, so a following sibling needs a comma,
  // even after an empty one.
  comma_ = true;
  return *this;
}

Writer& Writer::begin_array() {
  separate();
  out_.push_back('[');
  comma_ = false;
  return *this;
}

Writer& Writer::end_array() {
  out_.push_back(']');
  comma_ = true;
  return *this;
}

Writer& Writer::key(std::string_view key) {
  separate();
  write_string(out_, key);
  out_.push_back(':');
  // Otherwise the value's own separate() would put a comma after the colon.
  comma_ = false;
  return *this;
}

Writer& Writer::null() {
  separate();
  out_ += "null";
  comma_ = true;
  return *this;
}

Writer& Writer::raw(std::string_view json) {
  separate();
  out_ += json;
  comma_ = true;
  return *this;
}

Writer& Writer::write_bool(bool b) {
  separate();
  out_ += b ? "true" : "false";
  comma_ = true;
  return *this;
}

Writer& Writer::write_u64(std::uint64_t n) {
  separate();
  // The largest value has 20 digits, so the conversion cannot run out of room.
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, n);
  out_.append(buf, r.ptr);
  comma_ = true;
  return *this;
}

Writer& Writer::write_i64(std::int64_t n) {
  separate();
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, n);
  out_.append(buf, r.ptr);
  comma_ = true;
  return *this;
}

Writer& Writer::write_double(double d) {
  // JSON has no NaN or infinity.
  if (!std::isfinite(d)) return null();
  // Must follow the non-finite return, since null() places its own comma.
  separate();
  out_ += format_double(d);
  comma_ = true;
  return *this;
}

Writer& Writer::write_text(std::string_view s) {
  separate();
  write_string(out_, s);
  comma_ = true;
  return *this;
}

Writer& Writer::write_value(const Value& v) {
  switch (v.kind()) {
    case Kind::null: return null();
    case Kind::boolean: return write_bool(v.as_bool());
    case Kind::u64: return write_u64(v.as_u64());
    case Kind::i64: return write_i64(v.as_i64());
    case Kind::f64: return write_double(v.as_f64());
    case Kind::string: return write_text(v.as_string());
    case Kind::array:
      begin_array();
      for (const Value& e : v.as_array()) write_value(e);
      return end_array();
    case Kind::object:
      begin_object();
      for (const Member& m : v.as_object()) {
        key(m.key);
        write_value(m.value);
      }
      return end_object();
  }
  return *this;
}

std::string to_string(const Value& v) {
  std::string out;
  Writer w(out);
  w.write_value(v);
  return out;
}

}  // namespace platform::json
