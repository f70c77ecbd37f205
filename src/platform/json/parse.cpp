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
  std::string shown = pe.display();
  return platform::Error::with_payload(std::move(shown), std::move(pe));
}

namespace {

constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
constexpr std::uint64_t kHighs = 0x8080808080808080ULL;

// True when one of the 8 bytes is a control character, `"`, `\` or non-ASCII:
// the bytes a string scan has to stop at.
inline bool has_special_byte(std::uint64_t w) {
  auto has_zero = [](std::uint64_t v) { return (v - kOnes) & ~v & kHighs; };
  std::uint64_t below_space = (w - kOnes * 0x20) & ~w & kHighs;
  return (below_space | has_zero(w ^ (kOnes * '"')) | has_zero(w ^ (kOnes * '\\')) | (w & kHighs)) != 0;
}

inline bool is_ws(char c) { return c == ' ' || c == '\n' || c == '\t' || c == '\r'; }
inline bool is_digit(char c) { return static_cast<unsigned char>(c - '0') < 10; }

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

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
  auto cont = [&](std::size_t i, unsigned char lo = 0x80, unsigned char hi = 0xBF) {
    return p + i < end && p[i] >= lo && p[i] <= hi;
  };
  unsigned char c = p[0];
  if (c >= 0xC2 && c <= 0xDF) return cont(1) ? 2 : 0;
  if (c == 0xE0) return cont(1, 0xA0) && cont(2) ? 3 : 0;
  if ((c >= 0xE1 && c <= 0xEC) || c == 0xEE || c == 0xEF) return cont(1) && cont(2) ? 3 : 0;
  if (c == 0xED) return cont(1, 0x80, 0x9F) && cont(2) ? 3 : 0;
  if (c == 0xF0) return cont(1, 0x90) && cont(2) && cont(3) ? 4 : 0;
  if (c >= 0xF1 && c <= 0xF3) return cont(1) && cont(2) && cont(3) ? 4 : 0;
  if (c == 0xF4) return cont(1, 0x80, 0x8F) && cont(2) && cont(3) ? 4 : 0;
  return 0;
}

class Parser {
 public:
  Parser(std::string_view text, const ParseOptions& options)
      : base_(text.data()), p_(text.data()), end_(text.data() + text.size()), options_(options) {
    if (text.size() >= kNoPosition) options_.keep_positions = false;
    values_.reserve(32);
    members_.reserve(32);
  }

  platform::Result<Value> run(std::string_view text) {
    Value out = parse_value(0);
    if (!failed_) {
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
    error_offset_ = static_cast<std::size_t>(p_ - base_);
    error_ = std::move(message);
    failed_ = true;
    return false;
  }
  bool fail_peek(std::string message) {
    error_offset_ = static_cast<std::size_t>(p_ - base_) + (p_ < end_ ? 1 : 0);
    error_ = std::move(message);
    failed_ = true;
    return false;
  }

  void skip_ws() {
    while (p_ < end_ && is_ws(*p_)) ++p_;
  }

  std::uint32_t offset(const char* at) const { return static_cast<std::uint32_t>(at - base_); }

  void place(Value& v, const char* begin) {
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
      case '[':
        return parse_array(depth + 1);
      case '{':
        return parse_object(depth + 1);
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
    ++p_;
    for (std::size_t i = 1; i < word.size(); ++i) {
      if (p_ == end_) return fail_here("EOF while parsing a value");
      if (*p_++ != word[i]) return fail_here("expected ident");
    }
    return true;
  }

  bool parse_number(Value& out) {
    const char* start = p_;
    const bool negative = *p_ == '-';
    if (negative) ++p_;
    if (p_ == end_) return fail_here("EOF while parsing a value");
    std::uint64_t mantissa = 0;
    bool overflow = false;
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
        if (overflow || mantissa > (std::numeric_limits<std::uint64_t>::max() - d) / 10) overflow = true;
        else mantissa = mantissa * 10 + d;
      }
      p_ = q;
    } else {
      ++p_;
      return fail_here("invalid number");
    }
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
        out = Value(static_cast<std::int64_t>(0 - mantissa));
        return true;
      }
    }
    return parse_double(out, start);
  }

  bool parse_double(Value& out, const char* start) {
    double d = 0;
    auto res = std::from_chars(start, p_, d);
    if (res.ec == std::errc::result_out_of_range) {
      // Too small becomes zero; too large is refused.
      if (decimal_magnitude(start) > 0) return fail_here("number out of range");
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
    while (end_ - p_ >= 16) {
      __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p_));
      // Signed compare: bytes >= 0x80 count as below 0x20, as wanted.
      __m128i hit = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(x, quote), _mm_cmpeq_epi8(x, backslash)),
                                 _mm_cmplt_epi8(x, space));
      int mask = _mm_movemask_epi8(hit);
      if (mask != 0) {
        p_ += __builtin_ctz(static_cast<unsigned>(mask));
        return;
      }
      p_ += 16;
    }
