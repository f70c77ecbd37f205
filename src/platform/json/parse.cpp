/*
 * Reads JSON text in one forward pass, either into a tree (parse) or straight into the fields of a
 * record (parse_record_fields). Both run on one Parser, whose helpers report a syntax error by
 * setting failed_, error_offset_ and error_ and returning false or a throwaway value, so callers
 * test for failure before they go on. Containers under construction share the stacks values_ and
 * members_, each level owning the entries above its own base. What a field's reader refuses waits
 * in deferred_ and gives way to a syntax error found later. A Parser serves a single text, since
 * nothing resets that state.
 */
#include "platform/json/parse.hpp"

#include <charconv>
#include <cstring>
#include <iterator>
#include <limits>
#include <memory>
#include <unordered_map>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "platform/core/debug.hpp"
#include "platform/json/read.hpp"

namespace platform::json {

std::string ParseError::display() const {
  return message + " at line " + std::to_string(line) + " column " + std::to_string(column);
}

std::string ParseError::debug() const {
  return "Error(" + platform::debug::quote(message) + ", line: " + std::to_string(line) +
         ", column: " + std::to_string(column) + ")";
}

void line_column(std::string_view text, std::size_t offset, std::size_t& line, std::size_t& column) {
  if (offset > text.size()) offset = text.size();
  line = 1;
  std::size_t start = 0;
  const char* base = text.data();
  const void* nl;
  std::size_t from = 0;
  // The search stops short of `offset`, so a newline sitting exactly there is not counted. An
  // offset just past a newline gives the next line with column 0.
  while (from < offset && (nl = std::memchr(base + from, '\n', offset - from)) != nullptr) {
    ++line;
    start = static_cast<std::size_t>(static_cast<const char*>(nl) - base) + 1;
    from = start;
  }
  column = offset - start;
}

platform::Error error_at_offset(std::string_view text, std::size_t offset, std::string cause) {
  ParseError pe;
  pe.message = std::move(cause);
  line_column(text, offset, pe.line, pe.column);
  // Built before `pe` is moved into the payload, as display() still needs its message.
  std::string shown = pe.display();
  return platform::Error::with_payload(std::move(shown), std::move(pe));
}

namespace {

constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
constexpr std::uint64_t kHighs = 0x8080808080808080ULL;

// True when one of the 8 bytes is a control character, `"`, `\` or non-ASCII:
// the bytes a string scan has to stop at.
inline bool has_special_byte(std::uint64_t w) {
  // A byte that is zero borrows when 1 is taken from it, which sets its high bit; `~v` drops bytes
  // whose high bit was set before. A borrow can wrongly mark the byte above, but only after a real
  // hit below it, so the yes-or-no answer for the word stays right.
  auto has_zero = [](std::uint64_t v) { return (v - kOnes) & ~v & kHighs; };
  // The same borrow trick with 0x20: 0x1F - 0x20 leaves 0xFF, high bit set, while 0x20 - 0x20
  // leaves 0.
  std::uint64_t below_space = (w - kOnes * 0x20) & ~w & kHighs;
  return (below_space | has_zero(w ^ (kOnes * '"')) | has_zero(w ^ (kOnes * '\\')) | (w & kHighs)) != 0;
}

inline bool is_ws(char c) { return c == ' ' || c == '\n' || c == '\t' || c == '\r'; }
// The unsigned cast turns characters below '0' into large numbers ('/' becomes 255), so one
// comparison checks both ends of the range.
inline bool is_digit(char c) { return static_cast<unsigned char>(c - '0') < 10; }

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Picks the shortest encoding for the code point: 0x20AC falls in the three-byte branch and
// becomes E2 82 AC. It does not check its argument; parse_escape keeps surrogate halves out, and
// its pair formula cannot exceed 0x10FFFF.
void append_utf8(std::string& out, std::uint32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

// Length of the well-formed UTF-8 sequence at p (lead byte >= 0x80), or 0.
std::size_t utf8_sequence(const unsigned char* p, const unsigned char* end) {
  // The bounds test comes before the read, so a sequence cut off by the end of the text counts as
  // malformed and nothing past `end` is touched.
  auto cont = [&](std::size_t i, unsigned char lo = 0x80, unsigned char hi = 0xBF) {
    return p + i < end && p[i] >= lo && p[i] <= hi;
  };
  unsigned char c = p[0];
  // Leads C0 and C1 could only spell characters that fit in one byte. They match no branch here,
  // nor do stray continuation bytes or F5 and above, so they end at the final 0.
  if (c >= 0xC2 && c <= 0xDF) return cont(1) ? 2 : 0;
  // After E0 a second byte below A0 would be an overlong form of a character that fits in two
  // bytes.
  if (c == 0xE0) return cont(1, 0xA0) && cont(2) ? 3 : 0;
  if ((c >= 0xE1 && c <= 0xEC) || c == 0xEE || c == 0xEF) return cont(1) && cont(2) ? 3 : 0;
  // ED followed by A0 or more would encode the surrogates D800 to DFFF, which UTF-8 does not
  // allow.
  if (c == 0xED) return cont(1, 0x80, 0x9F) && cont(2) ? 3 : 0;
  // After F0 a second byte below 90 would be overlong; after F4, further down, one above 8F would
  // pass 0x10FFFF.
  if (c == 0xF0) return cont(1, 0x90) && cont(2) && cont(3) ? 4 : 0;
  if (c >= 0xF1 && c <= 0xF3) return cont(1) && cont(2) && cont(3) ? 4 : 0;
  if (c == 0xF4) return cont(1, 0x80, 0x8F) && cont(2) && cont(3) ? 4 : 0;
  return 0;
}

class Parser {
 public:
  Parser(std::string_view text, const ParseOptions& options)
      : base_(text.data()), p_(text.data()), end_(text.data() + text.size()), options_(options) {
    // Positions are 32-bit and kNoPosition stands for "none", so a text this long is read without
    // positions rather than with wrapped ones. Syntax errors still get a place, because
    // error_offset_ is a size_t.
    if (text.size() >= kNoPosition) options_.keep_positions = false;
    values_.reserve(32);
    members_.reserve(32);
  }

  // `text` must be the view given to the constructor: error_offset_ counts from base_ and is
  // turned into a line and column within `text`.
  platform::Result<Value> run(std::string_view text) {
    Value out = parse_value(0);
    if (!failed_) {
      // Whitespace after the value is allowed, anything else is not: "1 2" fails at the 2,
      // reported as column 3.
      skip_ws();
      if (p_ == end_) return out;
      fail_peek("trailing characters");
    }
    return error_at_offset(text, error_offset_, std::move(error_));
  }

 private:
  // Error positions follow the convention of the program's other JSON texts:
  // "here" counts the bytes consumed so far, "peek" also the byte looked at.
  bool fail_here(std::string message) {
    // Callers that want the offending byte included in the position step past it before calling
    // this.
    error_offset_ = static_cast<std::size_t>(p_ - base_);
    error_ = std::move(message);
    failed_ = true;
    return false;
  }
  bool fail_peek(std::string message) {
    // At the end of the text there is no byte to look at, so the offset stays at the text's
    // length.
    error_offset_ = static_cast<std::size_t>(p_ - base_) + (p_ < end_ ? 1 : 0);
    error_ = std::move(message);
    failed_ = true;
    return false;
  }

  void skip_ws() {
    while (p_ < end_ && is_ws(*p_)) ++p_;
  }

  // Meant for use while keep_positions is set: the constructor clears that flag when offsets might
  // not fit the cast.
  std::uint32_t offset(const char* at) const { return static_cast<std::uint32_t>(at - base_); }

  void place(Value& v, const char* begin) {
    // The end of the range is wherever p_ stands, so call this after the value's last byte has
    // been consumed.
    if (options_.keep_positions) v.set_position(offset(begin), offset(p_));
  }

  // Values are returned in place (no copies); after a failure the result is
  // null and failed_ is set.
  Value parse_value(std::size_t depth) {
    skip_ws();
    if (p_ == end_) {
      fail_peek("EOF while parsing a value");
      return Value();
    }
    const char* begin = p_;
    // Dispatches on the first byte. `depth` is the number of containers open around the value, so
    // an array at the top level is parsed with depth 1.
    switch (*p_) {
      case 'n': {
        Value v;
        if (parse_ident("null")) place(v, begin);
        return v;
      }
      case 't': {
        Value v(true);
        if (parse_ident("true")) place(v, begin);
        return v;
      }
      case 'f': {
        Value v(false);
        if (parse_ident("false")) place(v, begin);
        return v;
      }
      case '"': {
        ++p_;
        std::string_view text;
        if (!parse_string(text)) return Value();
        Value v(text);
        place(v, begin);
        return v;
      }
      case '[': return parse_array(depth + 1);
      case '{': return parse_object(depth + 1);
      default:
        if (*p_ == '-' || is_digit(*p_)) {
          Value v;
          if (parse_number(v)) place(v, begin);
          return v;
        }
        fail_peek("expected value");
        return Value();
    }
  }

  bool parse_ident(std::string_view word) {
    // The caller has matched the first letter already. What follows the word is not examined: in
    // "nullx" the word is accepted, and the x fails in the code that reads on.
    ++p_;
    for (std::size_t i = 1; i < word.size(); ++i) {
      if (p_ == end_) return fail_here("EOF while parsing a value");
      if (*p_++ != word[i]) return fail_here("expected ident");
    }
    return true;
  }

  // Checks the grammar by hand while collecting the integer digits, then picks the narrowest
  // fitting form: 42 is stored unsigned, -7 signed, and 4.2, 1e2 or an integer too large for 64
  // bits as a double.
  bool parse_number(Value& out) {
    const char* start = p_;
    const bool negative = *p_ == '-';
    if (negative) ++p_;
    if (p_ == end_) return fail_here("EOF while parsing a value");
    std::uint64_t mantissa = 0;
    bool overflow = false;
    // A leading zero must stand alone, so "01" is refused while "0", "0.5" and "0e1" go on.
    if (*p_ == '0') {
      ++p_;
      if (p_ < end_ && is_digit(*p_)) return fail_peek("invalid number");
    } else if (is_digit(*p_)) {
      // Nineteen digits always fit in 64 bits; only longer numbers need the check.
      const char* q = p_;
      const char* fast_end = end_ - q > 19 ? q + 19 : end_;
      while (q < fast_end && is_digit(*q)) mantissa = mantissa * 10 + static_cast<std::uint64_t>(*q++ - '0');
      while (q < end_ && is_digit(*q)) {
        auto d = static_cast<std::uint64_t>(*q++ - '0');
        // Tests whether the next digit fits before using it. With 1844674407370955161 collected, a
        // 5 still gives the largest 64-bit value, while a 6 lowers the limit to
        // 1844674407370955160 and overflows. From then on digits are only scanned.
        if (overflow || mantissa > (std::numeric_limits<std::uint64_t>::max() - d) / 10) overflow = true;
        else mantissa = mantissa * 10 + d;
      }
      p_ = q;
    } else {
      ++p_;
      return fail_here("invalid number");
    }
    // An integer that overflowed is reread from its text as a double, so the incomplete mantissa
    // is not used.
    bool is_float = overflow;
    if (p_ < end_ && *p_ == '.') {
      ++p_;
      if (p_ == end_) return fail_peek("EOF while parsing a value");
      if (!is_digit(*p_)) return fail_peek("invalid number");
      while (p_ < end_ && is_digit(*p_)) ++p_;
      is_float = true;
    }
    if (p_ < end_ && (*p_ == 'e' || *p_ == 'E')) {
      ++p_;
      if (p_ < end_ && (*p_ == '+' || *p_ == '-')) ++p_;
      if (p_ == end_) return fail_here("EOF while parsing a value");
      if (!is_digit(*p_)) {
        // Steps over the bad byte so that the position reported by fail_here includes it.
        ++p_;
        return fail_here("invalid number");
      }
      while (p_ < end_ && is_digit(*p_)) ++p_;
      is_float = true;
    }
    if (!is_float) {
      if (!negative) {
        out = Value(mantissa);
        return true;
      }
      // -0 and integers below the signed range become doubles.
      if (mantissa != 0 && mantissa <= (std::uint64_t{1} << 63)) {
        // Negating in unsigned arithmetic avoids signed overflow: a mantissa of 2^63 wraps to
        // itself and converts to the lowest 64-bit signed value.
        out = Value(static_cast<std::int64_t>(0 - mantissa));
        return true;
      }
    }
    return parse_double(out, start);
  }

  // Converts the range from `start` to p_, which parse_number has already checked. from_chars
  // needs no terminator and ignores the locale, so the decimal point is a dot everywhere.
  bool parse_double(Value& out, const char* start) {
    double d = 0;
    auto res = std::from_chars(start, p_, d);
    // from_chars gives the same code for too large and too small, so the magnitude tells them
    // apart: 1e400 yields 1 + 400 and is refused, 1e-400 yields 1 - 400 and becomes zero.
    if (res.ec == std::errc::result_out_of_range) {
      // Too small becomes zero; too large is refused.
      if (decimal_magnitude(start) > 0) return fail_here("number out of range");
      // The sign survives the underflow, so -1e-400 reads as -0.0.
      d = *start == '-' ? -0.0 : 0.0;
    } else if (res.ec != std::errc() || res.ptr != p_) {
      return fail_here("invalid number");
    }
    out = Value(d);
    return true;
  }

  // Roughly log10 of the number in [start, p_): positive for huge values,
  // negative for tiny ones.
  long long decimal_magnitude(const char* start) const {
    // Adds the exponent to the count of integer digits, or, when the integer part is zero, to
    // minus the zeros right after the point. 0.001e-400 gives -2 - 400 = -402.
    const char* q = start;
    if (*q == '-') ++q;
    long long int_digits = 0;
    long long leading_frac_zeros = 0;
    bool nonzero_int = false;
    for (; q < p_ && is_digit(*q); ++q) {
      if (*q != '0') nonzero_int = true;
      if (nonzero_int) ++int_digits;
    }
    if (q < p_ && *q == '.') {
      ++q;
      for (; q < p_ && *q == '0'; ++q) ++leading_frac_zeros;
      while (q < p_ && is_digit(*q)) ++q;
    }
    long long exp = 0;
    if (q < p_ && (*q == 'e' || *q == 'E')) {
      ++q;
      bool neg = false;
      if (*q == '+' || *q == '-') neg = *q++ == '-';
      for (; q < p_; ++q) {
        // Stops adding digits once the exponent has reached a billion, so a very long one cannot
        // overflow; its sign still settles the result.
        if (exp < 1'000'000'000) exp = exp * 10 + (*q - '0');
      }
      if (neg) exp = -exp;
    }
    return (nonzero_int ? int_digits : -leading_frac_zeros) + exp;
  }

  // Moves p_ to the first byte at or after it that a string scan must look
  // at: `"`, `\`, a control character or a non-ASCII byte (or the end).
  void skip_plain() {
#if defined(__SSE2__)
    const __m128i quote = _mm_set1_epi8('"');
    const __m128i backslash = _mm_set1_epi8('\\');
    const __m128i space = _mm_set1_epi8(0x20);
    // Runs only while a full 16 bytes remain, so the load cannot read past end_.
    while (end_ - p_ >= 16) {
      __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p_));
      // Signed compare: bytes >= 0x80 count as below 0x20, as wanted.
      __m128i hit =
          _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(x, quote), _mm_cmpeq_epi8(x, backslash)), _mm_cmplt_epi8(x, space));
      int mask = _mm_movemask_epi8(hit);
      if (mask != 0) {
        // Bit i of the mask stands for byte i, so the lowest set bit is the first byte to stop at:
        // a mask of binary 1000 moves p_ by 3. The count of trailing zeros is undefined for 0,
        // hence the test above.
        p_ += __builtin_ctz(static_cast<unsigned>(mask));
        return;
      }
      p_ += 16;
    }
#endif
    // With SSE2 fewer than 16 bytes are left here, so this takes at most one step; without it,
    // this loop does the bulk of the work.
    while (end_ - p_ >= 8) {
      std::uint64_t w;
      std::memcpy(&w, p_, 8);
      // The word test says that a byte stops the scan but not which one. p_ stays at the start of
      // the word and the loop below finds it, so byte order does not matter.
      if (has_special_byte(w)) break;
      p_ += 8;
    }
    while (p_ < end_) {
      auto c = static_cast<unsigned char>(*p_);
      if (c == '"' || c == '\\' || c < 0x20 || c >= 0x80) return;
      ++p_;
    }
  }

