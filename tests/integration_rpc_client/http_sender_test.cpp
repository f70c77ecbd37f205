// HttpSender against the stub HTTP server over real loopback HTTP: ids,
// bodies, the 429 rules, error objects, statistics and cancellation.
#include <gtest/gtest.h>

#include <atomic>
#include <set>

#include "platform/json/write.hpp"
#include "platform/runtime/select.hpp"
#include "rpc_client/http_sender.hpp"
#include "support.hpp"

namespace {

using namespace rpc_http_test;
using platform::json::Value;
using rpc_client::HttpSender;
using rpc_client::RpcRequest;
using rpc_client_api::RpcError;
using rpc_client_api::RpcErrorDetail;
using test_support::StubAnswer;
using test_support::StubHttpServer;
using Tag = rpc_client::client_error::ErrorKind::Tag;
using Clock = std::chrono::steady_clock;

class HttpSenderTest : public RuntimeTest {
 protected:
  // Must stay above the sender, whose initializer already asks the stub for its URL. It is also
  // destroyed after the sender.
  StubHttpServer stub;
  std::unique_ptr<HttpSender> sender = HttpSender::new_with_timeout(stub.url("/rpc"), std::chrono::seconds(30));

  // Blocks until the call has ended, with its pauses and retries. The defaults suit tests that
  // care only about the answer.
  rpc_client::client_error::Result<Value> call(RpcRequest r = RpcRequest::GetHealth, Value params = Value::array()) {
    return run(sender->send(r, std::move(params)));
  }
  // The answer to the one call whose HTTP answer is `body`.
  rpc_client::client_error::Result<Value> answered(std::string body) {
    // One queued answer serves one call. This fits bodies that must not lead to a retry; a second
    // request would find the queue empty.
    stub.push_answer(StubAnswer::json(std::move(body)));
    return call();
  }
};

TEST_F(HttpSenderTest, PostsTheEnvelopeWithItsHeadersAndCountsIds) {
  // The answer says id 0 each time, yet the second call, sent with id 1, succeeds too: the sender
  // does not compare ids.
  stub.set_handler(
      [](const test_support::StubRequest&) { return StubAnswer::json(R"({"jsonrpc":"2.0","result":7,"id":0})"); });
  Value params = Value::array();
  params.push_back(Value("a"));
  auto first = call(RpcRequest::GetBalance, params);
  ASSERT_TRUE(first.ok()) << first.error().display();
  EXPECT_EQ(*first, Value(7));
  // A null value is sent as "params":null and is not turned into an empty list.
  ASSERT_TRUE(call(RpcRequest::GetLatestBlockhash, Value()).ok());

  auto reqs = stub.requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].method, "POST");
  EXPECT_EQ(reqs[0].target, "/rpc");
  EXPECT_EQ(reqs[0].body, R"({"jsonrpc":"2.0","id":0,"method":"getBalance","params":["a"]})");
  EXPECT_EQ(reqs[1].body, R"({"jsonrpc":"2.0","id":1,"method":"getLatestBlockhash","params":null})");
  EXPECT_EQ(reqs[0].header("content-type"), "application/json");
  EXPECT_EQ(reqs[0].header("solana-client"), "ostrel-cpp/2.1.6");
  EXPECT_EQ(sender->url(), stub.url("/rpc"));
}

