#pragma once
// Combinators over tasks that cancel the ones no longer needed. Cancellation
// is real: the losers' pending operations (timers, HTTP transfers, semaphore
// and channel waits) are aborted, not left running.
//
//   // nullopt when 2 s pass first; the request is aborted then.
//   auto r = co_await with_timeout(std::chrono::seconds(2), client.get(url));
//
//   // First task whose value is engaged wins; the others are cancelled.
//   std::vector<Task<std::optional<Bytes>>> lookups = ...;
//   std::optional<Bytes> found = co_await first_of(std::move(lookups));
//
// Child tasks run on the caller's executor and, on the worker pool, may run
// on different threads at the same time.
//
// This header pulls in Asio's parallel-group machinery; include it only where
// it is used.

#include <cstddef>
#include <exception>
#include <optional>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/this_coro.hpp>

#include "platform/runtime/runtime.hpp"

namespace platform::runtime {

namespace detail {
// Keeps an exception of the task as a value, so that a failing task does not
// count as "still running" for the combinators below.
template <class T>
Task<std::variant<std::exception_ptr, std::optional<T>>> catch_into(Task<std::optional<T>> t) {
  try {
    co_return std::optional<T>(co_await std::move(t));
  } catch (...) {
    co_return std::current_exception();
  }
}

struct FirstEngaged {
  template <class V>
  boost::asio::cancellation_type_t operator()(const std::exception_ptr& e, const V& v) const {
    if (e) return boost::asio::cancellation_type::none;
    if (v.index() == 1 && std::get<1>(v).has_value()) return boost::asio::cancellation_type::all;
    return boost::asio::cancellation_type::none;
  }
};
}  // namespace detail

// Runs every task at once and returns the first engaged value, in completion
// order; the tasks still running are cancelled and awaited. Nullopt when every
// task ended without a value (or there were none). When nobody wins and a task
// threw, the first such exception is rethrown.
template <class T>
Task<std::optional<T>> first_of(std::vector<Task<std::optional<T>>> tasks) {
  namespace asio = boost::asio;
  if (tasks.empty()) co_return std::nullopt;
  auto ex = co_await asio::this_coro::executor;
  using Op = decltype(asio::co_spawn(ex, detail::catch_into<T>(std::move(tasks[0])), asio::deferred));
  std::vector<Op> ops;
  ops.reserve(tasks.size());
  for (auto& t : tasks) ops.push_back(asio::co_spawn(ex, detail::catch_into<T>(std::move(t)), asio::deferred));
  auto [order, exceptions, results] = co_await asio::experimental::make_parallel_group(std::move(ops))
                                          .async_wait(detail::FirstEngaged{}, asio::deferred);
  std::exception_ptr first_error;
  for (std::size_t i : order) {
    if (exceptions[i]) continue;  // cancelled before it produced anything
    auto& r = results[i];
    if (r.index() == 1 && std::get<1>(r).has_value()) co_return std::move(std::get<1>(r));
    if (r.index() == 0 && !first_error) first_error = std::get<0>(r);
  }
  if (first_error) std::rethrow_exception(first_error);
  co_return std::nullopt;
}

// The task's value, or nullopt when `limit` passes first (the task is then
// cancelled). An exception of the task is rethrown at once.
template <class T>
Task<std::optional<T>> with_timeout(Duration limit, Task<T> task) {
  // Both racers always produce a value, so whichever ends first wins.
  using Outcome = std::variant<std::monostate, T, std::exception_ptr>;
  std::vector<Task<std::optional<Outcome>>> racers;
  racers.push_back([](Task<T> t) -> Task<std::optional<Outcome>> {
    try {
      co_return Outcome(std::in_place_index<1>, co_await std::move(t));
    } catch (...) {
      co_return Outcome(std::in_place_index<2>, std::current_exception());
    }
  }(std::move(task)));
  racers.push_back([](Duration d) -> Task<std::optional<Outcome>> {
    co_await sleep(d);
    co_return Outcome(std::in_place_index<0>);
  }(limit));
  auto r = co_await first_of(std::move(racers));
  if (!r || r->index() == 0) co_return std::nullopt;
  if (r->index() == 2) std::rethrow_exception(std::get<2>(*r));
  co_return std::move(std::get<1>(*r));
}

// For a task without a value: true when it finished within `limit`.
inline Task<bool> with_timeout(Duration limit, Task<void> task) {
  auto r = co_await with_timeout(limit, [](Task<void> t) -> Task<bool> {
    co_await std::move(t);
    co_return true;
  }(std::move(task)));
  co_return r.has_value();
}

}  // namespace platform::runtime