  // Reads a string whose opening quote is consumed and leaves p_ after the
  // closing quote. `out` views the input when there was no escape, else the
  // decoded text in scratch_ (valid until the next string).
  bool parse_string(std::string_view& out) {
    // `run` marks the start of the text not yet copied to scratch_. Escapes flush it: for a, an
    // escaped newline and b, scratch_ receives "a", the newline, and at the closing quote "b".
    const char* run = p_;
    bool copied = false;
    for (;;) {
      skip_plain();
      if (p_ == end_) return fail_here("EOF while parsing a string");
      auto c = static_cast<unsigned char>(*p_);
      if (c == '"') {
        if (copied) {
          scratch_.append(run, p_);
          out = scratch_;
        } else {
          out = std::string_view(run, static_cast<std::size_t>(p_ - run));
        }
        ++p_;
        return true;
      }
      if (c == '\\') {
        if (!copied) {
          // Cleared at the first escape only, so that later escapes in the same string add to what
          // is there.
          scratch_.clear();
          copied = true;
        }
        scratch_.append(run, p_);
        ++p_;
        if (!parse_escape(scratch_)) return false;
        // The next run starts after the escape, whose decoded form is already in scratch_.
        run = p_;
        continue;
      }
      if (c < 0x20) {
        ++p_;
        return fail_here("control character (\\u0000-\\u001F) found while parsing a string");
      }
      std::size_t n =
          utf8_sequence(reinterpret_cast<const unsigned char*>(p_), reinterpret_cast<const unsigned char*>(end_));
      if (n == 0) {
        ++p_;
        return fail_here("invalid unicode code point");
      }
      // A well-formed multi-byte character stays in the current run and is viewed or copied along
      // with the plain text around it.
      p_ += n;
    }
  }