TEST_F(HttpSenderTest, ConcurrentCallsNeverShareAnId) {
  stub.set_handler([](const test_support::StubRequest&) {
    StubAnswer a = StubAnswer::json(R"({"result":null})");
    // The short delay keeps many calls open at the same time, which is what could make ids
    // collide.
    a.delay = 20ms;
    return a;
  });
  constexpr int kCalls = 200;
  std::atomic<int> done{0}, good{0};
  for (int i = 0; i < kCalls; ++i) {
    // The lambda takes parameters and captures nothing on purpose. Parameters are kept in the
    // coroutine's frame, whereas captures would vanish with the lambda at the end of this
    // statement. The references point at locals of the test, so it must wait for all calls.
    rt->spawn([](HttpSender& s, std::atomic<int>& ok, std::atomic<int>& fin) -> platform::runtime::Task<void> {
      auto r = co_await s.send(RpcRequest::GetSlot, Value::array());
      if (r) ++ok;
      // Counted last, so once `done` reaches the total, `good` is final too.
      ++fin;
    }(*sender, good, done));
  }
  // Gives up after 1000 rounds of 10 ms, about 10 s, so that a lost call fails the test instead of
  // hanging it.
  for (int i = 0; i < 1000 && done < kCalls; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(done.load(), kCalls);
  EXPECT_EQ(good.load(), kCalls);
  std::set<uint64_t> ids;
  for (const auto& r : stub.requests()) ids.insert(id_of(r));
  EXPECT_EQ(ids.size(), static_cast<std::size_t>(kCalls));
  // 200 different ids with 0 as the lowest and 199 as the highest leave no gap: each number was
  // used exactly once.
  EXPECT_EQ(*ids.begin(), 0u);
  EXPECT_EQ(*ids.rbegin(), static_cast<uint64_t>(kCalls - 1));
  EXPECT_EQ(sender->get_transport_stats().request_count, static_cast<std::size_t>(kCalls));
}

TEST_F(HttpSenderTest, TooManyRequestsIsRetriedWithTheSameBody) {
  stub.set_handler([](const test_support::StubRequest&) { return StubAnswer::json("{}"); });
  ASSERT_TRUE(call().ok());  // id 0
  // Without a header the pause is the default 500 ms. The "0" in the next answer asks for none, so
  // the whole call must take at least 500 ms.
  stub.push_answer({.status = 429});
  stub.push_answer({.status = 429, .headers = {{"Retry-After", "0"}}});
  stub.push_answer(StubAnswer::json(R"({"result":"done"})"));
  LogCapture logs("quorix_rpc_client::http_sender=debug");
  const auto start = Clock::now();
  auto r = call(RpcRequest::GetSlot);
  const auto took = Clock::now() - start;
  ASSERT_TRUE(r.ok()) << r.error().display();
  EXPECT_EQ(*r, Value("done"));
  EXPECT_GE(took, 500ms);

  auto reqs = stub.requests();
  ASSERT_EQ(reqs.size(), 4u);
  // A retry repeats the body with the same id; only a new call takes a new one.
  for (int i = 1; i < 4; ++i) EXPECT_EQ(reqs[i].body, R"({"jsonrpc":"2.0","id":1,"method":"getSlot","params":[]})");

  auto stats = sender->get_transport_stats();
  // Counts calls, not HTTP requests: four requests were sent, but only two calls were made.
  EXPECT_EQ(stats.request_count, 2u);
  EXPECT_EQ(stats.rate_limited_time, std::chrono::milliseconds(500));
  // `took` also contains the time spent outside the sender, such as starting the task, hence the
  // 50 ms of slack.
  EXPECT_GE(stats.elapsed_time, took - 50ms);

  auto lines = logs.lines();
  ASSERT_EQ(lines.size(), 2u);
  const std::string head =
      "DEBUG quorix_rpc_client::http_sender: Too many requests: server responded with Response { url: \"" +
      stub.url("/...") + "\", status: 429, headers: {";
  EXPECT_EQ(lines[0].rfind(head, 0), 0u) << lines[0];
  // The number is what remains after this answer: 4 after the first 429 and 3 after the second.
  EXPECT_NE(lines[0].find("}, 4 retries left, pausing for 500ms"), std::string::npos) << lines[0];
  EXPECT_NE(lines[1].find("\"Retry-After\": \"0\""), std::string::npos) << lines[1];
  EXPECT_NE(lines[1].find("}, 3 retries left, pausing for 0ms"), std::string::npos) << lines[1];
}

TEST_F(HttpSenderTest, SixTooManyRequestsInARowEndTheCall) {
  // One answer more than can be used. Six are taken, the first try and five retries, and the
  // seventh shows that the sender really stopped.
  for (int i = 0; i < 7; ++i) stub.push_answer({.status = 429});
  LogCapture logs("quorix_rpc_client::http_sender=debug");
  auto r = call();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind().tag(), Tag::Http);
  EXPECT_EQ(r.error().kind().facility_error()->status, 429);
  EXPECT_EQ(r.error().display(), "HTTP status client error (429 Too Many Requests) for url (" + stub.url("/...") + ")");
  EXPECT_EQ(stub.request_count(), 6u);
  // Five pauses of 500 ms. The sixth 429 ends the call at once, so it adds no pause and no log
  // line.
  EXPECT_EQ(sender->get_transport_stats().rate_limited_time, std::chrono::milliseconds(2500));
  auto lines = logs.lines();
  ASSERT_EQ(lines.size(), 5u);
  for (int i = 0; i < 5; ++i) {
    EXPECT_NE(lines[i].find(", " + std::to_string(4 - i) + " retries left, pausing for 500ms"), std::string::npos)
        << lines[i];
  }
}

