/*
 * Reads typed data out of an already parsed Value and builds the errors for values that do not
 * fit. Each reader checks the kind of the value first, writes its target on success and otherwise
 * returns an error from one of the builders, which attach a byte offset when the value has a
 * source position. Records are read through a table of type-erased field references, and variants
 * are resolved to an index plus pointers into the value, which later calls check for shape. The
 * readers never see the source text, so offsets stay raw until locate() is called with that text
 * and turns them into line and column.
 */
#include "platform/json/read.hpp"

#include "platform/core/debug.hpp"

namespace platform::json {

namespace {

// Where in the source text a reader error stands; turned into line and column
// by locate() once the text is at hand.
struct ReadPosition {
  // Never kNoPosition: positioned() attaches this payload only for a real offset, so locate() uses
  // it unchecked.
  std::uint32_t offset;
};

// Without an offset the error is a plain message with no payload; locate() then falls back to the
// end of the text.
platform::Error positioned(std::string message, std::uint32_t offset) {
  if (offset == kNoPosition) return platform::Error(std::move(message));
  return platform::Error::with_payload(std::move(message), ReadPosition{offset});
}

bool is_container(const Value& v) { return v.is_array() || v.is_object(); }

// A scalar is reported where it ends; an array or object just inside its
// opening bracket, where a text reader notices the kind.
std::uint32_t kind_offset(const Value& v) {
  if (!v.has_position()) return kNoPosition;
  // An array whose bracket is at offset 4 gives 5, while a scalar gives its end offset.
  return is_container(v) ? v.source_begin() + 1 : v.source_end();
}

// Used for failures that are certain only once the whole value has been read, such as a missing
// field or a wrong length.
std::uint32_t end_offset(const Value& v) { return v.has_position() ? v.source_end() : kNoPosition; }

std::string backticked(std::string_view word, std::string_view name) {
  std::string out(word);
  out += " `";
  out += name;
  out += '`';
  return out;
}

}  // namespace

std::string describe(const Value& v) {
  switch (v.kind()) {
    case Kind::null: return "null";
    case Kind::boolean: return v.as_bool() ? "boolean `true`" : "boolean `false`";
    case Kind::u64: return "integer `" + std::to_string(v.as_u64()) + "`";
    case Kind::i64: return "integer `" + std::to_string(v.as_i64()) + "`";
    case Kind::f64: return "floating point `" + format_double(v.as_f64()) + "`";
    case Kind::string: return "string " + platform::debug::quote(v.as_string());
    case Kind::array: return "sequence";
    case Kind::object: return "map";
  }
  // Reached only by a kind without a case above; a new Kind needs its own case, or messages will
  // have nothing after "invalid type: ".
  return {};
}

std::string one_of(std::span<const std::string_view> names) {
  std::string out;
  switch (names.size()) {
    case 0: return "there are no variants";
    case 1: return "`" + std::string(names[0]) + "`";
    case 2: return "`" + std::string(names[0]) + "` or `" + std::string(names[1]) + "`";
    default:
      out = "one of ";
      for (std::size_t i = 0; i < names.size(); ++i) {
        if (i > 0) out += ", ";
        out += '`';
        out += names[i];
        out += '`';
      }
      return out;
  }
}

platform::Error invalid_type(const Value& found, std::string_view expected) {
  return invalid_type(found, describe(found), expected);
}

platform::Error invalid_type(const Value& at, std::string_view found, std::string_view expected) {
  std::string m = "invalid type: ";
  m += found;
  m += ", expected ";
  m += expected;
  return positioned(std::move(m), kind_offset(at));
}

platform::Error invalid_value(const Value& found, std::string_view expected) {
  return invalid_value(found, describe(found), expected);
}

platform::Error invalid_value(const Value& at, std::string_view found, std::string_view expected) {
  std::string m = "invalid value: ";
  m += found;
  m += ", expected ";
  m += expected;
  return positioned(std::move(m), kind_offset(at));
}

platform::Error invalid_length(const Value& at, std::size_t length, std::string_view expected) {
  std::string m = "invalid length " + std::to_string(length) + ", expected ";
  m += expected;
  return positioned(std::move(m), end_offset(at));
}

platform::Error missing_field(const Value& object, std::string_view key) {
  return positioned(backticked("missing field", key), end_offset(object));
}

platform::Error duplicate_field(const Member& second, std::string_view key) {
  // Points at the repeated key itself rather than at its value or the enclosing object.
  return positioned(backticked("duplicate field", key), second.key_end);
}

namespace {
platform::Error unknown_name(std::string_view what, std::string_view none, std::uint32_t offset, std::string_view name,
                             std::span<const std::string_view> names) {
  std::string m = backticked(what, name);
  // An empty list is handled here and not left to one_of(), which would put "expected" before its
  // phrase and speak of variants even for a field.
  if (names.empty()) {
    m += ", ";
    m += none;
  } else {
    m += ", expected ";
    m += one_of(names);
  }
  return positioned(std::move(m), offset);
}
}  // namespace

platform::Error unknown_variant(const Value& at, std::string_view name, std::span<const std::string_view> names) {
  return unknown_name("unknown variant", "there are no variants", kind_offset(at), name, names);
}

platform::Error unknown_field(const Value& at, std::string_view name, std::span<const std::string_view> names) {
  return unknown_name("unknown field", "there are no fields", kind_offset(at), name, names);
}

platform::Error custom(const Value& at, std::string message) { return positioned(std::move(message), end_offset(at)); }

platform::Error untagged_mismatch(const Value& at, std::string_view name) {
  std::string m = "data did not match any variant of untagged enum ";
  m += name;
  return positioned(std::move(m), end_offset(at));
}

// The position text goes on the outermost message only, while the ParseError payload is attached
// to the innermost error.
platform::Error locate(std::string_view text, platform::Error error) {
  std::size_t offset = text.size();
  if (const auto* pos = error.payload<ReadPosition>()) offset = pos->offset;
  ParseError pe;
  pe.message = error.message();
  line_column(text, offset, pe.line, pe.column);
  // Built before pe is moved into the payload below.
  std::string shown = pe.display();
  const auto& causes = error.causes();
  if (causes.empty()) return platform::Error::with_payload(std::move(shown), std::move(pe));
  // Keep the cause chain of a reader error that was given context.
  platform::Error located = platform::Error::with_payload(causes.back(), std::move(pe));
  // Rewraps from the inside out. With message A and causes [B, C], the error starts as C, this
  // loop adds B, and the return adds A with its position, so the order of the chain is kept. A
  // single cause skips the loop.
  for (std::size_t i = causes.size() - 1; i-- > 0;) located = std::move(located).context(causes[i]);
  return std::move(located).context(std::move(shown));
}

// ---- Built-in readers ---------------------------------------------------------

platform::Status read_json(const Value& v, bool& out) {
  if (!v.is_bool()) return invalid_type(v, "a boolean");
  out = v.as_bool();
  return {};
}

// Integers are accepted and converted, so those beyond 2^53 may be rounded: 9007199254740993
// becomes 9007199254740992. The reverse does not hold, as the integer readers refuse a floating
// point value even when it is whole.
platform::Status read_json(const Value& v, double& out) {
  switch (v.kind()) {
    case Kind::f64: out = v.as_f64(); return {};
    case Kind::u64: out = static_cast<double>(v.as_u64()); return {};
    case Kind::i64: out = static_cast<double>(v.as_i64()); return {};
    default: return invalid_type(v, "f64");
  }
}

platform::Status read_json(const Value& v, std::string& out) {
  if (!v.is_string()) return invalid_type(v, "a string");
  out = v.as_string();
  return {};
}

platform::Status read_json(const Value& v, Value& out) {
  out = v;
  return {};
}

platform::Status read_u64(const Value& v, std::uint64_t max, std::string_view expected, std::uint64_t& out) {
  switch (v.kind()) {
    case Kind::u64:
      if (v.as_u64() > max) return invalid_value(v, expected);
      out = v.as_u64();
      return {};
    // Refused whatever the number is, which relies on Kind::i64 being used for negative numbers
    // only.
    case Kind::i64: return invalid_value(v, expected);
    default: return invalid_type(v, expected);
  }
}

platform::Status read_i64(const Value& v, std::int64_t min, std::int64_t max, std::string_view expected,
                          std::int64_t& out) {
  switch (v.kind()) {
    case Kind::u64:
      // The comparison is unsigned, so max must not be negative. It also keeps the cast below in
      // range: for i8, 128 exceeds 127 and fails here.
      if (v.as_u64() > static_cast<std::uint64_t>(max)) return invalid_value(v, expected);
      out = static_cast<std::int64_t>(v.as_u64());
      return {};
    case Kind::i64:
      // Only the lower bound is tested; as in read_u64, this kind is taken to mean a negative
      // number, which cannot exceed a non-negative max.
      if (v.as_i64() < min) return invalid_value(v, expected);
      out = v.as_i64();
      return {};
    default: return invalid_type(v, expected);
  }
}

// ---- Records ----------------------------------------------------------------------

platform::Status read_record_fields(const Value& v, const Record& record, std::span<const FieldRef> fields) {
  const std::size_t n = fields.size();
  if (v.is_object()) {
    // Which fields have been met; records are small, larger ones spill.
    bool seen_small[64] = {};
    // Filled only above 64 fields, so smaller records need no heap storage. seen() and mark() must
    // pick the store by the same test.
    std::vector<bool> seen_large;
    if (n > 64) seen_large.assign(n, false);
    auto seen = [&](std::size_t i) -> bool { return n > 64 ? seen_large[i] : seen_small[i]; };
    auto mark = [&](std::size_t i) {
      if (n > 64) seen_large[i] = true;
      else seen_small[i] = true;
    };
    // Walking the members rather than the fields makes the first failure in text order the one
    // reported. A key that matches no field falls through the inner loop and is ignored.
    for (const Member& m : v.as_object()) {
      for (std::size_t i = 0; i < n; ++i) {
        if (fields[i].key.size() != m.key.size() || fields[i].key != m.key) continue;
        // Tested before the reader runs, so {"a":1,"a":2} fails with the target still holding 1.
        if (seen(i)) return duplicate_field(m, fields[i].key);
        mark(i);
        auto st = fields[i].read(fields[i].self, m.value);
        if (!st) return st;
        // A key belongs to the first field that matches. Field keys must therefore be distinct, or
        // the later field would never count as seen.
        break;
      }
    }
    // Runs only after all members were read without error, so a bad value is reported ahead of a
    // missing field. Absent optional and defaulted fields keep what the caller put in the target.
    for (std::size_t i = 0; i < n; ++i) {
      if (!seen(i) && fields[i].presence == Presence::required) return missing_field(v, fields[i].key);
    }
    return {};
  }
  if (v.is_array() && record.accepts_array) {
    const Array& a = v.as_array();
    for (std::size_t i = 0; i < n; ++i) {
      if (i >= a.size()) {
        // Going on instead of stopping lets a later field that is not defaulted still fail. An
        // optional field needs its element here, unlike in the object form.
        if (fields[i].presence == Presence::defaulted) continue;
        std::string expected = "struct ";
        expected += record.name;
        expected += " with " + std::to_string(n) + (n == 1 ? " element" : " elements");
        // Three required fields and the array [1,2] stop at i = 2, giving "invalid length 2" with
        // "3 elements" expected.
        return invalid_length(v, i, expected);
      }
      auto st = fields[i].read(fields[i].self, a[i]);
      if (!st) return st;
    }
    // Checked last, so a bad element that has a field is reported before the surplus. For the text
    // [1,2,3] and two fields, the 3 begins at offset 5 and the error stands at 6, just past its
    // first byte.
    if (a.size() > n) {
      // A text reader stops at the first element the record has no place for.
      if (v.has_position() && a[n].has_position()) return positioned("trailing characters", a[n].source_begin() + 1);
      return invalid_length(v, a.size(), "fewer elements in array");
    }
    return {};
  }
  // Also reached by an array when the record does not accept the array form; it is then described
  // as a sequence.
  std::string expected = "struct ";
  expected += record.name;
  return invalid_type(v, expected);
}

// ---- Enumerations ------------------------------------------------------------------

namespace {
std::size_t find_name(std::span<const std::string_view> names, std::string_view name) {
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (names[i] == name) return i;
  }
  // The size of the list means not found, so callers must compare before using the result as an
  // index.
  return names.size();
}
}  // namespace