  // Entered with p_ just past the backslash; appends the decoded character to `out` and leaves p_
  // after the escape.
  bool parse_escape(std::string& out) {
    if (p_ == end_) return fail_here("EOF while parsing a string");
    char c = *p_++;
    switch (c) {
      case '"': out.push_back('"'); return true;
      case '\\': out.push_back('\\'); return true;
      case '/': out.push_back('/'); return true;
      case 'b': out.push_back('\b'); return true;
      case 'f': out.push_back('\f'); return true;
      case 'n': out.push_back('\n'); return true;
      case 'r': out.push_back('\r'); return true;
      case 't': out.push_back('\t'); return true;
      case 'u': break;
      default: return fail_here("invalid escape");
    }
    std::uint32_t first;
    if (!hex4(first)) return false;
    // A low surrogate cannot come first. The range below covers the high ones, which need a second
    // escape right behind them.
    if (first >= 0xDC00 && first <= 0xDFFF) return fail_here("lone leading surrogate in hex escape");
    if (first >= 0xD800 && first <= 0xDBFF) {
      if (p_ == end_) return fail_here("EOF while parsing a string");
      if (*p_ != '\\') {
        ++p_;
        return fail_here("unexpected end of hex escape");
      }
      ++p_;
      if (p_ == end_) return fail_here("EOF while parsing a string");
      if (*p_ != 'u') {
        ++p_;
        return fail_here("unexpected end of hex escape");
      }
      ++p_;
      std::uint32_t second;
      if (!hex4(second)) return false;
      if (second < 0xDC00 || second > 0xDFFF) return fail_here("lone leading surrogate in hex escape");
      // Joins the halves: D83D and DE00 give 0x10000 + (0x3D << 10) + 0x200 = 0x1F600. Appending
      // them one by one would produce invalid UTF-8.
      append_utf8(out, 0x10000 + ((first - 0xD800) << 10) + (second - 0xDC00));
      return true;
    }
    append_utf8(out, first);
    return true;
  }

