#pragma once
// Message sanitisation failures; the worker raises none itself, but a
// signature error can carry one and shows its text.

#include <cstdint>
#include <string_view>

namespace sdk {

enum class SanitizeError : uint8_t {
  IndexOutOfBounds = 0,
  ValueOutOfBounds = 1,
  InvalidValue = 2,
  TooManyValues = 3,
  InvalidActionAccountsOrdering = 4,
};

constexpr std::string_view display(SanitizeError e) {
  switch (e) {
    case SanitizeError::IndexOutOfBounds: return "index out of bounds";
    case SanitizeError::ValueOutOfBounds: return "value out of bounds";
    case SanitizeError::InvalidValue: return "invalid value";
    case SanitizeError::TooManyValues: return "too many values";
    case SanitizeError::InvalidActionAccountsOrdering: return "invalid action accounts ordering";
  }
  return "invalid value";
}

}  // namespace sdk