TEST_F(HttpSenderTest, RetryAfterSecondsAndWhatIsIgnored) {
  // A whole number of seconds is followed, with or without a plus sign. A large value such as 120,
  // a negative one or a date is ignored, and the default 500 ms applies.
  const std::pair<const char*, std::chrono::milliseconds> cases[] = {
      {"1", 1000ms},  {"+1", 1000ms}, {"0", 0ms},
      {"120", 500ms}, {"-1", 500ms},  {"Wed, 21 Oct 2015 07:28:00 GMT", 500ms},
  };
  auto before = sender->get_transport_stats().rate_limited_time;
  for (const auto& [value, pause] : cases) {
    stub.push_answer({.status = 429, .headers = {{"Retry-After", value}}});
    stub.push_answer(StubAnswer::json(R"({"result":1})"));
    const auto start = Clock::now();
    ASSERT_TRUE(call().ok()) << value;
    EXPECT_GE(Clock::now() - start, pause) << value;
    auto now = sender->get_transport_stats().rate_limited_time;
    // The statistic grows by exactly the planned pause, not by the measured time. It adds up over
    // the calls, so each round compares with the value before it.
    EXPECT_EQ(now - before, pause) << value;
    before = now;
  }
}

TEST_F(HttpSenderTest, OtherStatusesEndTheCallAtOnceWithTheUrlRedacted) {
  auto keyed = HttpSender::new_with_timeout(stub.url("/rpc?api-key=SECRET"), std::chrono::seconds(30));
  stub.push_answer({.status = 503, .body = "busy"});
  auto r = run(keyed->send(RpcRequest::GetHealth, Value::array()));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().display(),
            "HTTP status server error (503 Service Unavailable) for url (" + stub.url("/...") + ")");
  EXPECT_EQ(r.error().debug().find("SECRET"), std::string::npos);
  // A 503 is not retried; among the error statuses, the tests expect a new try for 429 only.
  EXPECT_EQ(stub.request_count(), 1u);
  // The server still gets the full query. The secret is removed from error and log texts, not from
  // the request.
  EXPECT_EQ(stub.requests()[0].target, "/rpc?api-key=SECRET");

  // The 429 log line names the URL without its query too.
  stub.push_answer({.status = 429, .headers = {{"Retry-After", "0"}}});
  stub.push_answer(StubAnswer::json("{}"));
  LogCapture logs("quorix_rpc_client::http_sender=debug");
  ASSERT_TRUE(run(keyed->send(RpcRequest::GetHealth, Value::array())).ok());
  ASSERT_EQ(logs.lines().size(), 1u);
  EXPECT_EQ(logs.lines()[0].find("SECRET"), std::string::npos) << logs.lines()[0];
}