  bool hex4(std::uint32_t& out) {
    if (end_ - p_ < 4) {
      // With fewer than four bytes left the error belongs at the end of the text, whatever those
      // bytes are.
      p_ = end_;
      return fail_here("EOF while parsing a string");
    }
    out = 0;
    for (int i = 0; i < 4; ++i) {
      int h = hex_value(*p_++);
      if (h < 0) return fail_here("invalid escape");
      out = out * 16 + static_cast<std::uint32_t>(h);
    }
    return true;
  }

  Value parse_array(std::size_t depth) {
    const char* begin = p_;
    ++p_;
    // Bounds the recursion, and with it the stack use, for deeply nested text. skip_value,
    // parse_shallow and read_bytes apply the same limit, so the record path refuses such text too.
    if (depth > kMaxDepth) {
      fail_peek("recursion limit exceeded");
      return Value();
    }
    // Entries below `base` belong to the arrays around this one. In [1,[2,3],4] the inner array
    // starts with base 1, takes 2 and 3 off again, and leaves its own value to be pushed after the
    // 1.
    const std::size_t base = values_.size();
    skip_ws();
    if (p_ == end_) {
      fail_peek("EOF while parsing a list");
      return Value();
    }
    if (*p_ != ']') {
      for (;;) {
        values_.push_back(parse_value(depth));
        if (failed_) return Value();
        if (!array_next()) return Value();
        // array_next leaves a closing bracket unconsumed, so it can be told apart here from the
        // start of another element.
        if (*p_ == ']') break;
      }
    }
    ++p_;
    // The iterators give the element count up front, so the Array is allocated once at its exact
    // size and the values are moved into it.
    Value out(Array(std::make_move_iterator(values_.begin() + static_cast<std::ptrdiff_t>(base)),
                    std::make_move_iterator(values_.end())));
    // Drops the moved-from entries, giving the enclosing array its stack back as it was.
    values_.resize(base);
    place(out, begin);
    return out;
  }

