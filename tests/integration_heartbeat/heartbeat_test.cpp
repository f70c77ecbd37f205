// The liveness heartbeat against a stub monitoring endpoint, with a short
// interval in place of the minute.

#include <gtest/gtest.h>

#include <chrono>
#include <cstddef>
#include <functional>
#include <stdexcept>
#include <string>
#include <thread>

#include <boost/asio/io_context.hpp>

#include "common/betterstack_health.hpp"
#include "platform/http/client.hpp"
#include "platform/runtime/runtime.hpp"
#include "support/loopback.hpp"
#include "support/sanitized.hpp"
#include "support/stub_http.hpp"

namespace {

using namespace std::chrono_literals;
using common::BetterstackHealth;
using test_support::StubAnswer;
using test_support::StubHttpServer;

class HeartbeatTest : public ::testing::Test {
 protected:
  std::unique_ptr<platform::runtime::Runtime> rt_ = platform::runtime::Runtime::create({.worker_threads = 2}).value();

  platform::Error run(const BetterstackHealth& health) { return rt_->block_on(health.check_health()); }
};

TEST_F(HeartbeatTest, EndsOnTheFirstAnswerOutside2xxAndClearsTheFlag) {
  struct Case {
    int status;
    const char* text;
  };
  for (const Case& c : {Case{503, "Health check failed with status: 503 Service Unavailable"},
                        Case{404, "Health check failed with status: 404 Not Found"},
                        Case{302, "Health check failed with status: 302 Found"}}) {
    StubHttpServer stub;
    stub.push_answer({.status = 200});
    stub.push_answer({.status = 204});
    stub.push_answer({.status = c.status});
    auto alive = common::make_alive_flag();
    auto err = run(BetterstackHealth(stub.url("/api/v1/heartbeat/tok"), alive, 20ms));
    EXPECT_EQ(err.message(), c.text);
    EXPECT_FALSE(alive->load());
    auto reqs = stub.requests();
    ASSERT_EQ(reqs.size(), 3u);
    for (const auto& r : reqs) {
      EXPECT_EQ(r.method, "GET");
      EXPECT_EQ(r.target, "/api/v1/heartbeat/tok");
      EXPECT_EQ(r.body, "");
    }
  }
}

TEST_F(HeartbeatTest, ClearedFlagEndsItWithoutARequest) {
  StubHttpServer stub;
  auto alive = common::make_alive_flag();
  alive->store(false);
  auto err = run(BetterstackHealth(stub.url(), alive, 20ms));
  EXPECT_EQ(err.message(), "Service is not alive, panicking for health check failure");
  EXPECT_EQ(stub.request_count(), 0u);
}

TEST_F(HeartbeatTest, FlagClearedDuringAPauseIsSeenAfterThatPausesRequest) {
  StubHttpServer stub;
  auto alive = common::make_alive_flag();
  std::thread clear([&] {
    std::this_thread::sleep_for(100ms);
    alive->store(false);
  });
  auto started = std::chrono::steady_clock::now();
  auto err = run(BetterstackHealth(stub.url(), alive, 300ms));
  clear.join();
  EXPECT_EQ(err.message(), "Service is not alive, panicking for health check failure");
  EXPECT_EQ(stub.request_count(), 1u);  // the pause still ended with its request
  EXPECT_GE(std::chrono::steady_clock::now() - started, 300ms);
}

TEST_F(HeartbeatTest, TransportFailuresEndItAndKeepTheFlag) {
  for (std::string url :
       {std::string("not a url"), std::string("http://127.0.0.1:1/"), std::string("ftp://127.0.0.1/x")}) {
    auto alive = common::make_alive_flag();
    auto err = run(BetterstackHealth(url, alive, 10ms));
    EXPECT_NE(err.message().find("error sending request"), std::string::npos) << url << ": " << err.message();
    EXPECT_TRUE(alive->load()) << url;
  }
}

// A 2xx counts on its status line: a body that stalls holds nothing up. The
// production timeout is kept, so it is not what ends the wait.
TEST_F(HeartbeatTest, TwoHundredWithAStalledBodyCountsAtOnce) {
  StubHttpServer stub;
  StubAnswer stalled;
  stalled.body = "{\"ok\":true}";
  stalled.body_delay = 20s;
  stub.push_answer(stalled);
  stub.push_answer(stalled);
  stub.push_answer({.status = 503});
  auto alive = common::make_alive_flag();
  auto started = std::chrono::steady_clock::now();
  auto err = run(BetterstackHealth(stub.url(), alive, 20ms));
  EXPECT_EQ(err.message(), "Health check failed with status: 503 Service Unavailable");
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
  EXPECT_EQ(stub.request_count(), 3u);
}

// Any other status counts on its status line as well: an endpoint that says
// 503 and stalls its body is a failed heartbeat at once, not at the timeout
// (kept at the production 30 s). A redirect on the way is still followed.
TEST_F(HeartbeatTest, AnswersOutside2xxWithAStalledBodyAreJudgedAtOnce) {
  struct Case {
    int status;
    const char* text;
  };
  for (const Case& c : {Case{503, "Health check failed with status: 503 Service Unavailable"},
                        Case{429, "Health check failed with status: 429 Too Many Requests"},
                        Case{302, "Health check failed with status: 302 Found"}}) {  // no Location: not followed
    SCOPED_TRACE(c.status);
    StubHttpServer stub;
    StubAnswer redirect;
    redirect.status = 307;
    redirect.headers = {{"Location", "/beat/again"}};
    stub.push_answer(redirect);
    StubAnswer stalled;
    stalled.body = "{\"status\":\"down\"}";
    stalled.body_delay = 60s;
    stub.push_answer(stalled);
    stalled.status = c.status;
    stub.push_answer(stalled);
    auto alive = common::make_alive_flag();
    auto started = std::chrono::steady_clock::now();
    auto err = run(BetterstackHealth(stub.url("/beat"), alive, 20ms));
    EXPECT_EQ(err.message(), c.text);
    EXPECT_LT(std::chrono::steady_clock::now() - started, ostrel_test::scaled(5s));
    EXPECT_FALSE(alive->load());
    auto reqs = stub.requests();
    ASSERT_EQ(reqs.size(), 3u);
    EXPECT_EQ(reqs[0].target, "/beat");
    EXPECT_EQ(reqs[1].target, "/beat/again");
    EXPECT_EQ(reqs[2].target, "/beat");
  }
}

// A 3xx is judged on its status line unless curl will follow it, which it
// does for any 3xx (304 too) whose Location has more than white space in it,
// the first such one. One with a blank Location and a stalled body is final
// at once, not at the 30 s timeout.
TEST_F(HeartbeatTest, ARedirectCurlWillNotFollowIsJudgedAtOnce) {
  struct Case {
    const char* name;
    int status;
    test_support::HeaderList headers;
    const char* text;  // what ends the heartbeat
    std::size_t requests;
  };
  const char* found = "Health check failed with status: 302 Found";
  const char* moved = "Health check failed with status: 301 Moved Permanently";
  const char* followed = "Health check failed with status: 503 Service Unavailable";
  for (const Case& c : {
           Case{"empty Location", 302, {{"Location", ""}}, found, 1},
           Case{"blank Location", 302, {{"Location", " \t "}}, found, 1},
           Case{"blank Location, 301", 301, {{"Location", "  "}}, moved, 1},
           Case{"Location", 302, {{"Location", "/beat/again"}}, followed, 2},
           Case{"empty, then a real Location", 302, {{"Location", ""}, {"Location", "/beat/again"}}, followed, 2},
           Case{"304 with a Location", 304, {{"Location", "/beat/again"}}, followed, 2},
           Case{"399 with a Location", 399, {{"Location", "/beat/again"}}, followed, 2},
       }) {
    SCOPED_TRACE(c.name);
    StubHttpServer stub;
    StubAnswer first;
    first.status = c.status;
    first.headers = c.headers;
    // curl reads a redirect's body before it follows, so only the final
    // ones stall (and a 304 has none).
    if (c.status != 304) first.body = "{\"moved\":true}";
    if (c.requests == 1) first.body_delay = 60s;
    stub.push_answer(first);
    StubAnswer down;
    down.status = 503;
    down.body = "{\"status\":\"down\"}";
    down.body_delay = 60s;
    stub.push_answer(down);
    auto alive = common::make_alive_flag();
    auto started = std::chrono::steady_clock::now();
    auto err = run(BetterstackHealth(stub.url("/beat"), alive, 20ms));
    EXPECT_EQ(err.message(), c.text);
    EXPECT_LT(std::chrono::steady_clock::now() - started, ostrel_test::scaled(1s));
    EXPECT_EQ(stub.request_count(), c.requests);
  }
}

// An error answer whose small gzip body inflates to tens of MB costs the
// heartbeat no memory: it is judged on its status and its body never held.
TEST_F(HeartbeatTest, ErrorAnswerWithADecompressionBombCostsNoMemory) {
  StubHttpServer stub;
  StubAnswer bomb;
  bomb.status = 500;
  bomb.body = test_support::encode(test_support::Encoding::Gzip, std::string(std::size_t{64} << 20, '\0'));
  bomb.encoded = test_support::Encoding::Gzip;
  ASSERT_GT(bomb.body.size(), 0u);
  ASSERT_LT(bomb.body.size(), std::size_t{1} << 20);
  stub.push_answer(bomb);

  ostrel_test::PeakGrowth peak;
  auto alive = common::make_alive_flag();
  auto err = run(BetterstackHealth(stub.url("/beat"), alive, 10ms));
  // The engine may still be reading past the body: watch it a while longer.
  std::this_thread::sleep_for(ostrel_test::scaled(300ms));
  const long growth_kib = peak.kib();
  EXPECT_EQ(err.message(), "Health check failed with status: 500 Internal Server Error");
  EXPECT_FALSE(alive->load());
  EXPECT_LT(growth_kib, 8 * 1024) << "peak memory growth in KiB";
}

// An endpoint that takes the connection and never answers (a port whose
// listener never accepts) fails the heartbeat after the timeout, as a request
// that did not reach its URL: the flag stays, the process ends all the same.
TEST_F(HeartbeatTest, SilentEndpointFailsAfterTheTimeout) {
  int port = 0;
  const int listener = test_support::bind_loopback(1024, port);
  ASSERT_GE(listener, 0);
  auto alive = common::make_alive_flag();
  auto started = std::chrono::steady_clock::now();
  auto err = run(BetterstackHealth("http://127.0.0.1:" + std::to_string(port) + "/beat", alive, 10ms, 300ms));
  const auto took = std::chrono::steady_clock::now() - started;
  ::close(listener);
  EXPECT_NE(err.message().find("error sending request"), std::string::npos) << err.message();
  const auto* transport = err.payload<platform::http::TransportError>();
  ASSERT_NE(transport, nullptr) << err.debug();
  EXPECT_EQ(transport->kind, platform::http::TransportError::Kind::Timeout);
  EXPECT_TRUE(alive->load());
  EXPECT_GE(took, 300ms);
  EXPECT_LT(took, 5s);
}

TEST_F(HeartbeatTest, TokenInTheUrlStaysOutOfTheError) {
  auto err = run(BetterstackHealth("http://user:secret@127.0.0.1:1/beat?token=hush", common::make_alive_flag(), 10ms));
  EXPECT_EQ(err.debug().find("secret"), std::string::npos) << err.debug();
  EXPECT_EQ(err.debug().find("hush"), std::string::npos) << err.debug();
}

// The task ends the process when the check returns and also when it throws,
// before or after its first pause.
TEST_F(HeartbeatTest, TaskEndsOnACheckThatThrows) {
  using Check = std::function<boost::asio::awaitable<platform::Error>()>;
  const Check returns = []() -> boost::asio::awaitable<platform::Error> {
    co_return platform::Error("Service is not alive, panicking for health check failure");
  };
  const Check throws_inside = []() -> boost::asio::awaitable<platform::Error> {
    co_await platform::runtime::sleep(10ms);
    throw std::runtime_error("no client");
  };
  const Check throws_at_call = []() -> boost::asio::awaitable<platform::Error> { throw 1; };
  for (const Check& check : {returns, throws_inside, throws_at_call}) {
    bool ended = false;
    rt_->block_on(common::run_heartbeat(check, [&] { ended = true; }));
    EXPECT_TRUE(ended);
  }
}

}  // namespace

// The flag is tested as the task is started, not when the runtime first runs
// it: a failure right after the start (a broker refusing at once) still ends
// the process only after the first pause and its request. The executor runs
// only once the flag is cleared, as a busy runtime would.
TEST(HeartbeatSpawnTest, AFailureRightAfterTheStartEndsTheProcessOnlyAfterThePause) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  constexpr auto kPause = 500ms;
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EXIT(
      {
        boost::asio::io_context io;
        auto alive = common::make_alive_flag();
        common::spawn_heartbeat(io.get_executor(), BetterstackHealth("http://127.0.0.1:1/beat", alive, kPause));
        alive->store(false);
        io.run_for(10s);
        std::_Exit(0);
      },
      ::testing::ExitedWithCode(1), "");
  EXPECT_GE(std::chrono::steady_clock::now() - started, kPause);
}
