#pragma once
// The general error value: a message plus the chain of messages that caused it.
// Display text is the message alone; debug text adds a "Caused by:" block.
// An optional typed payload lets a caller recover the precise error kind that
// a layer raised (for example a request-processing error) without parsing text.

#include <any>
#include <string>
#include <utility>
#include <vector>

namespace platform {

class Error {
 public:
  Error() = default;
  explicit Error(std::string message) : message_(std::move(message)) {}
  Error(std::string message, std::vector<std::string> causes)
      : message_(std::move(message)), causes_(std::move(causes)) {}

  // A typed error kept beside its text; `T` must be copyable.
  template <class T>
  static Error with_payload(std::string message, T payload) {
    Error e(std::move(message));
    e.payload_ = std::move(payload);
    return e;
  }

  const std::string& message() const { return message_; }
  const std::vector<std::string>& causes() const { return causes_; }

  // Wraps this error under a new outer message; the old message becomes the
  // first cause. The payload stays with the wrapped error.
  Error context(std::string outer) const&;
  Error context(std::string outer) &&;

  std::string display() const { return message_; }
  // message, and when there are causes: "\n\nCaused by:\n    cause" per cause.
  std::string debug() const;

  template <class T>
  const T* payload() const {
    return std::any_cast<T>(&payload_);
  }

 private:
  std::string message_;
  std::vector<std::string> causes_;
  std::any payload_;
};

}  // namespace platform