  Value parse_object(std::size_t depth) {
    const char* begin = p_;
    ++p_;
    if (depth > kMaxDepth) {
      fail_peek("recursion limit exceeded");
      return Value();
    }
    // Works like `base` in parse_array: members of enclosing objects lie below it and must not be
    // seen by the key search.
    const std::size_t base = members_.size();
    // Key index for large objects when repeated keys have to be found.
    std::unique_ptr<std::unordered_map<std::string, std::size_t>> index;
    constexpr std::size_t kLinearScan = 16;
    skip_ws();
    if (p_ == end_) {
      fail_peek("EOF while parsing an object");
      return Value();
    }
    if (*p_ != '}') {
      for (;;) {
        if (*p_ != '"') {
          fail_peek("key must be a string");
          return Value();
        }
        ++p_;
        std::string_view key_text;
        if (!parse_string(key_text)) return Value();
        // Copied at once, because key_text may view scratch_, which the next string with an escape
        // overwrites.
        std::string key(key_text);
        const std::uint32_t key_end = options_.keep_positions ? offset(p_) : kNoPosition;
        skip_ws();
        if (p_ == end_) {
          fail_peek("EOF while parsing an object");
          return Value();
        }
        if (*p_ != ':') {
          fail_peek("expected `:`");
          return Value();
        }
        ++p_;

        // SIZE_MAX means the key has not been met in this object, or that repeated keys are not
        // looked for.
        std::size_t existing = SIZE_MAX;
        if (options_.duplicate_keys != DuplicateKeys::keep_all) {
          const std::size_t count = members_.size() - base;
          // Small objects are searched directly, which avoids building a map for each of them. The
          // index is created once the object already holds 17 members.
          if (count <= kLinearScan) {
            for (std::size_t i = base; i < members_.size(); ++i) {
              if (members_[i].key == key) {
                existing = i;
                break;
              }
            }
          } else {
            if (!index) {
              index = std::make_unique<std::unordered_map<std::string, std::size_t>>();
              // Takes in the members read so far; later ones are added as they are pushed. It
              // holds positions rather than pointers, so growth of members_ does not disturb it.
              for (std::size_t i = base; i < members_.size(); ++i) index->emplace(members_[i].key, i);
            }
            auto it = index->find(key);
            if (it != index->end()) existing = it->second;
          }
          if (existing != SIZE_MAX && options_.duplicate_keys == DuplicateKeys::refuse) {
            // Without recorded positions p_ is used, which by now is past the colon rather than at
            // the end of the key.
            error_offset_ = key_end == kNoPosition ? static_cast<std::size_t>(p_ - base_) : key_end;
            error_ = "duplicate field `" + key + "`";
            failed_ = true;
            return Value();
          }
        }

        // A repeated key that is not refused keeps its first place and takes the last value:
        // {"a":1,"b":2,"a":3} ends as a: 3, b: 2.
        if (existing == SIZE_MAX) {
          existing = members_.size();
          if (index) index->emplace(key, existing);
          // The member goes on the stack before its value is read, so that members of a nested
          // object land above it. The index has copied the key by now, since this line moves it
          // away.
          members_.push_back(Member{std::move(key), Value(), key_end});
        }
        // By index: reading the value may grow members_.
        Value value = parse_value(depth);
        if (failed_) return Value();
        members_[existing].value = std::move(value);

        skip_ws();
        if (p_ == end_) {
          fail_peek("EOF while parsing an object");
          return Value();
        }
        if (*p_ == ',') {
          ++p_;
          // Skips to the next key here because the top of the loop tests for its quote without
          // skipping whitespace.
          skip_ws();
          if (p_ == end_) {
            fail_peek("EOF while parsing a value");
            return Value();
          }
          if (*p_ == '}') {
            fail_peek("trailing comma");
            return Value();
          }
          continue;
        }
        if (*p_ == '}') break;
        {
          fail_peek("expected `,` or `}`");
          return Value();
        }
      }
    }
    ++p_;
    Value out(Object(std::make_move_iterator(members_.begin() + static_cast<std::ptrdiff_t>(base)),
                     std::make_move_iterator(members_.end())));
    // Removes this object's entries, so the parent finds its own members on top again.
    members_.resize(base);
    place(out, begin);
    return out;
  }

 public:
  // ---- Reading a record straight from the text (parse_record_fields) ----
  //
  // The loops below take the same syntax steps as parse_array/parse_object,
  // with the same errors at the same places, so a text fails here exactly as
  // parse() fails on it. What a field's reader refuses is kept aside
  // (`deferred_`, already located) while the syntax of the rest is still
  // checked: parse() would have refused a later syntax error first.
  platform::Status run_record(std::string_view text, const Record& record, std::span<const FieldRef> fields) {
    // The outcomes are ranked at the end: a syntax error anywhere in the text, trailing characters
    // included, beats a deferred refusal. Targets read before the error may already have been
    // written.
    skip_ws();
    if (p_ == end_) {
      fail_peek("EOF while parsing a value");
    } else if (*p_ == '{') {
      record_object(text, fields);
    } else if (*p_ == '[' && record.accepts_array) {
      record_array(text, record, fields);
    } else {
      // The value has the wrong kind for the record. It is still read through, both to find syntax
      // errors in it and to give the message its kind and place.
      Value v = parse_shallow(0);
      if (!failed_) defer(text, invalid_type(v, "struct " + std::string(record.name)));
    }
    if (!failed_) {
      skip_ws();
      if (p_ != end_) fail_peek("trailing characters");
    }
    if (failed_) return error_at_offset(text, error_offset_, std::move(error_));
    if (deferred_) return std::move(*deferred_);
    return {};
  }

