// The HTTP client against the stub server, over real loopback HTTP.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <dirent.h>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>

#include "platform/http/client.hpp"
#include "platform/runtime/runtime.hpp"
#include "platform/runtime/select.hpp"
#include "support/stub_http.hpp"

namespace {

using namespace std::chrono_literals;
using namespace boost::asio::experimental::awaitable_operators;
using platform::Result;
using platform::http::Client;
using platform::http::ClientOptions;
using platform::http::Response;
using platform::http::TransportError;
using platform::runtime::Runtime;
using platform::runtime::Task;
using test_support::Encoding;
using test_support::StubAnswer;
using test_support::StubHttpServer;
using Clock = std::chrono::steady_clock;

std::size_t thread_count() {
  std::size_t n = 0;
  DIR* d = opendir("/proc/self/task");
  while (dirent* e = readdir(d)) {
    if (e->d_name[0] != '.') ++n;
  }
  closedir(d);
  return n;
}

TransportError::Kind kind_of(const platform::Error& e) {
  auto* p = e.payload<TransportError>();
  EXPECT_NE(p, nullptr) << e.display();
  return p ? p->kind : TransportError::Kind::Internal;
}

class HttpClient : public ::testing::Test {
 protected:
  std::unique_ptr<Runtime> rt = Runtime::create({.worker_threads = 4, .blocking_threads = 2}).value();