TEST_F(HttpSenderTest, ErrorObjectsAreTyped) {
  auto unhealthy = answered(
      R"({"jsonrpc":"2.0","error":{"code":-32005,"message":"Node is behind","data":{"numSlotsBehind":42}},"id":0})");
  ASSERT_FALSE(unhealthy.ok());
  const auto* e = unhealthy.error().response_error();
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->code, -32005);
  EXPECT_EQ(e->message, "Node is behind");
  ASSERT_TRUE(std::holds_alternative<RpcErrorDetail::NodeUnhealthy>(e->data.value));
  EXPECT_EQ(std::get<RpcErrorDetail::NodeUnhealthy>(e->data.value).num_slots_behind, 42u);
  // Nothing follows the semicolon, because this kind of detail has no text of its own in the
  // message.
  EXPECT_EQ(unhealthy.error().display(), "RPC response error -32005: Node is behind; ");
  EXPECT_FALSE(unhealthy.error().request());

  // Three ways to miss the typed detail: no data, data of the wrong shape, and fitting data under
  // a different code. The call still ends in the server's error with code and message, only with
  // an empty detail.
  for (const char* body :
       {R"({"error":{"code":-32005,"message":"m"}})", R"({"error":{"code":-32005,"message":"m","data":[1,2]}})",
        R"({"error":{"code":-32000,"message":"m","data":{"numSlotsBehind":1}}})"}) {
    auto r = answered(body);
    ASSERT_FALSE(r.ok()) << body;
    ASSERT_NE(r.error().response_error(), nullptr) << body;
    EXPECT_TRUE(std::holds_alternative<RpcErrorDetail::Empty>(r.error().response_error()->data.value)) << body;
  }

  auto preflight = answered(
      R"({"error":{"code":-32002,"message":"Transaction simulation failed","data":{"err":"AccountInUse","logs":["A","B"],"accounts":null,"unitsConsumed":0}}})");
  ASSERT_FALSE(preflight.ok());
  // For this code the text goes on with the number of log messages and then each of them, indented
  // by two spaces.
  EXPECT_EQ(preflight.error().display(),
            "RPC response error -32002: Transaction simulation failed; 2 log messages:\n  A\n  B\n");
  using Preflight = RpcErrorDetail::SendTransactionPreflightFailure;
  ASSERT_TRUE(std::holds_alternative<Preflight>(preflight.error().response_error()->data.value));
  EXPECT_TRUE(std::get<Preflight>(preflight.error().response_error()->data.value).result.err);

  // Capturing starts here, so the lines counted below come only from the next two answers.
  LogCapture logs("quorix_rpc_client::http_sender=debug");
  // `logs` is a string where a list is expected. The detail is dropped and a debug line says why,
  // but the server's code and message still reach the caller.
  auto unreadable = answered(R"({"error":{"code":-32002,"message":"m","data":{"logs":"x"}}})");
  ASSERT_FALSE(unreadable.ok());
  EXPECT_TRUE(std::holds_alternative<RpcErrorDetail::Empty>(unreadable.error().response_error()->data.value));
  EXPECT_EQ(logs.lines(),
            (std::vector<std::string>{
                "DEBUG quorix_rpc_client::http_sender: Failed to deserialize RpcSimulateTransactionResult: "
                "Error(\"invalid type: string \\\"x\\\", expected a sequence\")"}));
  auto no_data = answered(R"({"error":{"code":-32002,"message":"m"}})");
  ASSERT_FALSE(no_data.ok());
  EXPECT_TRUE(std::holds_alternative<RpcErrorDetail::Empty>(no_data.error().response_error()->data.value));
  // Data that is missing altogether also counts as unreadable for this code and adds the second
  // line.
  EXPECT_EQ(logs.lines().size(), 2u);
}

TEST_F(HttpSenderTest, UnreadableErrorObjects) {
  // An `error` object without a proper code and message still fails the call, even with a `result`
  // beside it. The text quotes the object and names the first problem; for {} that is the missing
  // code.
  const std::pair<const char*, const char*> cases[] = {
      {R"({"error":{"code":1}})",
       "RPC request error: Failed to deserialize RPC error response: {\"code\":1} [missing field `message`]"},
      {R"({"error":{"message":"m","code":"1"},"result":1})",
       "RPC request error: Failed to deserialize RPC error response: {\"message\":\"m\",\"code\":\"1\"} [invalid type: "
       "string \"1\", expected i64]"},
      {R"({"error":{}})", "RPC request error: Failed to deserialize RPC error response: {} [missing field `code`]"},
  };
  for (const auto& [body, text] : cases) {
    auto r = answered(body);
    ASSERT_FALSE(r.ok()) << body;
    EXPECT_EQ(r.error().display(), text);
    ASSERT_NE(r.error().kind().rpc_error(), nullptr);
    EXPECT_TRUE(std::holds_alternative<RpcError::RpcRequestError>(r.error().kind().rpc_error()->value));
  }
}

