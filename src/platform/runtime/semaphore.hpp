#pragma once
// An asynchronous counting semaphore. `acquire` suspends the task (holding no
// thread) until a permit is free and returns a move-only RAII `Permit` that
// gives the permit back when destroyed. Waiters are served first come, first
// served. A `Semaphore` is a shared handle: copies use the same permits, and a
// permit may outlive every handle.
//
//   platform::runtime::Semaphore limit(10);
//   auto permit = co_await limit.acquire();   // held to the end of the scope

#include <cstddef>
#include <memory>
#include <optional>

#include <boost/asio/awaitable.hpp>

namespace platform::runtime {

class Semaphore {
  struct State;

 public:
  class Permit {
   public:
    Permit() = default;  // holds nothing
    Permit(Permit&& other) noexcept;
    Permit& operator=(Permit&& other) noexcept;
    Permit(const Permit&) = delete;
    Permit& operator=(const Permit&) = delete;
    ~Permit();

    bool held() const { return state_ != nullptr; }
    // Gives the permit back now.
    void release();

   private:
    friend class Semaphore;
    explicit Permit(std::shared_ptr<State> state) : state_(std::move(state)) {}
    std::shared_ptr<State> state_;
  };

  explicit Semaphore(std::size_t permits);

  // Waits for a permit. A cancelled wait (the task lost an `||`, or its
  // cancellation slot fired) leaves the queue and ends with operation_aborted;
  // no permit is lost.
  boost::asio::awaitable<Permit> acquire();
  // A permit if one is free right now and nobody is queued before us.
  std::optional<Permit> try_acquire();

  // Adds permits, serving waiters first.
  void add_permits(std::size_t n);

  std::size_t available() const;
  std::size_t waiting() const;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace platform::runtime
