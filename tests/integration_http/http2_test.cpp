// The HTTP client over HTTP/2 (TLS with ALPN) against the HTTP/2 stub server.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "platform/http/client.hpp"
#include "platform/runtime/runtime.hpp"
#include "support/stub_h2.hpp"

namespace {

using namespace std::chrono_literals;
using namespace boost::asio::experimental::awaitable_operators;
using platform::Result;
using platform::http::Client;
using platform::http::Headers;
using platform::http::Response;
using platform::runtime::Runtime;
using platform::runtime::Task;
using test_support::H2Answer;
using test_support::H2Request;
using test_support::StubH2Server;
using Clock = std::chrono::steady_clock;

// Varies with the position and with the 16 KB frame it falls in, so a lost,
// doubled or swapped frame shows.
std::string pattern(std::size_t size, int seed) {
  std::string s(size, '\0');
  for (std::size_t i = 0; i < size; ++i) s[i] = static_cast<char>('!' + (i * 31 + i / 16384 + seed * 7) % 90);
  return s;
}

class Http2 : public ::testing::Test {
 protected:
  std::unique_ptr<Runtime> rt = Runtime::create({.worker_threads = 4, .blocking_threads = 2}).value();
  StubH2Server stub;
  Client client = Client::create({.ca_file = stub.ca_file()}).value();