platform::Result<Variant> read_variant(const Value& v, std::span<const std::string_view> names) {
  if (v.is_string()) {
    std::size_t i = find_name(names, v.as_string());
    if (i == names.size()) return unknown_variant(v, v.as_string(), names);
    // The null content marks the string form. {"Name": null} differs: its content points to a null
    // value.
    return Variant{i, nullptr, &v};
  }
  if (v.is_object()) {
    const Object& o = v.as_object();
    // Refuses {} as well as two members, including the same key twice when the parse kept both.
    if (o.size() != 1) return invalid_value(v, "map", "map with a single key");
    const Member& m = o[0];
    std::size_t i = find_name(names, m.key);
    if (i == names.size()) {
      // Calls unknown_name() directly so that the error stands at the end of the key, not just
      // inside the object's bracket.
      return unknown_name("unknown variant", "there are no variants", m.key_end, m.key, names);
    }
    return Variant{i, &m.value, &v};
  }
  return invalid_type(v, "string or map");
}

platform::Result<std::size_t> read_unit_variant(const Value& v, std::span<const std::string_view> names) {
  auto variant = read_variant(v, names);
  if (!variant) return std::move(variant).error();
  // Accepts "A" and {"A": null}; {"A": 1} fails with "invalid type: integer `1`, expected unit".
  auto st = variant->unit();
  if (!st) return std::move(st).error();
  return variant->index;
}

platform::Status Variant::unit() const {
  if (content == nullptr || content->is_null()) return {};
  return invalid_type(*content, "unit");
}

platform::Result<const Value*> Variant::newtype() const {
  // There is no content to point at, so the position comes from the whole value. A null content
  // passes, leaving its meaning to the caller's reader.
  if (content == nullptr) return invalid_type(*at, "unit variant", "newtype variant");
  return content;
}

platform::Result<const Value*> Variant::tuple() const {
  if (content == nullptr) return invalid_type(*at, "unit variant", "tuple variant");
  // From here the error describes and locates the content, not the enclosing object.
  if (!content->is_array()) return invalid_type(*content, "tuple variant");
  return content;
}

platform::Result<const Value*> Variant::struct_variant() const {
  if (content == nullptr) return invalid_type(*at, "unit variant", "struct variant");
  if (!content->is_object()) return invalid_type(*content, "struct variant");
  return content;
}

}  // namespace platform::json
