#pragma once
// OptionSerializer<T>: an optional member of a status answer with three
// states. `Some` holds a value, `None` is a member given as null (or, where
// the record says so, an absent one), `Skip` an absent member whose default
// is Skip. JSON null reads as None, anything else as Some; Skip never comes
// from a JSON value.

#include <optional>
#include <string>
#include <utility>

#include "platform/core/debug.hpp"
#include "platform/core/result.hpp"
#include "platform/json/value.hpp"

namespace transaction_status_client_types {

template <class T>
class OptionSerializer {
 public:
  enum class State : unsigned char { Some, None, Skip };

  OptionSerializer() = default;  // None
  static OptionSerializer some(T value) {
    OptionSerializer o;
    o.state_ = State::Some;
    o.value_ = std::move(value);
    return o;
  }
  static OptionSerializer none() { return OptionSerializer(); }
  static OptionSerializer skip() {
    OptionSerializer o;
    o.state_ = State::Skip;
    return o;
  }

  State state() const { return state_; }
  bool is_some() const { return state_ == State::Some; }
  bool is_none() const { return state_ == State::None; }
  bool is_skip() const { return state_ == State::Skip; }
  // The held value; only in the Some state.
  const T& value() const { return *value_; }
  T& value() { return *value_; }
  // The held value as an optional (None and Skip both give none).
  const std::optional<T>& as_optional() const { return value_; }

  // `Some(..)`, `None`, `Skip`, with the value's debug text from `f`.
  template <class F>
  std::string debug(F&& f) const {
    switch (state_) {
      case State::Some: return platform::debug::some(f(*value_));
      case State::None: return platform::debug::none();
      case State::Skip: break;
    }
    return "Skip";
  }

  // Null gives None; anything else is read by `reader` into Some.
  template <class R>
  platform::Status read(const platform::json::Value& v, R&& reader) {
    if (v.is_null()) {
      *this = none();
      return {};
    }
    T inner{};
    auto st = reader(v, inner);
    if (!st) return st;
    *this = some(std::move(inner));
    return {};
  }

  friend bool operator==(const OptionSerializer&, const OptionSerializer&) = default;

 private:
  State state_ = State::None;
  std::optional<T> value_;
};

}  // namespace transaction_status_client_types