#endif
    while (end_ - p_ >= 8) {
      std::uint64_t w;
      std::memcpy(&w, p_, 8);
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
          scratch_.clear();
          copied = true;
        }
        scratch_.append(run, p_);
        ++p_;
        if (!parse_escape(scratch_)) return false;
        run = p_;
        continue;
      }
      if (c < 0x20) {
        ++p_;
        return fail_here("control character (\\u0000-\\u001F) found while parsing a string");
      }
      std::size_t n = utf8_sequence(reinterpret_cast<const unsigned char*>(p_),
                                    reinterpret_cast<const unsigned char*>(end_));
      if (n == 0) {
        ++p_;
        return fail_here("invalid unicode code point");
      }
      p_ += n;
    }
  }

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
      append_utf8(out, 0x10000 + ((first - 0xD800) << 10) + (second - 0xDC00));
      return true;
    }
    append_utf8(out, first);
    return true;
  }

  bool hex4(std::uint32_t& out) {
    if (end_ - p_ < 4) {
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
    if (depth > kMaxDepth) {
      fail_peek("recursion limit exceeded");
      return Value();
    }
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
        skip_ws();
        if (p_ == end_) {
          fail_peek("EOF while parsing a list");
          return Value();
        }
        if (*p_ == ',') {
          ++p_;
          skip_ws();
          if (p_ < end_ && *p_ == ']') {
            fail_peek("trailing comma");
            return Value();
          }
          continue;
        }
        if (*p_ == ']') break;
        fail_peek("expected `,` or `]`");
        return Value();
      }
    }
    ++p_;
    Value out(Array(std::make_move_iterator(values_.begin() + static_cast<std::ptrdiff_t>(base)),
                    std::make_move_iterator(values_.end())));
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

        std::size_t existing = SIZE_MAX;
        if (options_.duplicate_keys != DuplicateKeys::keep_all) {
          const std::size_t count = members_.size() - base;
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
              for (std::size_t i = base; i < members_.size(); ++i) index->emplace(members_[i].key, i);
            }
            auto it = index->find(key);
            if (it != index->end()) existing = it->second;
          }
          if (existing != SIZE_MAX && options_.duplicate_keys == DuplicateKeys::refuse) {
            error_offset_ = key_end == kNoPosition ? static_cast<std::size_t>(p_ - base_) : key_end;
            error_ = "duplicate field `" + key + "`";
            failed_ = true;
            return Value();
          }
        }

        if (existing == SIZE_MAX) {
          existing = members_.size();
          if (index) index->emplace(key, existing);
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
    members_.resize(base);
    place(out, begin);
    return out;
  }

  const char* base_;
  const char* p_;
  const char* end_;
  ParseOptions options_;
  // Elements and members of the containers being read, shared by all levels
  // so that each container is allocated once, at its final size.
  std::vector<Value> values_;
  std::vector<Member> members_;
  std::string scratch_;
  bool failed_ = false;
  std::size_t error_offset_ = 0;
  std::string error_;
};

}  // namespace

platform::Result<Value> parse(std::string_view text, const ParseOptions& options) {
  Parser parser(text, options);
  return parser.run(text);
}

}  // namespace platform::json