TEST_F(HttpSenderTest, ResultsAndBodiesThatAreNotAnswers) {
  // `error` counts only if it is an object, so text, null or a list there is ignored. A missing
  // result and a bare null both give null, the last of two equal keys wins, and blanks around the
  // answer are allowed.
  const std::pair<const char*, Value> results[] = {
      {R"({"error":"text","result":5})", Value(5)},
      {R"({"error":null,"result":5})", Value(5)},
      {R"({"error":[1],"result":{"a":1}})", platform::json::parse(R"({"a":1})").value()},
      {R"({"jsonrpc":"2.0","id":9})", Value()},
      {"null", Value()},
      {R"({"result":1,"result":2})", Value(2)},
      {R"( {"result":"\u00e9"} )", Value("\xc3\xa9")},
  };
  for (const auto& [body, want] : results) {
    auto r = answered(body);
    ASSERT_TRUE(r.ok()) << body << ": " << r.error().display();
    EXPECT_EQ(*r, want) << body;
  }
  // Broken JSON, but also valid JSON that is neither an object nor null, such as [1] or 5, fails
  // as a decoding error.
  for (const char* body : {"not json", "", "[1]", "5", "{\"result\":1", "{\"result\":1} trailing"}) {
    auto r = answered(body);
    ASSERT_FALSE(r.ok()) << body;
    EXPECT_EQ(r.error().kind().tag(), Tag::Http) << body;
    EXPECT_EQ(r.error().display().rfind("error decoding response body: ", 0), 0u) << r.error().display();
  }
}

TEST_F(HttpSenderTest, CompressedAnswersAndOneConnection) {
  stub.set_handler([](const test_support::StubRequest&) { return StubAnswer::json("{}"); });
  for (auto encoding : {test_support::Encoding::Gzip, test_support::Encoding::Zstd, test_support::Encoding::Identity}) {
    StubAnswer a = StubAnswer::json(R"({"result":"packed"})");
    a.encoding = encoding;
    // A queued answer goes before the handler, so the handler's "{}" serves only the ten plain
    // calls further down.
    stub.push_answer(a);
    auto r = call();
    ASSERT_TRUE(r.ok()) << r.error().display();
    EXPECT_EQ(*r, Value("packed"));
  }
  for (int i = 0; i < 10; ++i) ASSERT_TRUE(call().ok());
  // Thirteen calls share one connection, which works only if every body, compressed or not, is
  // read to its end.
  EXPECT_EQ(stub.connection_count(), 1u);
  EXPECT_NE(stub.requests()[0].header("accept-encoding").value_or("").find("gzip"), std::string::npos);
}

TEST_F(HttpSenderTest, TransportFailuresAreHttpErrors) {
  // A port nobody listens on: bind one, then close it.
  std::string dead;
  {
    StubHttpServer gone;
    dead = gone.url("/rpc?token=SECRET");
  }
  auto refused = HttpSender::new_with_timeout(dead, std::chrono::seconds(5));
  auto r = run(refused->send(RpcRequest::GetHealth, Value::array()));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind().tag(), Tag::Http);
  EXPECT_EQ(r.error().display().find("SECRET"), std::string::npos) << r.error().display();
  // A call that never got a connection is counted as well.
  EXPECT_EQ(refused->get_transport_stats().request_count, 1u);

  // A bad URL is not reported when the sender is made. It shows only when a call is sent, as an
  // ordinary HTTP error.
  auto bad = HttpSender::new_with_timeout("not a url", std::chrono::seconds(5));
  auto b = run(bad->send(RpcRequest::GetHealth, Value::array()));
  ASSERT_FALSE(b.ok());
  EXPECT_EQ(b.error().kind().tag(), Tag::Http);

  // The client-wide timeout ends a call that gets no answer.
  auto impatient = HttpSender::new_with_timeout(stub.url("/rpc"), 300ms);
  StubAnswer slow = StubAnswer::json("{}");
  // Ten times the sender's 300 ms limit, and longer than the 2 s checked below, so only the
  // timeout can end the call in time.
  slow.delay = 3s;
  stub.push_answer(slow);
  const auto start = Clock::now();
  auto t = run(impatient->send(RpcRequest::GetHealth, Value::array()));
  ASSERT_FALSE(t.ok());
  EXPECT_EQ(t.error().kind().tag(), Tag::Http);
  EXPECT_LT(Clock::now() - start, 2s);
  // The sender stays usable and the next call takes the next id.
  stub.push_answer(StubAnswer::json(R"({"result":1})"));
  ASSERT_TRUE(run(impatient->send(RpcRequest::GetHealth, Value::array())).ok());
  // This sender counts its own ids from 0. The call that timed out used 0 and did not give it
  // back, so the next one has 1.
  EXPECT_EQ(id_of(stub.requests().back()), 1u);
}