 private:
  void defer(std::string_view text, platform::Error error) {
    // The first refusal wins; later ones are dropped.
    if (!deferred_) deferred_ = locate(text, std::move(error));
  }

  // An empty array or object standing for one of the text, for the errors
  // that only need its kind and place.
  Value shell(bool array, const char* begin) {
    Value v = array ? Value::array() : Value::object();
    place(v, begin);
    return v;
  }

  // Reads one field's value from the text into its target.
  void read_field(std::string_view text, const FieldRef& field, std::size_t depth) {
    // Byte arrays go straight into their vector, without building a tree value for the array.
    if (field.bytes) return read_bytes(text, *field.bytes, depth);
    Value v = parse_shallow(depth);
    if (failed_) return;
    if (auto st = field.read(field.self, v); !st) defer(text, std::move(st).error());
  }

  void record_object(std::string_view text, std::span<const FieldRef> fields) {
    const char* begin = p_;
    ++p_;
    // The record's own braces are the one open container, so nesting inside a field reaches the
    // limit at the same depth as under parse_value(0).
    constexpr std::size_t depth = 1;
    std::vector<bool> seen(fields.size(), false);
    skip_ws();
    if (p_ == end_) {
      fail_peek("EOF while parsing an object");
      return;
    }
    if (*p_ != '}') {
      for (;;) {
        if (*p_ != '"') {
          fail_peek("key must be a string");
          return;
        }
        ++p_;
        std::string_view key;
        if (!parse_string(key)) return;
        const std::uint32_t key_end = options_.keep_positions ? offset(p_) : kNoPosition;
        // `i` ends at fields.size() for a key the record does not know; its value is then checked
        // and dropped. The key is used up before the value is read, since it may view scratch_.
        std::size_t i = 0;
        while (i < fields.size() && fields[i].key != key) ++i;
        // Found before the colon is checked, but only deferred, so a missing colon right after it
        // is still the error reported.
        if (i < fields.size() && seen[i] && !deferred_) {
          Member second;
          second.key = std::string(key);
          second.key_end = key_end;
          defer(text, duplicate_field(second, fields[i].key));
        }
        skip_ws();
        if (p_ == end_) {
          fail_peek("EOF while parsing an object");
          return;
        }
        if (*p_ != ':') {
          fail_peek("expected `:`");
          return;
        }
        ++p_;
        // Once something is deferred no more fields are read, only checked for syntax. `seen` is
        // then incomplete, which is why the test for missing fields is left out after a refusal.
        if (i < fields.size() && !deferred_) {
          seen[i] = true;
          read_field(text, fields[i], depth);
        } else {
          skip_value(depth);
        }
        if (failed_) return;
        skip_ws();
        if (p_ == end_) {
          fail_peek("EOF while parsing an object");
          return;
        }
        if (*p_ == ',') {
          ++p_;
          skip_ws();
          if (p_ == end_) {
            fail_peek("EOF while parsing a value");
            return;
          }
          if (*p_ == '}') {
            fail_peek("trailing comma");
            return;
          }
          continue;
        }
        if (*p_ == '}') break;
        fail_peek("expected `,` or `}`");
        return;
      }
    }
    // The brace is consumed first so that the shell used for a missing field covers the whole
    // object.
    ++p_;
    if (deferred_) return;
    // Goes in the order of `fields`, so when several required fields are missing the first one
    // listed is reported.
    for (std::size_t i = 0; i < fields.size(); ++i) {
      if (!seen[i] && fields[i].presence == Presence::required) {
        defer(text, missing_field(shell(false, begin), fields[i].key));
        return;
      }
    }
  }

  void record_array(std::string_view text, const Record& record, std::span<const FieldRef> fields) {
    const char* begin = p_;
    ++p_;
    constexpr std::size_t depth = 1;
    const std::size_t n = fields.size();
    std::size_t count = 0;
    const char* extra = nullptr;  // the first element past the fields
    skip_ws();
    if (p_ == end_) {
      fail_peek("EOF while parsing a list");
      return;
    }
    if (*p_ != ']') {
      for (;;) {
        skip_ws();
        // Element number n, counting from 0, is the first without a field. Its place is kept for
        // the error below while reading goes on to check the syntax.
        if (count == n) extra = p_;
        if (count < n && !deferred_) read_field(text, fields[count], depth);
        else skip_value(depth);
        if (failed_) return;
        ++count;
        if (!array_next()) return;
        if (*p_ == ']') break;
      }
    }
    ++p_;
    if (deferred_) return;
    for (std::size_t i = count; i < n; ++i) {
      // By position, only a defaulted field may be left out, whereas record_object complains only
      // about required ones.
      if (fields[i].presence == Presence::defaulted) continue;
      std::string expected = "struct ";
      expected += record.name;
      expected += " with " + std::to_string(n) + (n == 1 ? " element" : " elements");
      // The length reported is the index of the missing field, which exceeds `count` when
      // defaulted fields were passed over before it.
      defer(text, invalid_length(shell(true, begin), i, expected));
      return;
    }
    if (count > n) {
      // A text reader stops at the first element the record has no place for.
      if (options_.keep_positions) {
        // The extra 1 includes the byte looked at, as fail_peek does. The error already has its
        // line and column, so it is stored without going through defer.
        deferred_ = error_at_offset(text, offset(extra) + 1, "trailing characters");
      } else {
        defer(text, invalid_length(shell(true, begin), count, "fewer elements in array"));
      }
    }
  }

