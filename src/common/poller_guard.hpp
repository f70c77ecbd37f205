#pragma once
// Exceptions stop at the engine's step boundaries: a step that throws fails as
// one that returned an error would, so its delivery still takes a failure path
// and a poller run still ends with an error value.

#include <exception>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "platform/core/error.hpp"

namespace common {

// The exception being handled as an error: "{what}: {e.what()}", or `what`
// alone for one that is not a std::exception. Call it inside a catch block.
inline platform::Error current_exception_error(std::string_view what) {
  try {
    throw;
  } catch (const std::exception& e) {
    return platform::Error(std::string(what) + ": " + e.what());
  } catch (...) {
    return platform::Error(std::string(what));
  }
}

// Calls `step` and awaits the awaitable it returns (of a Result or a Status);
// an exception thrown by either becomes the error current_exception_error
// gives. `what` must outlive the call (a literal).
template <class Step>
auto guarded(std::string_view what, Step step) -> decltype(step()) {
  std::optional<platform::Error> failed;
  try {
    co_return co_await step();
  } catch (...) {
    failed = current_exception_error(what);
  }
  co_return std::move(*failed);
}

}  // namespace common
