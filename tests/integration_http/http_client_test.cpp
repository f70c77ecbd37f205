// The HTTP client against the stub server, over real loopback HTTP.
#include <gtest/gtest.h>

#include <dirent.h>
#include <malloc.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>

#include "platform/http/client.hpp"
#include "platform/runtime/runtime.hpp"
#include "platform/runtime/select.hpp"
#include "support/loopback.hpp"
#include "support/sanitized.hpp"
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

// `n` GETs of `url` as racers of first_of that never win: the race lasts
// until they have all ended, or until another racer wins.
template <class T>
std::vector<Task<std::optional<T>>> losing_gets(Client c, const std::string& url, int n) {
  std::vector<Task<std::optional<T>>> all;
  for (int i = 0; i < n; ++i) {
    all.push_back([](Client cl, std::string u) -> Task<std::optional<T>> {
      (void)co_await cl.get(u);
      co_return std::nullopt;
    }(c, url));
  }
  return all;
}

// Closes a listener that never accepted, and returns how many connections
// the kernel completed for it meanwhile.
int close_counting_backlog(int listener) {
  int accepted = 0;
  for (pollfd p{listener, POLLIN, 0}; ::poll(&p, 1, 0) == 1;) {
    int fd = ::accept(listener, nullptr, nullptr);
    if (fd < 0) break;
    ++accepted;
    ::close(fd);
  }
  ::close(listener);
  return accepted;
}

// A loopback port that never accepts: the kernel completes connections to
// it in its backlog and nothing ever reads them.
struct SilentEndpoint {
  int listener = -1;
  std::string url;
};