  // A byte array read element by element into `out`; what its reader would
  // refuse is deferred, as for any field.
  void read_bytes(std::string_view text, std::vector<std::uint8_t>& out, std::size_t depth) {
    skip_ws();
    if (p_ == end_ || *p_ != '[') {
      Value v = parse_shallow(depth);
      if (!failed_) defer(text, invalid_type(v, "a sequence"));
      return;
    }
    ++p_;
    // depth + 1 is this array's own depth, the number parse_value would hand to parse_array.
    if (depth + 1 > kMaxDepth) {
      fail_peek("recursion limit exceeded");
      return;
    }
    // Earlier contents go only once an array has really been opened; a value of another kind
    // leaves `out` as it was.
    out.clear();
    skip_ws();
    if (p_ == end_) {
      fail_peek("EOF while parsing a list");
      return;
    }
    if (*p_ != ']') {
      for (;;) {
        skip_ws();
        // Three tiers, fastest first. In [7,42,300] plain_run takes 7 and 42, plain_byte declines
        // 300 without moving p_, and the general path reads it and lets read_json decide.
        if (!deferred_) plain_run(out);
        if (deferred_ || !plain_byte(out)) {
          if (deferred_) {
            skip_value(depth + 1);
          } else {
            Value element = parse_shallow_element(depth + 1);
            if (failed_) return;
            std::uint8_t b = 0;
            if (auto st = read_json(element, b); !st) defer(text, std::move(st).error());
            else out.push_back(b);
          }
          if (failed_) return;
        }
        if (!array_next()) return;
        if (*p_ == ']') break;
      }
    }
    ++p_;
  }

  // The run of elements most arrays are: "7,", "42," or "255," each
  // followed by a digit, taken without the general steps. Stops at an
  // element start.
  void plain_run(std::vector<std::uint8_t>& out) {
    const char* q = p_;
    // Five bytes are the most one step looks at: three digits, the comma and the digit after it. A
    // shorter rest is left to plain_byte.
    while (end_ - q >= 5) {
      unsigned v = static_cast<unsigned>(q[0] - '0');
      if (v > 9) break;
      const char* r = q + 1;
      if (is_digit(*r)) {
        // A zero followed by a digit is an invalid number; stopping here leaves it to the general
        // path, which reports it.
        if (v == 0) break;
        v = v * 10 + static_cast<unsigned>(*r++ - '0');
        if (is_digit(*r)) v = v * 10 + static_cast<unsigned>(*r++ - '0');
      }
      // Asking for a digit after the comma ensures that p_ ends at the start of an element. In "1,
      // 2" the run stops before the 1, as whitespace and trailing commas are handled elsewhere.
      if (v > 255 || r[0] != ',' || !is_digit(r[1])) break;
      out.push_back(static_cast<std::uint8_t>(v));
      q = r + 1;
    }
    p_ = q;
  }

  // The common element: one to three digits, no sign, fraction or exponent,
  // at most 255. Anything else is left for the general path.
  bool plain_byte(std::vector<std::uint8_t>& out) {
    const char* q = p_;
    unsigned v = 0;
    int digits = 0;
    while (q < end_ && is_digit(*q) && digits < 3) {
      v = v * 10 + static_cast<unsigned>(*q++ - '0');
      ++digits;
    }
    // Declines an empty match, a leading zero such as "07" and values above 255. p_ has not moved,
    // so the general path starts over at the same element.
    if (digits == 0 || (digits > 1 && *p_ == '0') || v > 255) return false;
    // A longer number such as 1000, 1.5 or 1e2 must not be taken for its first digits.
    if (q < end_ && (is_digit(*q) || *q == '.' || *q == 'e' || *q == 'E')) return false;
    out.push_back(static_cast<std::uint8_t>(v));
    p_ = q;
    return true;
  }

  // A value inside a container whose reader only looks at its kind: a
  // nested array or object is checked and left empty.
  Value parse_shallow_element(std::size_t depth) {
    skip_ws();
    if (p_ < end_ && (*p_ == '[' || *p_ == '{')) {
      const char* begin = p_;
      const bool array = *p_ == '[';
      // skip_value leaves p_ behind the container, so the shell made from `begin` covers its full
      // range.
      skip_value(depth);
      if (failed_) return Value();
      return shell(array, begin);
    }
    return parse_value(depth);
  }