  // POSTs every body at once; waits (bounded) until all have an outcome.
  std::vector<std::optional<Result<Response>>> post_all(const std::vector<std::string>& bodies,
                                                        std::chrono::seconds limit = 20s) {
    // Shared with the requests: one still running past the limit writes into
    // its own copy, not into a vector already handed back.
    struct Outcomes {
      std::vector<std::optional<Result<Response>>> results;
      std::atomic<std::size_t> done{0};
    };
    auto out = std::make_shared<Outcomes>();
    out->results.resize(bodies.size());
    for (std::size_t i = 0; i < bodies.size(); ++i) {
      rt->spawn(
          [](Client c, std::string url, std::string body, std::shared_ptr<Outcomes> o, std::size_t slot) -> Task<void> {
            Headers headers{{"Content-Type", "application/json"}};
            auto r = co_await c.post(url, std::move(body), headers);
            o->results[slot].emplace(std::move(r));
            o->done.fetch_add(1, std::memory_order_release);
          }(client, stub.url("/rpc"), bodies[i], out, i));
    }
    const auto deadline = Clock::now() + limit;
    while (out->done.load(std::memory_order_acquire) < bodies.size() && Clock::now() < deadline)
      std::this_thread::sleep_for(5ms);
    const bool all = out->done.load(std::memory_order_acquire) == bodies.size();
    EXPECT_TRUE(all) << "requests still running";
    if (!all) return std::vector<std::optional<Result<Response>>>(bodies.size());
    return std::move(out->results);
  }
};

// All in flight at once on one connection, each answer (status, headers and
// body) on the stream it belongs to.
TEST_F(Http2, BurstOfPostsIsMultiplexedOnOneConnection) {
  struct Kind {
    int status;  // in and out of the HPACK static table
    std::string content_type;
  };
  const std::vector<Kind> kinds = {{200, "application/json"}, {201, "application/json"},
                                   {404, "text/plain"},       {429, ""},
                                   {500, "application/json"}, {503, "text/html; charset=utf-8"}};
  stub.set_handler([kinds](const H2Request& r) {
    const Kind& k = kinds[std::stoul(r.body.substr(r.body.find(':') + 1)) % kinds.size()];
    return H2Answer{.status = k.status, .body = "answer to " + r.body, .content_type = k.content_type, .delay = 500ms};
  });
  // From cold (all wait for the first connection's handshake), then once the
  // endpoint is known to speak HTTP/2, a burst above curl's default of 100
  // streams a connection and above what one curl handle takes in connections.
  const std::vector<std::size_t> waves = {200, 300};
  std::size_t sent = 0;
  for (const std::size_t wave : waves) {
    std::vector<std::string> bodies;
    for (std::size_t i = 0; i < wave; ++i) bodies.push_back("{\"id\":" + std::to_string(sent + i) + "}");
    auto results = post_all(bodies);
    for (std::size_t i = 0; i < wave; ++i) {
      ASSERT_TRUE(results[i].has_value()) << i;
      const Result<Response>& r = *results[i];
      ASSERT_TRUE(r.ok()) << i << ": " << r.error().display();
      const Kind& k = kinds[(sent + i) % kinds.size()];
      EXPECT_EQ(r->status, k.status) << i;
      EXPECT_EQ(r->body, "answer to " + bodies[i]) << i;
      EXPECT_EQ(r->header("content-type"),
                k.content_type.empty() ? std::nullopt : std::optional<std::string_view>(k.content_type))
          << i;
      EXPECT_EQ(r->header("content-length"), std::optional<std::string_view>(std::to_string(r->body.size()))) << i;
    }
    sent += wave;
    EXPECT_EQ(stub.connection_count(), 1u) << "after the wave of " << wave;
  }
  const std::size_t kRequests = sent;
  EXPECT_EQ(stub.max_open_streams(), waves.back()) << "not all were in flight at once";
  EXPECT_EQ(stub.answered_count(), kRequests);
  EXPECT_EQ(stub.reset_count(), 0u);

  // The stub speaks nothing but h2, so the above went over HTTP/2: a client
  // held to HTTP/1.1 gets no ALPN and a closed connection.
  auto http1 = Client::create({.version = platform::http::HttpVersion::Http1_1, .ca_file = stub.ca_file()}).value();
  auto refused = rt->block_on(http1.get(stub.url("/")));
  EXPECT_FALSE(refused.ok());
  EXPECT_EQ(stub.request_count(), kRequests);
}

// A cancelled request resets its stream and nothing else: requests in flight
// beside it are answered, and the next one goes over the same connection.
// curl sends the reset with the connection's next frames, not at the cancel.
TEST_F(Http2, CancelledRequestResetsOnlyItsStream) {
  stub.set_handler([](const H2Request& r) {
    H2Answer a{.body = "echo " + r.body};
    if (r.body == "slow") a.delay = 5s;
    if (r.body.starts_with("beside")) a.delay = 500ms;
    return a;
  });
  struct Case {
    const char* name;
    int beside;  // other requests in flight meanwhile
  };
  std::size_t resets = 0;
  for (const Case& c : {Case{"alone", 0}, Case{"beside others", 5}}) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> others;
    for (int i = 0; i < c.beside; ++i) others.push_back("beside " + std::to_string(i));
    std::vector<std::optional<Result<Response>>> beside_results;
    std::thread beside_thread([&] { beside_results = post_all(others); });
    const auto start = Clock::now();
    auto winner = rt->block_on([](Client cl, std::string url) -> Task<std::size_t> {
      Headers headers{{"Content-Type", "application/json"}};
      auto r = co_await (cl.post(url, "slow", headers) || platform::runtime::sleep(150ms));
      co_return r.index();
    }(client, stub.url("/slow")));
    EXPECT_EQ(winner, 1u);
    EXPECT_LT(Clock::now() - start, 1500ms);
    beside_thread.join();
    for (int i = 0; i < c.beside; ++i) {
      ASSERT_TRUE(beside_results[i].has_value() && beside_results[i]->ok()) << others[i];
      EXPECT_EQ((*beside_results[i])->body, "echo " + others[i]);
    }
    Headers headers{{"Content-Type", "application/json"}};
    auto next = rt->block_on(client.post(stub.url("/next"), "next", headers));
    ASSERT_TRUE(next.ok()) << next.error().display();
    EXPECT_EQ(next->body, "echo next");
    EXPECT_TRUE(stub.wait_for_resets(++resets, 1s)) << "no RST_STREAM for the cancelled request";
    EXPECT_EQ(stub.connection_count(), 1u);
  }
  EXPECT_EQ(stub.reset_count(), resets) << "only the cancelled streams are reset";
}

// Bodies above one frame and above the default 65535-byte windows, both ways
// and at the same time, arrive whole.
TEST_F(Http2, LargeBodiesCrossFramesAndWindows) {
  stub.set_handler(
      [](const H2Request& r) { return H2Answer{.body = r.body, .content_type = "application/octet-stream"}; });
  const std::vector<std::size_t> sizes = {16384, 16385, 65535, 65536, 300000, 1u << 20};
  std::vector<std::string> bodies;
  for (std::size_t i = 0; i < sizes.size(); ++i) bodies.push_back(pattern(sizes[i], static_cast<int>(i)));
  auto results = post_all(bodies);
  for (std::size_t i = 0; i < sizes.size(); ++i) {
    ASSERT_TRUE(results[i].has_value() && results[i]->ok()) << sizes[i];
    const Response& r = **results[i];
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body.size(), sizes[i]);
    EXPECT_TRUE(r.body == bodies[i]) << sizes[i] << " bytes came back altered";
  }
  EXPECT_EQ(stub.connection_count(), 1u);
}

}  // namespace