SilentEndpoint silent_endpoint(std::string_view scheme = "http") {
  int port = 0;
  SilentEndpoint e;
  e.listener = test_support::bind_loopback(1024, port);
  e.url = std::string(scheme) + "://127.0.0.1:" + std::to_string(port) + "/";
  return e;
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
  // More to one host than one curl handle carries: the rest go to others.
  constexpr int kRequests = 600;
  std::atomic<int> ok{0}, done{0};
  for (int i = 0; i < kRequests; ++i) {
    rt->spawn(
        [](Client c, std::string url, std::string want, std::atomic<int>& good, std::atomic<int>& fin) -> Task<void> {
          auto r = co_await c.get(url);
          if (r && r->status == 200 && r->body == want) ++good;
          ++fin;
        }(client, stub.url("/item/" + std::to_string(i)), "/item/" + std::to_string(i), ok, done));
  }
  ASSERT_TRUE(stub.wait_for_requests(kRequests, 10s));
  const std::size_t during = thread_count();
  for (int i = 0; i < 1000 && done < kRequests; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(ok.load(), kRequests);
  // All were in flight at once on the same threads as before (the
  // engine's thread already runs since the client was made).
  EXPECT_LE(during, before + 1) << "threads before " << before << ", during " << during;
}

// A cancelled request ends at once for its caller. In the clear one already
// sent is read to its end unseen and its connection kept for the next
// request; without a timeout to bound that, it is closed at once.
TEST_F(HttpClient, ACancelledRequestEndsAtOnceAndKeepsItsConnectionWhenBounded) {
  for (const bool bounded : {true, false}) {
    StubHttpServer stub;
    StubAnswer slow;
    slow.delay = 400ms;
    auto client = (bounded ? Client::create({.timeout = 10s}) : Client::create()).value();
    auto start = Clock::now();
    stub.push_answer(slow);
    auto winner = rt->block_on([](Client c, std::string url) -> Task<std::size_t> {
      auto r = co_await (c.get(url) || platform::runtime::sleep(100ms));
      co_return r.index();
    }(client, stub.url("/slow")));
    EXPECT_EQ(winner, 1u);
    EXPECT_LT(Clock::now() - start, 300ms);
    // The same inside first_of.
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
    if (bounded) {
      std::this_thread::sleep_for(500ms);  // both answers read
      EXPECT_EQ(stub.aborted_count(), 0u);
    } else {
      EXPECT_TRUE(stub.wait_for_aborts(2, 2s));
    }
    auto after = get(client, stub.url("/after"));
    ASSERT_TRUE(after.ok()) << after.error().display();
    EXPECT_EQ(after->status, 200);
    // Bounded, the second found the first still being read, and the last
    // took one of theirs.
    EXPECT_EQ(stub.connection_count(), bounded ? 2u : 3u) << (bounded ? "bounded" : "unbounded");
  }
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
  for (Encoding enc : {Encoding::Gzip, Encoding::Zstd, Encoding::Brotli}) {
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
    EXPECT_NE(offered.find("br"), std::string::npos) << offered;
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
  EXPECT_EQ(r.error().display().rfind("error sending request for url (" + stub.url("/...") + "): ", 0), 0u)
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
  boost::asio::post(rt->executor(),
                    [&] { on_io.set_value(client.send_blocking(platform::http::Request(stub.url("/io")))); });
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
  auto r = rt->block_on(
      client.post(stub.url("/rpc"), R"({"id":0})", {{"Content-Type", "application/json"}, {"x-replaced", "mine"}}));
  ASSERT_TRUE(r.ok()) << r.error().display();
  EXPECT_EQ(r->status, 429);
  EXPECT_FALSE(r->success());
  EXPECT_EQ(r->header("retry-after"), std::optional<std::string_view>("7"));
  EXPECT_EQ(r->body, "slow down");
  EXPECT_EQ(r->error_for_status().error().display(),
            "HTTP status client error (429 Too Many Requests) for url (" + stub.url("/...") + ")");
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

// The limit holds however the answer comes: announced, streamed without a
// length, or compressed; and reading stops there (the server sees the client
// go long before the whole answer is out).
TEST_F(HttpClient, AnswersAboveTheLimitFailAndStopBeingRead) {
  StubHttpServer stub;
  auto client = Client::create({.max_body_bytes = 100000}).value();
  struct Case {
    const char* name;
    StubAnswer answer;
  };
  StubAnswer announced;
  announced.body = std::string(150000, 'a');
  StubAnswer streamed;  // 10 KB chunks every 5 ms: 100 MB if read to the end
  streamed.body = std::string(10000, 's');
  streamed.repeat = 10000;
  streamed.chunk_delay = 5ms;
  StubAnswer fast_stream;
  fast_stream.body = std::string(64 << 10, 'f');
  fast_stream.repeat = 2000;
  StubAnswer bomb;  // a few KB on the wire, 50 MB decoded
  bomb.body = std::string(50u << 20, '0');
  bomb.encoding = Encoding::Gzip;
  std::size_t aborts = 0;
  for (const Case& c : {Case{"announced", announced}, Case{"streamed", streamed}, Case{"fast stream", fast_stream},
                        Case{"gzip", bomb}}) {
    stub.push_answer(c.answer);
    auto start = Clock::now();
    auto r = get(client, stub.url("/big"));
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_EQ(kind_of(r.error()), TransportError::Kind::TooLarge) << c.name << ": " << r.error().display();
    EXPECT_NE(r.error().display().find("response body exceeds the limit of 100000 bytes"), std::string::npos)
        << r.error().display();
    EXPECT_LT(Clock::now() - start, 5s) << c.name;
    if (c.answer.repeat > 1) {
      EXPECT_TRUE(stub.wait_for_aborts(++aborts, 5s)) << c.name << ": still being read";
    }
  }
  // Exactly at the limit is fine.
  StubAnswer exact;
  exact.body = std::string(100000, 'e');
  exact.repeat = 1;
  stub.push_answer(exact);
  auto ok = get(client, stub.url("/exact"));
  ASSERT_TRUE(ok.ok()) << ok.error().display();
  EXPECT_EQ(ok->body.size(), 100000u);
}

// Each host's share of the answer budget, set small for a test.
class AnswerBudget : public HttpClient {
 protected:
  AnswerBudget() { platform::http::set_answer_budget(kBudget); }
  ~AnswerBudget() override { platform::http::set_answer_budget(saved_); }

  // Waits until the transfers in flight hold nothing of any share.
  static bool released() {
    const auto until = Clock::now() + ostrel_test::scaled(5s);
    while (platform::http::answer_bytes_held() != 0 && Clock::now() < until) std::this_thread::sleep_for(5ms);
    return platform::http::answer_bytes_held() == 0;
  }

  // Starts a GET of `url` whose answer sends `first` bytes at once and then
  // pauses for long; returns once they are held.
  std::future<Result<Response>> hold(StubHttpServer& hostile, const std::string& url, std::size_t first) {
    StubAnswer holding;
    holding.body = std::string(first, 'h');
    holding.repeat = 3;
    holding.chunk_delay = ostrel_test::scaled(3s);
    hostile.set_handler([holding](const test_support::StubRequest&) { return holding; });
    const std::size_t before = platform::http::answer_bytes_held();
    auto pending =
        std::async(std::launch::async, [this, url] { return client.send_blocking(platform::http::Request(url)); });
    const std::size_t want = before + first - platform::http::kAnswerAllowance;
    const auto until = Clock::now() + ostrel_test::scaled(5s);
    while (platform::http::answer_bytes_held() < want && Clock::now() < until) std::this_thread::sleep_for(5ms);
    EXPECT_GE(platform::http::answer_bytes_held(), want) << "the holding answer never arrived";
    return pending;
  }

  // The text of an answer that found its host's share used up, up to its own size.
  static std::string over_share(std::size_t share) {
    return "the answers in flight from this host have used up their share of " + std::to_string(share) +
           " bytes (this answer: ";
  }

  static constexpr std::size_t kBudget = std::size_t{1} << 20;
  std::size_t saved_ = platform::http::answer_budget();
  Client client = Client::create({.timeout = 60s, .max_body_bytes = std::size_t{16} << 20}).value();
};

// The decoded size an over-share error gives for its own answer.
std::size_t own_size_in(const std::string& text) {
  const std::string mark = "(this answer: ";
  const auto at = text.find(mark);
  return at == std::string::npos ? 0 : std::strtoull(text.c_str() + at + mark.size(), nullptr, 10);
}

// Each answer below its own limit; the share counts the body and, for br and
// zstd, the decoder's window that fills beside it (whatever Content-Encoding
// line names them: curl stacks the decoders of every line). Either way a
// failure is TooLarge, the same as over its own limit, and says how much of
// the answer had come.
TEST_F(AnswerBudget, AnAnswerPastItsHostsShareFailsAsTooLargeAndReleasesIt) {
  StubHttpServer stub;
  struct Case {
    const char* name;
    Encoding encoded;
    std::size_t size;
    bool fits;
    test_support::HeaderList headers = {};
  };
  const test_support::HeaderList zstd_then_identity = {{"Content-Encoding", "zstd"}, {"Content-Encoding", "identity"}};
  for (const Case& c :
       {Case{"plain, 600 KiB", Encoding::Identity, 600u << 10, true},
        Case{"gzip, 600 KiB", Encoding::Gzip, 600u << 10, true},
        Case{"br, 600 KiB (and its window)", Encoding::Brotli, 600u << 10, false},
        Case{"zstd, 600 KiB (and its window)", Encoding::Zstd, 600u << 10, false},
        Case{"zstd, then identity on a second line", Encoding::Zstd, 600u << 10, false, zstd_then_identity},
        Case{"plain, 2 MiB", Encoding::Identity, 2u << 20, false},
        Case{"gzip bomb, 12 MiB", Encoding::Gzip, 12u << 20, false},
        Case{"zstd bomb with a 128 MiB window", Encoding::Zstd, 12u << 20, false}}) {
    StubAnswer a;
    a.body = test_support::encode(c.encoded, std::string(c.size, 'x'), 27);
    a.encoded = c.headers.empty() ? c.encoded : Encoding::Identity;
    a.headers = c.headers;
    stub.push_answer(a);
    auto r = get(client, stub.url("/big"));
    if (c.fits) {
      ASSERT_TRUE(r.ok()) << c.name << ": " << r.error().display();
      EXPECT_EQ(r->body.size(), c.size) << c.name;
    } else {
      ASSERT_FALSE(r.ok()) << c.name << ": " << r->body.size() << " bytes read";
      const std::string text = r.error().display();
      EXPECT_EQ(kind_of(r.error()), TransportError::Kind::TooLarge) << c.name;
      EXPECT_NE(text.find(over_share(kBudget)), std::string::npos) << c.name << ": " << text;
      EXPECT_TRUE(text.ends_with(" bytes so far)")) << text;
      // Alone on its host, it stopped at the first piece past the share:
      // its body's, or its body's and window's together.
      const bool windowed = c.encoded == Encoding::Brotli || c.encoded == Encoding::Zstd;
      const std::size_t stop = (windowed ? kBudget / 2 : kBudget) + platform::http::kAnswerAllowance;
      const std::size_t own = own_size_in(text);
      EXPECT_GT(own, stop) << c.name << ": " << text;
      EXPECT_LE(own, stop + (64u << 10)) << c.name << ": " << text;
    }
    EXPECT_TRUE(released()) << c.name << ": " << platform::http::answer_bytes_held() << " bytes still held";
  }
}

// A hostile host's large answer holds most of its share: a second large one
// from it fails, while its small answers come and go beside them in any
// encoding, up to the allowance each and several at once.
TEST_F(AnswerBudget, SmallAnswersPassWhileALargeOneHoldsTheirHostsShare) {
  StubHttpServer hostile;
  auto first = hold(hostile, hostile.url("/a"), 900u << 10);

  auto second = client.send_blocking(platform::http::Request(hostile.url("/b")));
  ASSERT_FALSE(second.ok()) << "a second large answer fit beside the first";
  EXPECT_EQ(kind_of(second.error()), TransportError::Kind::TooLarge) << second.error().display();
  EXPECT_NE(second.error().display().find(over_share(kBudget)), std::string::npos) << second.error().display();
  // Its own size, well below what its host holds.
  EXPECT_LT(own_size_in(second.error().display()), 400u << 10) << second.error().display();
  EXPECT_GT(own_size_in(second.error().display()), platform::http::kAnswerAllowance) << second.error().display();

  const std::string small(platform::http::kAnswerAllowance, 's');
  hostile.set_handler([&](const test_support::StubRequest& r) {
    StubAnswer a;
    a.body = small;
    if (r.target == "/gzip") a.encoding = Encoding::Gzip;
    if (r.target == "/zstd") a.encoding = Encoding::Zstd;
    if (r.target == "/br") a.encoding = Encoding::Brotli;
    return a;
  });
  std::vector<std::future<Result<Response>>> answers;
  for (int round = 0; round < 5; ++round) {
    for (const char* path : {"/plain", "/gzip", "/zstd", "/br"}) {
      answers.push_back(std::async(
          std::launch::async, [&, path] { return client.send_blocking(platform::http::Request(hostile.url(path))); }));
    }
  }
  for (auto& f : answers) {
    auto r = f.get();
    ASSERT_TRUE(r.ok()) << r.error().display();
    EXPECT_EQ(r->body, small);
  }
  EXPECT_GE(platform::http::answer_bytes_held(), 800u << 10) << "the large answer should still be in flight";

  // The first one passes the share at its next chunk.
  auto r = first.get();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(kind_of(r.error()), TransportError::Kind::TooLarge) << r.error().display();
  EXPECT_TRUE(released());
}

// No host's answers fail for what another sends: while a hostile host holds
// its whole share, a healthy host's answers of several MiB pass, plain and
// encoded, also when the healthy host redirects to the hostile one (an
// answer counts on the host it was sent to).
TEST_F(AnswerBudget, AnotherHostsLargeAnswersPassWhileOneHostHoldsItsWholeShare) {
  constexpr std::size_t kShare = std::size_t{4} << 20;
  platform::http::set_answer_budget(kShare);
  StubHttpServer hostile, healthy;
  auto holding = hold(hostile, hostile.url("/hold"), kShare + platform::http::kAnswerAllowance - (4u << 10));
  auto more = client.send_blocking(platform::http::Request(hostile.url("/more")));
  ASSERT_FALSE(more.ok()) << "the hostile host's share had room";
  EXPECT_NE(more.error().display().find(over_share(kShare)), std::string::npos) << more.error().display();

  struct Case {
    const char* path;
    Encoding encoding;
    std::size_t size;
  };
  const std::vector<Case> cases{{"/plain", Encoding::Identity, 3u << 20},
                                {"/gzip", Encoding::Gzip, 3u << 20},
                                {"/zstd", Encoding::Zstd, 3u << 19},  // and as much again of window
                                {"/br", Encoding::Brotli, 3u << 19},
                                {"/redirected", Encoding::Identity, 3u << 20}};
  healthy.set_handler([&](const test_support::StubRequest& r) {
    StubAnswer a;
    if (r.target == "/redirected") {
      a.status = 307;
      a.headers = {{"Location", hostile.url("/large")}};
      return a;
    }
    for (const Case& c : cases)
      if (r.target == c.path) a.body = std::string(c.size, 'y'), a.encoding = c.encoding;
    return a;
  });
  hostile.set_handler([&](const test_support::StubRequest&) {
    StubAnswer a;
    a.body = std::string(cases.back().size, 'y');
    return a;
  });
  for (const Case& c : cases) {
    auto r = client.send_blocking(platform::http::Request(healthy.url(c.path)));
    ASSERT_TRUE(r.ok()) << c.path << ": " << r.error().display();
    EXPECT_EQ(r->body.size(), c.size) << c.path;
  }
  EXPECT_GE(platform::http::answer_bytes_held(), kShare - (8u << 10)) << "the holding answer should still be in flight";
  EXPECT_FALSE(holding.get().ok());
  EXPECT_TRUE(released());
}

// With success_on_head a 2xx is handed over on its status line; the body may
// stall, be cut short or be far too large. Other statuses still carry their
// body, and a drained body leaves the connection for the next request.
TEST_F(HttpClient, SuccessOnTheHeadDoesNotWaitForTheBody) {
  StubHttpServer stub;
  auto client = Client::create({.timeout = 20s, .max_body_bytes = 1000, .success_on_head = true}).value();
  StubAnswer stalled = StubAnswer::json("{\"ok\":true}", 201);
  stalled.body_delay = 10s;
  StubAnswer cut = StubAnswer::json(std::string(800, 'c'));
  cut.cut_body = true;
  StubAnswer huge;
  huge.body = std::string(64 << 10, 'h');
  huge.repeat = 100;
  StubAnswer empty;
  empty.status = 204;
  for (const StubAnswer& a : {stalled, cut, huge, empty}) {
    stub.push_answer(a);
    auto start = Clock::now();
    auto r = rt->block_on(client.post(stub.url("/complete"), "{}"));
    ASSERT_TRUE(r.ok()) << a.status << ": " << r.error().display();
    EXPECT_EQ(r->status, a.status);
    EXPECT_TRUE(r->body.empty());
    EXPECT_LT(Clock::now() - start, 3s);
  }
  EXPECT_EQ(stub.request_count(), 4u) << "no request is sent twice";

  stub.push_answer(StubAnswer::json("{\"error\":\"busy\"}", 503));
  auto failed = rt->block_on(client.post(stub.url("/complete"), "{}"));
  ASSERT_TRUE(failed.ok()) << failed.error().display();
  EXPECT_EQ(failed->status, 503);
  EXPECT_EQ(failed->body, "{\"error\":\"busy\"}");

  StubHttpServer fresh;
  StubAnswer slow_body = StubAnswer::json("{\"ok\":true}");
  slow_body.body_delay = 200ms;
  fresh.push_answer(slow_body);
  ASSERT_TRUE(rt->block_on(client.post(fresh.url("/a"), "{}")).ok());
  std::this_thread::sleep_for(600ms);  // the body arrives and is drained
  ASSERT_TRUE(rt->block_on(client.post(fresh.url("/b"), "{}")).ok());
  EXPECT_EQ(fresh.connection_count(), 1u);
}

// Redirects are followed within the same scheme and from http to https, never
// from https to http: the request (and its body) would go out in the clear.
TEST_F(HttpClient, RedirectsNeverLeaveTls) {
  StubHttpServer tls({.tls = true});
  StubHttpServer plain;
  auto client = Client::create({.ca_file = tls.ca_file()}).value();
  for (int status : {301, 302, 307, 308}) {
    tls.push_answer({.status = status, .headers = {{"Location", plain.url("/clear?api-key=k")}}});
    auto r = rt->block_on(client.post(tls.url("/rpc"), "{\"secret\":1}"));
    ASSERT_FALSE(r.ok()) << status;
    EXPECT_EQ(kind_of(r.error()), TransportError::Kind::Redirect) << r.error().display();
    EXPECT_NE(r.error().display().find("redirect from https to http refused (http://127.0.0.1:"), std::string::npos)
        << r.error().display();
    EXPECT_EQ(r.error().display().find("api-key"), std::string::npos) << r.error().display();
  }
  // Scheme-relative and upper-case forms are the same hop.
  tls.push_answer({.status = 302, .headers = {{"Location", "HTTP://127.0.0.1:" + std::to_string(plain.port()) + "/"}}});
  auto upper = get(client, tls.url("/rpc"));
  ASSERT_FALSE(upper.ok());
  EXPECT_EQ(kind_of(upper.error()), TransportError::Kind::Redirect) << upper.error().display();
  EXPECT_EQ(plain.request_count(), 0u);

  // Within TLS, and from http up to https, redirects are followed.
  tls.push_answer({.status = 307, .headers = {{"Location", "/moved"}}});
  auto within = rt->block_on(client.post(tls.url("/rpc"), "{}"));
  ASSERT_TRUE(within.ok()) << within.error().display();
  EXPECT_EQ(within->status, 200);
  EXPECT_EQ(tls.requests().back().target, "/moved");
  EXPECT_EQ(tls.requests().back().body, "{}");
  plain.push_answer({.status = 302, .headers = {{"Location", tls.url("/up")}}});
  auto up = get(client, plain.url("/start"));
  ASSERT_TRUE(up.ok()) << up.error().display();
  EXPECT_EQ(tls.requests().back().target, "/up");
  // ... and back down again is refused, wherever the chain began.
  plain.push_answer({.status = 302, .headers = {{"Location", tls.url("/up")}}});
  tls.push_answer({.status = 302, .headers = {{"Location", plain.url("/down")}}});
  auto down = get(client, plain.url("/start"));
  ASSERT_FALSE(down.ok());
  EXPECT_EQ(kind_of(down.error()), TransportError::Kind::Redirect) << down.error().display();
  EXPECT_EQ(plain.requests().back().target, "/start");
}

// Connections opened for a burst stay for the next one, even after a quiet
// spell with one request at a time (curl's default cache follows the handles
// in flight and closed all but a few of them). In the clear the first burst
// has eight until the endpoint answers, then one for each request waiting.
TEST_F(HttpClient, ConnectionsOfABurstAreKeptForTheNext) {
  StubHttpServer stub;
  stub.set_handler([](const test_support::StubRequest&) {
    StubAnswer a = StubAnswer::json("{}");
    a.delay = 200ms;
    return a;
  });
  auto client = Client::create().value();
  auto burst = [&](int n) {
    rt->block_on([](Client c, std::string url, int count) -> Task<void> {
      std::vector<Task<std::optional<int>>> all = losing_gets<int>(c, url, count);
      co_await platform::runtime::first_of(std::move(all));
    }(client, stub.url("/burst"), n));
  };
  const auto began = Clock::now();
  burst(30);
  EXPECT_LT(Clock::now() - began, 700ms) << "eight at a time would take 800 ms";
  EXPECT_EQ(stub.request_count(), 30u);
  const std::size_t opened = stub.connection_count();
  EXPECT_GE(opened, 20u);
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(get(client, stub.url("/one")).ok());
  burst(30);
  burst(30);
  // The later bursts may add the few the first one served in turn.
  EXPECT_LE(stub.connection_count(), 32u) << "opened " << opened << " for the first burst";
}

// In the clear, requests to an endpoint that accepts and never answers wait
// for its first few connections rather than opening one each, and each ends
// at its own timeout in the words of a request sent and never answered.
TEST_F(HttpClient, RequestsToASilentEndpointInTheClearShareAFewConnections) {
  const auto [listener, url] = silent_endpoint();
  ASSERT_GE(listener, 0);
  auto client = Client::create({.timeout = 500ms}).value();
  constexpr int kRequests = 100;
  std::mutex mu;
  std::vector<std::pair<Clock::duration, std::string>> outcomes;
  for (int i = 0; i < kRequests; ++i) {
    rt->spawn([](Client c, std::string u, std::mutex& m, auto& out) -> Task<void> {
      const auto began = Clock::now();
      auto r = co_await c.post(u, "{}");
      std::string text = r.ok() ? "answered" : r.error().display();
      if (!r.ok() && kind_of(r.error()) != TransportError::Kind::Timeout) text = "not a timeout: " + text;
      std::lock_guard lock(m);
      out.emplace_back(Clock::now() - began, std::move(text));
    }(client, url, mu, outcomes));
  }
  for (int i = 0; i < 300; ++i) {
    std::this_thread::sleep_for(10ms);
    std::lock_guard lock(mu);
    if (outcomes.size() == kRequests) break;
  }
  const int accepted = close_counting_backlog(listener);

  std::lock_guard lock(mu);
  ASSERT_EQ(outcomes.size(), static_cast<std::size_t>(kRequests));
  const std::string head = "error sending request for url (" + url + "): Operation timed out after ";
  for (const auto& [took, text] : outcomes) {
    EXPECT_GE(took, 500ms) << text;
    EXPECT_LE(took, 900ms) << text;
    ASSERT_EQ(text.rfind(head, 0), 0u) << text;
    char* rest = nullptr;
    const long ms = std::strtol(text.c_str() + head.size(), &rest, 10);
    EXPECT_GE(ms, 495) << text;
    EXPECT_LE(ms, 900) << text;
    EXPECT_STREQ(rest, " milliseconds with 0 bytes received") << text;
  }
  // The first eight, and as they time out up to eight more for requests
  // queued a moment after them.
  EXPECT_LE(accepted, 16) << "connections opened";
}

// Requests waiting for one of a silent endpoint's connections hold only
// themselves: a curl handle (some 20 KB with its buffers) comes with the
// connection. A worker has its timeout times its rate of them waiting.
TEST_F(HttpClient, RequestsWaitingForAConnectionHoldLittleMemory) {
  const auto [listener, url] = silent_endpoint();
  ASSERT_GE(listener, 0);
  // Under a sanitizer the coroutines start slower: the same steps, stretched.
  auto client = Client::create({.timeout = ostrel_test::scaled(1500ms)}).value();
  auto allocated = [] { return ostrel_test::heap_in_use(); };
  constexpr int kRequests = 3000;
  std::atomic<int> ended{0};
  const std::size_t before = allocated();
  for (int i = 0; i < kRequests; ++i) {
    rt->spawn([](Client c, std::string u, std::atomic<int>& n) -> Task<void> {
      (void)co_await c.post(u, "{}");
      ++n;
    }(client, url, ended));
  }
  std::this_thread::sleep_for(ostrel_test::scaled(500ms));  // all in the engine by now, all but a few waiting
  const std::size_t during = allocated();
  ASSERT_EQ(ended.load(), 0);
  // Their coroutines alone allocate: a count that did not grow was not read.
  EXPECT_GT(during, before) << "the heap count did not follow the requests";
  for (int i = 0; i < 300 * ostrel_test::time_scale() && ended.load() < kRequests; ++i)
    std::this_thread::sleep_for(10ms);
  EXPECT_EQ(ended.load(), kRequests);
  close_counting_backlog(listener);
  const std::size_t per_request = during > before ? (during - before) / kRequests : 0;
  EXPECT_LE(per_request, 6000u) << "bytes per waiting request";
}

// Requests hung on a dead endpoint (it accepts and never answers) do not push
// a healthy endpoint's idle connection out of the cache: curl counts the
// connections in use against its limit too, and once over it closed the
// connection of every request that ended, one new connection each.
TEST_F(HttpClient, HungRequestsElsewhereKeepAHealthyConnection) {
  const auto [dead, dead_url] = silent_endpoint();
  ASSERT_GE(dead, 0);
  constexpr int kHung = 600;  // above the 512 idle connections the cache keeps

  StubHttpServer healthy;
  auto client = Client::create({.timeout = 60s}).value();
  const bool ok = rt->block_on([](Client c, std::string dead_at, std::string healthy_at) -> Task<bool> {
    std::vector<Task<std::optional<bool>>> all = losing_gets<bool>(c, dead_at, kHung);
    // Ends the race, and with it the hung requests, once done.
    all.push_back([](Client cl, std::string u) -> Task<std::optional<bool>> {
      co_await platform::runtime::sleep(500ms);
      for (int i = 0; i < 20; ++i) {
        auto r = co_await cl.get(u);
        if (!r.ok()) co_return false;
      }
      co_return true;
    }(c, healthy_at));
    auto r = co_await platform::runtime::first_of(std::move(all));
    co_return r.value_or(false);
  }(client, dead_url, healthy.url("/healthy")));
  ::close(dead);
  EXPECT_TRUE(ok);
  EXPECT_EQ(healthy.request_count(), 20u);
  EXPECT_EQ(healthy.connection_count(), 1u);
}

// A TLS endpoint that accepts and never answers: requests to it wait for its
// first connection's handshake rather than opening one each, and each still
// ends on its own client's timeout (not the first connection's), with the
// text of that connection's timeout.
TEST_F(HttpClient, RequestsToASilentTlsEndpointShareItsFirstConnectionAndKeepTheirOwnTimeout) {
  int port = 0;
  int listener = test_support::bind_loopback(1024, port);
  ASSERT_GE(listener, 0);
  std::atomic<bool> stop{false};
  std::atomic<int> accepted{0};
  std::thread holder([&] {
    std::vector<int> held;  // read never, answered never, closed at the end
    while (!stop) {
      pollfd p{listener, POLLIN, 0};
      if (::poll(&p, 1, 20) == 1) {
        int fd = ::accept(listener, nullptr, nullptr);
        if (fd >= 0) {
          held.push_back(fd);
          ++accepted;
        }
      }
    }
    for (int fd : held) ::close(fd);
  });
  const std::string url = "https://127.0.0.1:" + std::to_string(port) + "/";

  struct Wave {
    std::chrono::milliseconds timeout;
    std::chrono::milliseconds start_after;
    int requests;
  };
  // The later, shorter wave would otherwise end with the first connection.
  const std::vector<Wave> waves = {{1000ms, 0ms, 100}, {1000ms, 200ms, 50}, {300ms, 200ms, 20}};
  struct Outcome {
    std::chrono::milliseconds timeout{};
    Clock::duration took{};
    std::string failure;  // empty: it did not time out as wanted
  };
  std::mutex mu;
  std::vector<Outcome> outcomes;
  std::atomic<int> finished{0};
  int total = 0;
  for (const Wave& w : waves) {
    auto client = Client::create({.timeout = w.timeout}).value();
    for (int i = 0; i < w.requests; ++i, ++total) {
      rt->spawn([](Client c, std::string u, Wave wave, std::mutex& m, std::vector<Outcome>& out,
                   std::atomic<int>& fin) -> Task<void> {
        co_await platform::runtime::sleep(wave.start_after);
        const auto began = Clock::now();
        auto r = co_await c.post(u, "{}");
        Outcome o{wave.timeout, Clock::now() - began, {}};
        if (r.ok()) {
          o.failure = "answered";
        } else if (auto* p = r.error().payload<TransportError>(); !p || p->kind != TransportError::Kind::Timeout) {
          o.failure = "not a timeout: " + r.error().display();
        } else {
          o.failure = r.error().display();
        }
        std::lock_guard lock(m);
        out.push_back(std::move(o));
        ++fin;
      }(client, url, w, mu, outcomes, finished));
    }
  }
  for (int i = 0; i < 500 * ostrel_test::time_scale() && finished < total; ++i) std::this_thread::sleep_for(10ms);
  stop = true;
  holder.join();
  ::close(listener);

  ASSERT_EQ(finished.load(), total);
  const std::string prefix = "error sending request for url (" + url + "): ";
  const auto late = ostrel_test::scaled(400ms);  // a sanitized build's timers fire later
  for (const Outcome& o : outcomes) {
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(o.took);
    EXPECT_GE(took, o.timeout) << o.failure;
    EXPECT_LE(took, o.timeout + late) << o.failure;
    // "Connection timed out after N milliseconds", N near the timeout.
    const std::string head = prefix + "Connection timed out after ";
    ASSERT_EQ(o.failure.rfind(head, 0), 0u) << o.failure;
    char* rest = nullptr;
    const long ms = std::strtol(o.failure.c_str() + head.size(), &rest, 10);
    EXPECT_GE(ms, o.timeout.count() - 5) << o.failure;  // curl's clock starts a little later
    EXPECT_LE(ms, o.timeout.count() + late.count()) << o.failure;
    EXPECT_STREQ(rest, " milliseconds") << o.failure;
  }
  // A connection at a time (the first, then a few more as requests leave the
  // wait when it times out), not one per request.
  EXPECT_LE(accepted.load(), 8) << "connections accepted";
}

// Requests waiting for a silent TLS endpoint's first handshake are
// cancelled at once, and their cancels open no connection each.
TEST_F(HttpClient, RequestsWaitingOnASilentTlsEndpointAreCancelledAtOnce) {
  const auto [listener, url] = silent_endpoint("https");
  ASSERT_GE(listener, 0);
  auto client = Client::create({.timeout = 20s}).value();
  constexpr int kRequests = 300;
  std::atomic<int> cancelled{0};
  for (int i = 0; i < kRequests; ++i) {
    rt->spawn([](Client c, std::string u, std::atomic<int>& n) -> Task<void> {
      auto r = co_await (c.post(u, "{}") || platform::runtime::sleep(300ms));
      if (r.index() == 1) ++n;
    }(client, url, cancelled));
  }
  for (int i = 0; i < 300 && cancelled < kRequests; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(cancelled.load(), kRequests);
  // The engine still takes requests to the endpoint, and they wait as before.
  auto again = rt->block_on([](Client c, std::string u) -> Task<bool> {
    auto r = co_await (c.post(u, "{}") || platform::runtime::sleep(100ms));
    co_return r.index() == 1;
  }(client, url));
  EXPECT_TRUE(again);
  const int accepted = close_counting_backlog(listener);
  // One at a time, and a few more as the cancels take the first ones away.
  EXPECT_LE(accepted, 8) << "connections opened";
}

// The last client going away on an io thread, with a drained body still in
// flight, does not wait there for the engine's thread, and the next client
// works. (Another test of this binary leaks a client on purpose, so the
// engine may well live on.)
TEST_F(HttpClient, LastClientDroppedOnAnIoThread) {
  StubHttpServer stub;
  StubAnswer stalled = StubAnswer::json("{}");
  stalled.body_delay = 5s;
  stub.push_answer(stalled);
  auto took = rt->block_on([](std::string url) -> Task<Clock::duration> {
    Clock::time_point dropped;
    {
      auto client = Client::create({.success_on_head = true}).value();
      auto r = co_await client.get(url);
      EXPECT_TRUE(r.ok());
      dropped = Clock::now();
    }
    co_return Clock::now() - dropped;
  }(stub.url("/stalled")));
  EXPECT_LT(took, 500ms);
  auto next = Client::create().value();
  ASSERT_TRUE(get(next, stub.url("/next")).ok());
}

}  // namespace
