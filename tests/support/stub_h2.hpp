#pragma once
// A scripted HTTP/2 server over TLS for tests and the benchmark, on 127.0.0.1
// with an ephemeral port.
//
// The server makes a throw-away CA and a certificate for 127.0.0.1 /
// localhost signed by it; `ca_file()` names a PEM file of that CA. TLS must
// agree on "h2" by ALPN: a client that does not offer it gets no ALPN and is
// closed after the handshake. A request is complete at its END_STREAM and is
// then answered by the handler (an empty 200 without one). Request header
// blocks are skipped unread, so a request is only its stream id and body. An
// answer's delay holds only its own stream. Answers go out as one HEADERS
// frame (:status, content-type, content-length) and DATA frames within the
// client's SETTINGS_MAX_FRAME_SIZE and its flow-control windows.
//
// Each connection runs on a thread of its own; the handler is called there,
// so it must be thread-safe and should be quick (use the delay to be slow).
// Counts: connections accepted, requests received (handed to the handler),
// answers whose last frame has been queued, streams the client reset
// (RST_STREAM) before that, and the most streams open at once on one
// connection. SETTINGS_MAX_CONCURRENT_STREAMS (1000) is announced, not
// enforced.
//
//   test_support::StubH2Server stub([](const test_support::H2Request& r) {
//     return test_support::H2Answer{.body = r.body};
//   });
//   auto client = platform::http::Client::create({.ca_file = stub.ca_file()}).value();
//   co_await client.post(stub.url("/rpc"), "{}");
//   EXPECT_EQ(stub.connection_count(), 1u);
//
// The destructor stops the server and joins its threads.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace test_support {

struct H2Request {
  std::uint32_t stream_id = 0;
  std::string body{};
};

struct H2Answer {
  int status = 200;
  std::string body{};
  std::string content_type = "application/json";  // empty sends none
  std::chrono::milliseconds delay{0};
};

class StubH2Server {
 public:
  using Handler = std::function<H2Answer(const H2Request&)>;

  StubH2Server();
  explicit StubH2Server(Handler handler);
  ~StubH2Server();
  StubH2Server(const StubH2Server&) = delete;
  StubH2Server& operator=(const StubH2Server&) = delete;

  // Takes effect for requests completed from then on.
  void set_handler(Handler handler);

  std::uint16_t port() const;
  // "https://127.0.0.1:<port><path>".
  std::string url(std::string_view path = "/") const;

  std::size_t connection_count() const;
  std::size_t request_count() const;
  std::size_t answered_count() const;
  std::size_t reset_count() const;
  std::size_t max_open_streams() const;

  // Wait until the count reaches `n`; false when `timeout` passes first.
  bool wait_for_requests(std::size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(5)) const;
  bool wait_for_resets(std::size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(5)) const;

  // The CA certificate in PEM and a file holding it.
  const std::string& ca_pem() const;
  const std::string& ca_file() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace test_support