  // A field's value as its reader needs it: scalars whole; an array or
  // object with at most its first two elements or members, each nested
  // container left empty (the rest is checked and dropped). Readers of
  // scalars and unit variants tell such a value from the full one by nothing
  // they look at.
  Value parse_shallow(std::size_t depth) {
    skip_ws();
    if (p_ == end_ || (*p_ != '[' && *p_ != '{')) return parse_value(depth);
    constexpr std::size_t kKept = 2;
    const char* begin = p_;
    const bool array = *p_ == '[';
    ++p_;
    if (depth + 1 > kMaxDepth) {
      fail_peek("recursion limit exceeded");
      return Value();
    }
    // At most two entries are kept, so local containers are used instead of the shared stacks.
    Array elements;
    Object members;
    const char close = array ? ']' : '}';
    skip_ws();
    if (p_ == end_) {
      fail_peek(array ? "EOF while parsing a list" : "EOF while parsing an object");
      return Value();
    }
    if (*p_ != close) {
      for (;;) {
        if (array) {
          skip_ws();
          if (elements.size() < kKept) elements.push_back(parse_shallow_element(depth + 1));
          else skip_value(depth + 1);
          if (failed_) return Value();
          if (!array_next()) return Value();
          if (*p_ == ']') break;
          continue;
        }
        std::string key;
        std::uint32_t key_end = kNoPosition;
        // The text of a key is copied only for a member that will be kept; its syntax is checked
        // either way.
        if (!object_key(members.size() < kKept ? &key : nullptr, key_end)) return Value();
        if (members.size() < kKept) {
          Member m;
          m.key = std::move(key);
          m.key_end = key_end;
          m.value = parse_shallow_element(depth + 1);
          members.push_back(std::move(m));
        } else {
          skip_value(depth + 1);
        }
        if (failed_) return Value();
        if (!object_next()) return Value();
        if (*p_ == '}') break;
      }
    }
    ++p_;
    Value out = array ? Value(std::move(elements)) : Value(std::move(members));
    place(out, begin);
    return out;
  }

  // ---- Checking a value without building it ----

  // The key of a member and its colon, as parse_object reads them; `key`
  // (when given) takes the key's text.
  bool object_key(std::string* key, std::uint32_t& key_end) {
    if (*p_ != '"') return fail_peek("key must be a string");
    ++p_;
    std::string_view text;
    if (!parse_string(text)) return false;
    if (key) *key = std::string(text);
    key_end = options_.keep_positions ? offset(p_) : kNoPosition;
    skip_ws();
    if (p_ == end_) return fail_peek("EOF while parsing an object");
    if (*p_ != ':') return fail_peek("expected `:`");
    ++p_;
    return true;
  }

  // After an element or a member's value: true with p_ at the next one or at
  // `close`, as parse_array and parse_object go on.
  bool next_in(char close) {
    const bool list = close == ']';
    // On success the closing byte is not consumed, and after a comma p_ stands on the first byte
    // of what follows. Callers test for the closer and step past it themselves.
    skip_ws();
    if (p_ == end_) return fail_peek(list ? "EOF while parsing a list" : "EOF while parsing an object");
    if (*p_ == ',') {
      ++p_;
      skip_ws();
      if (p_ == end_) return fail_peek("EOF while parsing a value");
      if (*p_ == close) return fail_peek("trailing comma");
      return true;
    }
    if (*p_ == close) return true;
    return fail_peek(list ? "expected `,` or `]`" : "expected `,` or `}`");
  }
  bool array_next() { return next_in(']'); }
  bool object_next() { return next_in('}'); }

  // Checks one value as parse_value would read it, keeping nothing.
  void skip_value(std::size_t depth) {
    skip_ws();
    // Scalars go through the full parse_value, so bad escapes, malformed UTF-8 and numbers out of
    // range fail here with the same messages.
    if (p_ == end_ || (*p_ != '[' && *p_ != '{')) {
      (void)parse_value(depth);
      return;
    }
    const bool array = *p_ == '[';
    ++p_;
    if (depth + 1 > kMaxDepth) {
      fail_peek("recursion limit exceeded");
      return;
    }
    skip_ws();
    if (p_ == end_) {
      fail_peek(array ? "EOF while parsing a list" : "EOF while parsing an object");
      return;
    }
    if (*p_ == (array ? ']' : '}')) {
      ++p_;
      return;
    }
    for (;;) {
      if (array) {
        // Recursion costs one call per nesting level and ends at kMaxDepth, as in parse_value.
        skip_value(depth + 1);
        if (failed_) return;
        if (!array_next()) return;
        if (*p_ == ']') break;
        continue;
      }
      std::uint32_t key_end = kNoPosition;
      if (!object_key(nullptr, key_end)) return;
      skip_value(depth + 1);
      if (failed_) return;
      if (!object_next()) return;
      if (*p_ == '}') break;
    }
    ++p_;
  }

  // The first refusal by a field's reader; run_record returns it only when the syntax held to the
  // end.
  std::optional<platform::Error> deferred_;

  const char* base_;
  // The next byte to read, kept between base_ and end_. The text needs no terminator, so compare
  // with end_ before reading through it.
  const char* p_;
  const char* end_;
  // A copy, because the constructor may turn keep_positions off.
  ParseOptions options_;
  // Elements and members of the containers being read, shared by all levels
  // so that each container is allocated once, at its final size.
  std::vector<Value> values_;
  std::vector<Member> members_;
  // One buffer for decoded strings, reused to save allocations. A view of it from parse_string
  // must be used or copied before another string is parsed.
  std::string scratch_;
  bool failed_ = false;
  // A byte offset from base_, meaningful only while failed_ is set; it becomes a line and column
  // when the error is built.
  std::size_t error_offset_ = 0;
  std::string error_;
};

}  // namespace

platform::Result<Value> parse(std::string_view text, const ParseOptions& options) {
  Parser parser(text, options);
  return parser.run(text);
}

platform::Status parse_record_fields(std::string_view text, const Record& record, std::span<const FieldRef> fields) {
  // Runs with the default options, as the caller has no say in positions or repeated keys here.
  // The parser points into `text`, which must outlive this call only.
  Parser parser(text, ParseOptions{});
  return parser.run_record(text, record, fields);
}

}  // namespace platform::json
