#pragma once
// Internal to platform::runtime and platform::http: a parked completion
// handler that is finished from any thread by posting it to its own executor
// (never run inline on the thread that releases it).

#include <utility>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/system_executor.hpp>

namespace platform::runtime::detail {

using WaitHandler = boost::asio::any_completion_handler<void(boost::system::error_code)>;

// A handler together with a work-tracking handle on its executor, so that a
// loop run to completion (`io_context::run`) stays alive while it waits.
struct ParkedWait {
  WaitHandler handler;
  boost::asio::any_io_executor home;

  ParkedWait() = default;
  ParkedWait(ParkedWait&&) noexcept = default;
  // any_completion_handler's own move assignment in Boost 1.81 wraps the
  // source instead of moving it (endless recursion); swap is safe.
  ParkedWait& operator=(ParkedWait&& other) noexcept {
    handler.swap(other.handler);
    home = std::move(other.home);
    return *this;
  }

  template <class Handler>
  static ParkedWait park(Handler&& h) {
    ParkedWait p;
    auto ex = boost::asio::get_associated_executor(h, boost::asio::system_executor());
    p.home = boost::asio::prefer(boost::asio::any_io_executor(ex),
                                 boost::asio::execution::outstanding_work.tracked);
    WaitHandler erased(std::forward<Handler>(h));
    p.handler.swap(erased);
    return p;
  }

  // Where a cancellation handler goes. Type erasure puts a cancellation state
  // of its own between the caller's slot and us, so arm this one, never the
  // slot of the original handler.
  boost::asio::cancellation_slot slot() const { return handler.get_cancellation_slot(); }

  void finish(boost::system::error_code ec) && {
    auto home_ex = std::move(home);
    boost::asio::post(home_ex, [h = std::move(handler), ec]() mutable { std::move(h)(ec); });
  }
};

}  // namespace platform::runtime::detail
