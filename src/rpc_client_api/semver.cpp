/*
 * Checks a text against the strict semantic version grammar in one left-to-right pass and writes a
 * version back as text. `SemVer::parse` builds a short-lived parser whose single cursor is shared
 * by its steps: number, dot, number, dot, number, then the optional pre-release and build parts.
 * Each step leaves the cursor just after what it accepted, so the steps must run in that order.
 * The first refusal stops the pass and goes up unchanged.
 */
#include "rpc_client_api/semver.hpp"

#include <cstdio>

#include "platform/core/debug.hpp"

namespace rpc_client_api {
namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_ident_char(char c) { return is_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-'; }

// Printable ASCII is shown in quotes, other bytes as hex, so a message stays readable for input
// such as 0xc3. The cast to unsigned comes first because a plain char may be negative and would
// then print as a sign-extended number.
std::string show_char(char c) {
  const auto u = static_cast<unsigned char>(c);
  if (u >= 0x20 && u < 0x7f) return std::string("'") + c + "'";
  char buf[16];
  std::snprintf(buf, sizeof buf, "byte 0x%02x", u);
  return buf;
}

class Parser {
 public:
  explicit Parser(std::string_view text) : text_(text) {}

  platform::Result<SemVer> run() {
    if (text_.empty()) return platform::Error("empty text is not a semantic version");
    SemVer v;
    if (auto st = number("major version number", v.major); !st) return std::move(st).error();
    if (auto st = dot("major version number", "minor version number"); !st) return std::move(st).error();
    if (auto st = number("minor version number", v.minor); !st) return std::move(st).error();
    if (auto st = dot("minor version number", "patch version number"); !st) return std::move(st).error();
    if (auto st = number("patch version number", v.patch); !st) return std::move(st).error();
    // The '-' is tested before the '+' because a hyphen is also a valid identifier character: in
    // "1.0.0+a-b" the build is "a-b" and there is no pre-release.
    if (pos_ < text_.size() && text_[pos_] == '-') {
      ++pos_;
      if (auto st = identifiers("pre-release", true, v.pre); !st) return std::move(st).error();
    }
    if (pos_ < text_.size() && text_[pos_] == '+') {
      ++pos_;
      if (auto st = identifiers("build metadata", false, v.build); !st) return std::move(st).error();
    }
    // Leftover text is a failure. A parsed pre-release or build is at least one character long, so
    // an empty string here means the part was absent, which tells the message which part came
    // last.
    if (pos_ < text_.size()) {
      return failure("unexpected character " + show_char(text_[pos_]) + " after the " +
                     (v.build.empty() ? (v.pre.empty() ? "patch version number" : "pre-release") : "build metadata"));
    }
    return v;
  }

 private:
  // The position is the zero-based byte offset of the cursor at the time of the call, so a step
  // must place the cursor before it reports.
  platform::Error failure(std::string what) const {
    return platform::Error(what + " (position " + std::to_string(pos_) + ")");
  }
  platform::Status fail(std::string what) const { return failure(std::move(what)); }

  platform::Status number(const char* part, uint64_t& out) {
    if (pos_ >= text_.size()) return platform::Error(std::string("unexpected end of text in the ") + part);
    if (!is_digit(text_[pos_])) return fail("unexpected character " + show_char(text_[pos_]) + " in the " + part);
    // A zero is refused just when another digit follows: "0" is accepted, "01" is not.
    if (text_[pos_] == '0' && pos_ + 1 < text_.size() && is_digit(text_[pos_ + 1])) {
      return fail(std::string("leading zero in the ") + part);
    }
    uint64_t n = 0;
    while (pos_ < text_.size() && is_digit(text_[pos_])) {
      const uint64_t d = static_cast<uint64_t>(text_[pos_] - '0');
      // Tests for overflow before multiplying, since unsigned arithmetic would wrap silently. With
      // n = 1844674407370955161, d = 5 still passes and gives the 64-bit maximum, while d = 6
      // lowers the limit to 1844674407370955160 and is refused.
      if (n > (UINT64_MAX - d) / 10) return fail(std::string("the ") + part + " does not fit in 64 bits");
      n = n * 10 + d;
      ++pos_;
    }
    out = n;
    return {};
  }

  platform::Status dot(const char* after, const char* next) {
    if (pos_ >= text_.size()) return platform::Error(std::string("unexpected end of text before the ") + next);
    if (text_[pos_] != '.') return fail("unexpected character " + show_char(text_[pos_]) + " after the " + after);
    ++pos_;
    return {};
  }

  // Dot-separated identifiers up to '+' (pre-release) or the end.
  platform::Status identifiers(const char* part, bool pre_release, std::string& out) {
    const std::size_t start = pos_;
    while (true) {
      const std::size_t begin = pos_;
      bool numeric = true;
      while (pos_ < text_.size() && is_ident_char(text_[pos_])) {
        numeric = numeric && is_digit(text_[pos_]);
        ++pos_;
      }
      // Nothing was consumed, as in "1.0.0-" or at the second dot of "1.0.0-a..b". A '+' counts as
      // an empty identifier in a pre-release because it could start the build there; in build
      // metadata it is an unexpected character.
      if (pos_ == begin) {
        if (pos_ < text_.size() && text_[pos_] != '.' && !(pre_release && text_[pos_] == '+')) {
          return fail("unexpected character " + show_char(text_[pos_]) + " in the " + part);
        }
        return fail(std::string("empty identifier in the ") + part);
      }
      // Applies to all-digit pre-release identifiers, so "-01" is refused while "-0", "-0a" and
      // the build "+001" pass. The cursor is moved back so that the reported position is the start
      // of the identifier.
      if (pre_release && numeric && pos_ - begin > 1 && text_[begin] == '0') {
        pos_ = begin;
        return fail(std::string("leading zero in a numeric ") + part);
      }
      if (pos_ < text_.size() && text_[pos_] == '.') {
        ++pos_;
        continue;
      }
      break;
    }
    // Stores the whole run with its dots, for example "rc.1", not a list of identifiers.
    out.assign(text_.substr(start, pos_ - start));
    return {};
  }

  std::string_view text_;
  std::size_t pos_ = 0;
};

}  // namespace

platform::Result<SemVer> SemVer::parse(std::string_view text) { return Parser(text).run(); }

// Because leading zeros are refused and both suffixes are kept verbatim, this gives back exactly
// the text that `parse` accepted.
std::string SemVer::display() const {
  std::string s = std::to_string(major) + "." + std::to_string(minor) + "." + std::to_string(patch);
  if (!pre.empty()) s += "-" + pre;
  if (!build.empty()) s += "+" + build;
  return s;
}

std::string SemVer::debug() const {
  platform::debug::Struct s("Version");
  s.field("major", std::to_string(major)).field("minor", std::to_string(minor)).field("patch", std::to_string(patch));
  if (!pre.empty()) s.field("pre", platform::debug::quote(pre));
  if (!build.empty()) s.field("build", platform::debug::quote(build));
  return s.finish();
}

}  // namespace rpc_client_api
