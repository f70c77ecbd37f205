/*
 * Adds outer messages to an error, keeping the causes ordered from newest to oldest; the const
 * overload copies and delegates to the moving one.
 */
#include "platform/core/error.hpp"

namespace platform {

Error Error::context(std::string outer) const& {
  Error copy = *this;
  return std::move(copy).context(std::move(outer));
}

Error Error::context(std::string outer) && {
  Error e(std::move(outer));
  e.causes_.reserve(causes_.size() + 1);
  // Message b with cause a, wrapped as c, gives causes b, a.
  e.causes_.push_back(std::move(message_));
  for (auto& c : causes_) e.causes_.push_back(std::move(c));
  e.payload_ = std::move(payload_);
  return e;
}

std::string Error::debug() const {
  if (causes_.empty()) return message_;
  std::string out = message_;
  out += "\n\nCaused by:";
  for (const auto& c : causes_) {
    out += "\n    ";
    out += c;
  }
  return out;
}

}  // namespace platform