TEST_F(HttpSenderTest, AnAbandonedCallEndsAtOnceAndIsStillCounted) {
  StubAnswer slow = StubAnswer::json(R"({"result":1})");
  slow.delay = 5s;
  stub.push_answer(slow);
  const auto start = Clock::now();
  // The timeout drops the unfinished call and gives an empty result. One second is well below the
  // stub's 5 s, so the answer was not waited for.
  auto r = run(platform::runtime::with_timeout(200ms, sender->send(RpcRequest::GetHealth, Value::array())));
  EXPECT_FALSE(r.has_value());
  EXPECT_LT(Clock::now() - start, 1s);
  EXPECT_EQ(sender->get_transport_stats().request_count, 1u);

  // Abandoned during a pause: counted, the pause not.
  stub.push_answer({.status = 429, .headers = {{"Retry-After", "5"}}});
  // The server asked for 5 s, so the 300 ms run out in the middle of the pause.
  auto p = run(platform::runtime::with_timeout(300ms, sender->send(RpcRequest::GetHealth, Value::array())));
  EXPECT_FALSE(p.has_value());
  auto stats = sender->get_transport_stats();
  EXPECT_EQ(stats.request_count, 2u);
  // A pause is added only once it is over, so one that was cut off leaves the total at zero.
  EXPECT_EQ(stats.rate_limited_time, Clock::duration::zero());
}

// The largest account fits; a longer answer, announced or streamed without a
// length, or one of countless small values, fails as a transport failure of
// the call, saying why.
TEST_F(HttpSenderTest, AnswersAreBoundedInBytesAndInValues) {
  // Base64 turns every 3 bytes into 4 characters, with a last group for the one byte left over:
  // 10485760 bytes become 3495253 * 4 + 4 = 13981016 characters, which stay below the limit of
  // 16777216.
  const std::string base64((std::size_t{10} << 20) / 3 * 4 + 4, 'A');  // 10 MiB of account data
  auto largest = answered(R"({"result":{"value":{"data":[")" + base64 + R"(","base64"]}}})");
  ASSERT_TRUE(largest.ok()) << largest.error().display();
  EXPECT_EQ(largest->find("value")->find("data")->as_array().at(0).as_string().size(), base64.size());

  // One byte more than allowed, the smallest body that has to be refused.
  StubAnswer announced = StubAnswer::json(std::string(rpc_client::kMaxAnswerBytes + 1, ' '));
  StubAnswer streamed = StubAnswer::json(std::string(std::size_t{1} << 20, ' '));
  // 200 pieces of 1 MiB, far beyond the 16 MiB limit, so the sender must stop while data is still
  // arriving.
  streamed.repeat = 200;
  for (const StubAnswer& a : {announced, streamed}) {
    stub.push_answer(a);
    auto r = call();
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind().tag(), Tag::Http);
    EXPECT_NE(r.error().display().find("response body exceeds the limit of 16777216 bytes"), std::string::npos)
        << r.error().display();
  }
  EXPECT_TRUE(stub.wait_for_aborts(1, 3s)) << "the stream is not read to its end";

  std::string zeros = R"({"result":[0)";
  // With the first zero the list holds one value more than the limit. The text is only about 2
  // MiB, so it is the number of values and not the size that fails.
  for (std::size_t i = 0; i < rpc_client::kMaxAnswerValues; ++i) zeros += ",0";
  zeros += "]}";
  auto many = answered(zeros);
  ASSERT_FALSE(many.ok());
  EXPECT_EQ(many.error().kind().tag(), Tag::Http);
  EXPECT_EQ(many.error().display(), "error decoding response body: more than 1048576 JSON values in the answer");
  // Commas and brackets inside strings are text, not values.
  auto text = answered(R"({"result":[")" + std::string(3u << 20, ',') + R"(\"[{"]})");
  // The string holds 3145728 commas, three times the limit on values, so a count that looked
  // inside strings would refuse this answer.
  ASSERT_TRUE(text.ok()) << text.error().display();
}

}  // namespace
