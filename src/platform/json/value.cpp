#include "platform/json/value.hpp"

#include <charconv>
#include <cmath>
#include <cstring>
#include <new>
#include <utility>

namespace platform::json {

Value::Value(std::string s) : kind_(Kind::string) { new (&u_.s) std::string(std::move(s)); }
Value::Value(Array a) : kind_(Kind::array) { new (&u_.a) Array(std::move(a)); }
Value::Value(Object o) : kind_(Kind::object) { new (&u_.o) Object(std::move(o)); }

Value::Value(const Value& other) : kind_(Kind::null) { copy_from(other); }

Value& Value::operator=(const Value& other) {
  if (this != &other) {
    Value copy(other);
    *this = std::move(copy);
  }
  return *this;
}

void Value::move_assign_heavy(Value&& other) noexcept {
  // `other` may live inside this value (assigning a child to its parent).
  Value tmp(std::move(other));
  if (kind_ >= Kind::string) destroy_heavy();
  kind_ = tmp.kind_;
  position_ = tmp.position_;
  if (kind_ < Kind::string) u_.u = tmp.u_.u;
  else move_heavy(std::move(tmp));
}

void Value::destroy_heavy() noexcept {
  switch (kind_) {
    case Kind::string: u_.s.~basic_string(); break;
    case Kind::array: u_.a.~Array(); break;
    case Kind::object: u_.o.~Object(); break;
    default: break;
  }
  kind_ = Kind::null;
}

void Value::copy_from(const Value& other) {
  switch (other.kind_) {
    case Kind::string: new (&u_.s) std::string(other.u_.s); break;
    case Kind::array: new (&u_.a) Array(other.u_.a); break;
    case Kind::object: new (&u_.o) Object(other.u_.o); break;
    default: u_.u = other.u_.u; break;
  }
  kind_ = other.kind_;
  position_ = other.position_;
}

std::size_t Value::size() const {
  if (kind_ == Kind::array) return u_.a.size();
  if (kind_ == Kind::object) return u_.o.size();
  return 0;
}

const Value* Value::find(std::string_view key) const {
  if (kind_ != Kind::object) return nullptr;
  for (auto it = u_.o.rbegin(); it != u_.o.rend(); ++it) {
    if (it->key == key) return &it->value;
  }
  return nullptr;
}

Value* Value::find(std::string_view key) { return const_cast<Value*>(static_cast<const Value&>(*this).find(key)); }

Value& Value::insert(std::string key, Value value) {
  if (kind_ != Kind::object) *this = Value::object();
  if (Value* existing = find(key)) {
    *existing = std::move(value);
    return *existing;
  }
  u_.o.push_back(Member{std::move(key), std::move(value)});
  return u_.o.back().value;
}

void Value::push_back(Value value) {
  if (kind_ != Kind::array) *this = Value::array();
  u_.a.push_back(std::move(value));
}

namespace {

// Objects compare as multisets of members: each member of one is matched to
// its own equal member (same key, equal value) of the other, in any order.
// For objects without a repeated key that is comparing them as maps; with a
// repeated key every member still counts, so equality stays an equivalence.
bool same_members(const Object& a, const Object& b) {
  if (a.size() != b.size()) return false;
  // Members in the same order, the usual case, match one by one.
  std::size_t start = 0;
  while (start < a.size() && a[start] == b[start]) ++start;
  if (start == a.size()) return true;
  // Any member may stand for another it equals, so the first unmatched equal
  // one will do.
  std::vector<bool> taken(b.size() - start, false);
  for (std::size_t i = start; i < a.size(); ++i) {
    bool matched = false;
    for (std::size_t j = start; j < b.size() && !matched; ++j) {
      if (!taken[j - start] && b[j] == a[i]) {
        taken[j - start] = true;
        matched = true;
      }
    }
    if (!matched) return false;
  }
  return true;
}

}  // namespace

bool operator==(const Value& a, const Value& b) {
  if (a.kind_ != b.kind_) return false;
  switch (a.kind_) {
    case Kind::null: return true;
    case Kind::boolean: return a.u_.b == b.u_.b;
    case Kind::u64: return a.u_.u == b.u_.u;
    case Kind::i64: return a.u_.i == b.u_.i;
    // Every NaN equals every NaN, so that a value holding one equals itself.
    case Kind::f64: return a.u_.d == b.u_.d || (std::isnan(a.u_.d) && std::isnan(b.u_.d));
    case Kind::string: return a.u_.s == b.u_.s;
    case Kind::array: return a.u_.a == b.u_.a;
    case Kind::object: return same_members(a.u_.o, b.u_.o);
  }
  return false;
}

std::string format_double(double d) {
  if (std::isnan(d)) return "NaN";
  if (std::isinf(d)) return d < 0 ? "-inf" : "inf";
  // Shortest round-trip digits, then laid out the way the program has always
  // printed doubles: plain notation for moderate exponents, "1e20" otherwise.
  char sci[32];
  auto res = std::to_chars(sci, sci + sizeof sci, d, std::chars_format::scientific);
  std::string_view s(sci, static_cast<std::size_t>(res.ptr - sci));
  std::string out;
  if (!s.empty() && s[0] == '-') {
    out.push_back('-');
    s.remove_prefix(1);
  }
  std::size_t epos = s.find('e');
  std::string digits;
  for (char c : s.substr(0, epos)) {
    if (c != '.') digits.push_back(c);
  }
  int exp = 0;
  std::from_chars(s.data() + epos + 1 + (s[epos + 1] == '+' ? 1 : 0), s.data() + s.size(), exp);
  // Value = 0.digits * 10^kk
  const int length = static_cast<int>(digits.size());
  const int kk = exp + 1;
  if (length <= kk && kk <= 16) {
    out += digits;
    out.append(static_cast<std::size_t>(kk - length), '0');
    out += ".0";
  } else if (0 < kk && kk <= 16) {
    out.append(digits, 0, static_cast<std::size_t>(kk));
    out.push_back('.');
    out.append(digits, static_cast<std::size_t>(kk));
  } else if (-5 < kk && kk <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-kk), '0');
    out += digits;
  } else {
    out.push_back(digits[0]);
    if (length > 1) {
      out.push_back('.');
      out.append(digits, 1);
    }
    out.push_back('e');
    out += std::to_string(kk - 1);
  }
  return out;
}

}  // namespace platform::json
