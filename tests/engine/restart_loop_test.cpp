// The restart loop: one "Error: {}" line per failed pass with the outermost
// message only, the alive flag cleared for good, the pause between passes; a
// pass that throws counts as a failed one.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <vector>

#include "common/poller_restart.hpp"
#include "engine_fixtures.hpp"
#include "platform/runtime/runtime.hpp"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The count of 3 in .passes ends the loop, so block_on returns and the checks below run after the
// last pass is done. Pass 2 reports a different error from passes 1 and 3, so a repeated or
// dropped log line would show.
TEST(RestartLoopTest, LogsEachFailureClearsTheFlagAndPauses) {
  auto rt = platform::runtime::Runtime::create({.worker_threads = 1}).value();
  engine_test::LogCapture logs("error");
  auto alive = common::make_alive_flag();
  std::vector<Clock::time_point> starts;
  std::vector<bool> alive_at_start;
  int pass_no = 0;

  // The body is a coroutine that reaches its captures through the closure, so pass and the locals
  // it refers to must live until block_on returns.
  common::PollerPass pass = [&]() -> boost::asio::awaitable<platform::Error> {
    starts.push_back(Clock::now());
    // Read as the pass begins: pass 1 sees the flag as it was made, while passes 2 and 3 see what
    // the failure before them left.
    alive_at_start.push_back(alive->load());
    ++pass_no;
    if (pass_no == 2) co_return platform::Error("Connection closed");
    // A cause chain stays out of the line: display text only.
    co_return platform::Error("Error occurred while creating a new object: IO error", {"refused", "deeper"});
  };
  rt->block_on(common::run_restart_loop(pass, alive, {.pause = 100ms, .passes = 3}));

  EXPECT_EQ(logs.lines(), (std::vector<std::string>{
                              "ERROR ostrel: Error: Error occurred while creating a new object: IO error",
                              "ERROR ostrel: Error: Connection closed",
                              "ERROR ostrel: Error: Error occurred while creating a new object: IO error",
                          }));
  EXPECT_EQ(alive_at_start, (std::vector<bool>{true, false, false}));  // never set back
  EXPECT_FALSE(alive->load());
  // An ASSERT, because the index reads below would run past the end if fewer passes had run.
  ASSERT_EQ(starts.size(), 3u);
  // Just a lower bound is checked: a busy machine can lengthen the gap between two starts but not
  // shorten the pause.
  EXPECT_GE(starts[1] - starts[0], 100ms);
  EXPECT_GE(starts[2] - starts[1], 100ms);
}

TEST(RestartLoopTest, PassThatThrowsIsLoggedAndRebuiltLikeAFailure) {
  auto rt = platform::runtime::Runtime::create({.worker_threads = 1}).value();
  engine_test::LogCapture logs("error");
  auto alive = common::make_alive_flag();
  // The sleep comes first so that the exception leaves a coroutine that has already been suspended
  // and resumed. The parameter is taken by value and so lives in the coroutine frame across that
  // wait.
  auto throws_inside = [](auto exception) -> boost::asio::awaitable<platform::Error> {
    co_await platform::runtime::sleep(1ms);
    throw exception;
  };
  auto closed = []() -> boost::asio::awaitable<platform::Error> { co_return platform::Error("Connection closed"); };
  int n = 0;
  // Unlike the lambda in the test above, this one has no co_return: it is a plain function that
  // hands back an awaitable. The throw at n == 3 therefore leaves the call itself, before there is
  // anything to await.
  common::PollerPass pass = [&]() -> boost::asio::awaitable<platform::Error> {
    ++n;
    if (n == 1) return throws_inside(std::runtime_error("lookup fan-out rethrew"));
    // An int carries no what() text, so the line expected for it ends after "Poller failed".
    if (n == 2) return throws_inside(42);
    if (n == 3) throw std::logic_error("bad pass");  // while the pass is being made
    return closed();
  };
  rt->block_on(common::run_restart_loop(pass, alive, {.pause = 10ms, .passes = 4}));

  EXPECT_EQ(logs.lines(), (std::vector<std::string>{
                              "ERROR ostrel: Error: Poller failed: lookup fan-out rethrew",
                              "ERROR ostrel: Error: Poller failed",
                              "ERROR ostrel: Error: Poller failed: bad pass",
                              "ERROR ostrel: Error: Connection closed",
                          }));
  EXPECT_FALSE(alive->load());
}

}  // namespace