  Result<Response> get(Client& c, const std::string& url) { return rt->block_on(c.get(url)); }
};

TEST_F(HttpClient, ManyConcurrentRequestsHoldNoThreadEach) {
  StubHttpServer stub;
  stub.set_handler([](const test_support::StubRequest& r) {
    StubAnswer a;
    a.body = r.target;
    a.delay = 300ms;
    return a;
  });
  auto client = Client::create().value();
  const std::size_t before = thread_count();
  constexpr int kRequests = 200;
  std::atomic<int> ok{0}, done{0};
  for (int i = 0; i < kRequests; ++i) {
    rt->spawn([](Client c, std::string url, std::string want, std::atomic<int>& good,
                 std::atomic<int>& fin) -> Task<void> {
      auto r = co_await c.get(url);
      if (r && r->status == 200 && r->body == want) ++good;
      ++fin;
    }(client, stub.url("/item/" + std::to_string(i)), "/item/" + std::to_string(i), ok, done));
  }
  ASSERT_TRUE(stub.wait_for_requests(kRequests, 10s));
  const std::size_t during = thread_count();
  for (int i = 0; i < 1000 && done < kRequests; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(ok.load(), kRequests);
  // All 200 were in flight at once on the same threads as before (the
  // engine's thread already runs since the client was made).
  EXPECT_LE(during, before + 1) << "threads before " << before << ", during " << during;
}

TEST_F(HttpClient, CancelledRequestIsAbortedAtTheServer) {
  StubHttpServer stub;
  StubAnswer slow;
  slow.delay = 5s;
  stub.push_answer(slow);
  auto client = Client::create().value();
  auto start = Clock::now();
  auto winner = rt->block_on([](Client c, std::string url) -> Task<std::size_t> {
    auto r = co_await (c.get(url) || platform::runtime::sleep(150ms));
    co_return r.index();
  }(client, stub.url("/slow")));
  EXPECT_EQ(winner, 1u);
  EXPECT_TRUE(stub.wait_for_aborts(1, 2s));
  EXPECT_LT(Clock::now() - start, 3s);
  // The same works inside first_of, and the client stays usable.
  stub.push_answer(slow);
  auto found = rt->block_on([](Client c, std::string url) -> Task<std::optional<int>> {
    std::vector<Task<std::optional<int>>> racers;
    racers.push_back([](Client c, std::string u) -> Task<std::optional<int>> {
      auto r = co_await c.get(u);
      co_return r ? std::optional<int>(r->status) : std::nullopt;
    }(c, url));
    racers.push_back([]() -> Task<std::optional<int>> {
      co_await platform::runtime::sleep(100ms);
      co_return -1;
    }());
    co_return co_await platform::runtime::first_of(std::move(racers));
  }(client, stub.url("/slow")));
  EXPECT_EQ(found, std::optional<int>(-1));
  EXPECT_TRUE(stub.wait_for_aborts(2, 2s));
  auto after = get(client, stub.url("/after"));
  ASSERT_TRUE(after.ok()) << after.error().display();
  EXPECT_EQ(after->status, 200);
}

TEST_F(HttpClient, AnswerArrivingAfterItsRuntimeIsGoneIsDropped) {
  StubHttpServer stub;
  StubAnswer late;
  late.delay = 300ms;
  stub.push_answer(late);
  auto client = Client::create().value();
  {
    auto other = Runtime::create({.worker_threads = 1}).value();
    other->spawn([](Client c, std::string url) -> Task<void> { (void)co_await c.get(url); }(client, stub.url("/late")));
    ASSERT_TRUE(stub.wait_for_requests(1));
  }
  std::this_thread::sleep_for(600ms);  // the answer came and found no loop
  auto r = get(client, stub.url("/next"));
  ASSERT_TRUE(r.ok()) << r.error().display();
}

TEST_F(HttpClient, CompressedAnswersAreDecoded) {
  std::string text;
  for (int i = 0; i < 2000; ++i) text += "account data line " + std::to_string(i) + "\n";
  for (Encoding enc : {Encoding::Gzip, Encoding::Zstd}) {
    StubHttpServer stub;
    StubAnswer a;
    a.body = text;
    a.encoding = enc;
    stub.push_answer(a);
    auto client = Client::create().value();
    auto r = get(client, stub.url("/data"));
    ASSERT_TRUE(r.ok()) << r.error().display();
    EXPECT_EQ(r->body, text);
    auto offered = stub.requests().at(0).header("accept-encoding").value_or("");
    EXPECT_NE(offered.find("gzip"), std::string::npos) << offered;
    EXPECT_NE(offered.find("zstd"), std::string::npos) << offered;
  }
}

TEST_F(HttpClient, ConnectionsAreReusedPerEndpoint) {
  StubHttpServer a, b;
  auto client = Client::create().value();
  for (int i = 0; i < 5; ++i) {
    ASSERT_TRUE(get(client, a.url("/a")).ok());
    ASSERT_TRUE(get(client, b.url("/b")).ok());
  }
  EXPECT_EQ(a.connection_count(), 1u);
  EXPECT_EQ(b.connection_count(), 1u);
  // A fresh client shares the connection cache as well.
  auto other = Client::create().value();
  ASSERT_TRUE(get(other, a.url("/a")).ok());
  EXPECT_EQ(a.connection_count(), 1u);
  // An answer that closes the connection forces a new one.
  StubAnswer closing;
  closing.close = true;
  a.push_answer(closing);
  ASSERT_TRUE(get(client, a.url("/close")).ok());
  ASSERT_TRUE(get(client, a.url("/next")).ok());
  EXPECT_EQ(a.connection_count(), 2u);
  EXPECT_EQ(a.request_count(), 8u);
}

TEST_F(HttpClient, ClientWideTimeout) {
  StubHttpServer stub;
  StubAnswer slow;
  slow.delay = 3s;
  stub.push_answer(slow);
  auto limited = Client::create({.timeout = 200ms}).value();
  auto start = Clock::now();
  auto r = get(limited, stub.url("/slow?api-key=hidden"));
  EXPECT_LT(Clock::now() - start, 2s);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(kind_of(r.error()), TransportError::Kind::Timeout);
  EXPECT_EQ(r.error().display().rfind("error sending request for url (" + stub.url("/slow") + "): ", 0), 0u)
      << r.error().display();
  EXPECT_EQ(r.error().display().find("hidden"), std::string::npos);
  // Without a timeout a slow answer is simply waited for.
  StubAnswer late;
  late.delay = 600ms;
  late.body = "late";
  stub.push_answer(late);
  auto unlimited = Client::create().value();
  auto ok = get(unlimited, stub.url("/late"));
  ASSERT_TRUE(ok.ok()) << ok.error().display();
  EXPECT_EQ(ok->body, "late");
}

TEST_F(HttpClient, SelfSignedServerIsRefusedUnlessItsCaIsGiven) {
  StubHttpServer stub({.tls = true});
  auto plain = Client::create().value();
  auto refused = get(plain, stub.url("/"));
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(kind_of(refused.error()), TransportError::Kind::Tls) << refused.error().display();
  EXPECT_EQ(stub.request_count(), 0u);

  auto trusting = Client::create({.ca_file = stub.ca_file()}).value();
  for (const auto& url : {stub.url("/ip"), stub.localhost_url("/name")}) {
    auto r = get(trusting, url);
    ASSERT_TRUE(r.ok()) << url << ": " << r.error().display();
    EXPECT_EQ(r->status, 200);
  }

  ::setenv("SSL_CERT_FILE", stub.ca_file().c_str(), 1);
  auto from_env = Client::create().value();
  ::unsetenv("SSL_CERT_FILE");
  auto r = get(from_env, stub.url("/env"));
  ASSERT_TRUE(r.ok()) << r.error().display();
  EXPECT_EQ(stub.request_count(), 3u);
}

TEST_F(HttpClient, BlockingFormFromAPlainThreadAndABlockingSection) {
  StubHttpServer stub;
  stub.set_handler([](const test_support::StubRequest& r) { return StubAnswer::json("{\"t\":\"" + r.target + "\"}"); });
  auto client = Client::create().value();
  Result<Response> from_thread = platform::Error("not run");
  std::thread([&] { from_thread = client.send_blocking(platform::http::Request(stub.url("/thread"))); }).join();
  ASSERT_TRUE(from_thread.ok()) << from_thread.error().display();
  EXPECT_EQ(from_thread->body, "{\"t\":\"/thread\"}");
  auto in_section = rt->block_on([](Client c, std::string url) -> Task<Result<Response>> {
    co_return co_await platform::runtime::blocking([&] { return c.send_blocking(platform::http::Request(url)); });
  }(client, stub.url("/section")));
  ASSERT_TRUE(in_section.ok()) << in_section.error().display();
  EXPECT_EQ(in_section->header("content-type"), std::optional<std::string_view>("application/json"));
  // On an io thread it refuses rather than stall the thread's other tasks.
  std::promise<Result<Response>> on_io;
  boost::asio::post(rt->executor(), [&] { on_io.set_value(client.send_blocking(platform::http::Request(stub.url("/io")))); });
  auto refused = on_io.get_future().get();
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(kind_of(refused.error()), TransportError::Kind::Internal);
  EXPECT_EQ(stub.request_count(), 2u);
}

TEST_F(HttpClient, RequestAndAnswerDetails) {
  StubHttpServer stub;
  stub.push_answer({.status = 429, .headers = {{"Retry-After", "7"}}, .body = "slow down"});
  auto client = Client::create({.default_headers = {{"solana-client", "ostrel/2.1.6"}, {"X-Replaced", "default"}},
                                .user_agent = "ostrel-test"})
                    .value();
  auto r = rt->block_on(client.post(stub.url("/rpc"), R"({"id":0})",
                                    {{"Content-Type", "application/json"}, {"x-replaced", "mine"}}));
  ASSERT_TRUE(r.ok()) << r.error().display();
  EXPECT_EQ(r->status, 429);
  EXPECT_FALSE(r->success());
  EXPECT_EQ(r->header("retry-after"), std::optional<std::string_view>("7"));
  EXPECT_EQ(r->body, "slow down");
  EXPECT_EQ(r->error_for_status().error().display(),
            "HTTP status client error (429 Too Many Requests) for url (" + stub.url("/rpc") + ")");
  EXPECT_NE(r->debug().find("status: 429"), std::string::npos) << r->debug();
  EXPECT_NE(r->debug().find("\"Retry-After\": \"7\""), std::string::npos) << r->debug();

  auto seen = stub.requests().at(0);
  EXPECT_EQ(seen.method, "POST");
  EXPECT_EQ(seen.target, "/rpc");
  EXPECT_EQ(seen.body, R"({"id":0})");
  EXPECT_EQ(seen.header("content-type"), "application/json");
  EXPECT_EQ(seen.header("solana-client"), "ostrel/2.1.6");
  EXPECT_EQ(seen.header("user-agent"), "ostrel-test");
  EXPECT_EQ(seen.header("x-replaced"), "mine");
  EXPECT_FALSE(seen.header("expect").has_value());

  // A large body goes out in one go, without a 100-continue pause.
  std::string big(200000, 'x');
  auto start = Clock::now();
  auto big_r = rt->block_on(client.post(stub.url("/big"), big));
  ASSERT_TRUE(big_r.ok());
  EXPECT_LT(Clock::now() - start, 800ms);
  EXPECT_EQ(stub.requests().at(1).body.size(), big.size());

  EXPECT_EQ(platform::http::status_text(503), "503 Service Unavailable");
  EXPECT_EQ(platform::http::status_text(299), "299");
}

TEST_F(HttpClient, TransportFailuresAreClearAndRedacted) {
  int closed_port;
  {
    StubHttpServer gone;
    closed_port = gone.port();
  }
  auto client = Client::create().value();
  auto refused = get(client, "http://user:secret@127.0.0.1:" + std::to_string(closed_port) + "/p?api-key=xyz");
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(kind_of(refused.error()), TransportError::Kind::Connect);
  const std::string text = refused.error().display();
  EXPECT_EQ(text.find("secret"), std::string::npos) << text;
  EXPECT_EQ(text.find("xyz"), std::string::npos) << text;
  EXPECT_NE(text.find("127.0.0.1"), std::string::npos) << text;

  struct Case {
    std::string url;
    platform::http::Headers headers;
  };
  for (const Case& c : {Case{"ftp://127.0.0.1/file", {}}, Case{"file:///etc/passwd", {}}, Case{"not a url", {}},
                        Case{"http://127.0.0.1:1/", {{"X-Bad", "a\r\nInjected: 1"}}}}) {
    auto r = rt->block_on(client.send(platform::http::Request(platform::http::Method::Get, c.url, c.headers)));
    ASSERT_FALSE(r.ok()) << c.url;
    EXPECT_EQ(kind_of(r.error()), TransportError::Kind::InvalidUrl) << c.url << ": " << r.error().display();
  }

  StubHttpServer stub;
  stub.push_answer({.body = std::string(5000, 'z')});
  stub.push_answer({.hang_up = true});
  auto small = Client::create({.max_body_bytes = 1000}).value();
  auto big = get(small, stub.url("/big"));
  ASSERT_FALSE(big.ok());
  EXPECT_EQ(kind_of(big.error()), TransportError::Kind::TooLarge);
  auto hung = get(small, stub.url("/hang"));
  ASSERT_FALSE(hung.ok());
  EXPECT_EQ(kind_of(hung.error()), TransportError::Kind::Protocol) << hung.error().display();
}

}  // namespace
