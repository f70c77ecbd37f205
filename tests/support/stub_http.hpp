#pragma once
// A scripted HTTP/1.1 server for tests, on 127.0.0.1 with an ephemeral port.
//
// Every request is recorded (method, target, headers, body) and answered from
// the queue of pushed answers first, then by the handler, then with an empty
// 200. Answers may carry any status and headers, a delay (served without
// holding up other connections), a gzip, zstd or br encoded body, or a hang-up.
// Connections are kept alive unless the client or the answer says otherwise.
// The server counts accepted connections and requests whose client went away
// before the answer was written ("aborted").
//
// With `tls`, the server makes a throw-away CA and a certificate for
// 127.0.0.1 / localhost signed by it; `ca_file()` names a PEM file of that CA
// for clients that should trust it.
//
//   test_support::StubHttpServer stub;
//   stub.push_answer({.status = 429, .headers = {{"Retry-After", "2"}}});
//   stub.set_handler([](const test_support::StubRequest& r) {
//     return test_support::StubAnswer::json(R"({"result":1})");
//   });
//   client.post(stub.url("/rpc"), ...);
//   EXPECT_EQ(stub.requests().at(0).header("content-type"), "application/json");
//
// The destructor stops the server and joins its thread.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace test_support {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

struct StubRequest {
  std::string method{};
  std::string target{};
  HeaderList headers{};
  std::string body{};
  // First header of that name, compared without case.
  std::optional<std::string> header(std::string_view name) const;
};

enum class Encoding { Identity, Gzip, Zstd, Brotli };

// `body` compressed as the stub sends it, for answers made once and sent many
// times. A zstd frame declares a window of 2^`window_log` bytes (a decoder
// then may hold that much); 0 keeps the compressor's choice.
std::string encode(Encoding encoding, const std::string& body, int window_log = 0);
// The Content-Encoding token of `encoding` ("gzip"), empty for Identity.
std::string_view encoding_name(Encoding encoding);

struct StubAnswer {
  int status = 200;
  HeaderList headers{};
  std::string body{};
  std::chrono::milliseconds delay{0};
  Encoding encoding = Encoding::Identity;  // body sent compressed, with Content-Encoding
  // The body is already compressed in this encoding: sent as is, with its
  // Content-Encoding (see encode()).
  Encoding encoded = Encoding::Identity;
  bool close = false;    // answer with Connection: close, then close
  bool hang_up = false;  // close the connection without answering
  // Pacing of the body, for clients that must not wait for it or must stop
  // reading it: a pause between the head and the body; the body sent
  // `repeat` times over as chunks (no Content-Length) with `chunk_delay`
  // between them when `repeat` > 1 or `chunk_delay` is set; or a head that
  // announces the whole body followed by half of it and a close.
  std::chrono::milliseconds body_delay{0};
  std::size_t repeat = 1;
  std::chrono::milliseconds chunk_delay{0};
  bool cut_body = false;

  static StubAnswer json(std::string body, int status = 200);
};

class StubHttpServer {
 public:
  struct Options {
    bool tls = false;
  };
  using Handler = std::function<StubAnswer(const StubRequest&)>;

  StubHttpServer();
  explicit StubHttpServer(Options options);
  ~StubHttpServer();
  StubHttpServer(const StubHttpServer&) = delete;
  StubHttpServer& operator=(const StubHttpServer&) = delete;

  void set_handler(Handler handler);
  void push_answer(StubAnswer answer);

  std::uint16_t port() const;
  // "http://127.0.0.1:<port><path>" ("https://" with tls).
  std::string url(std::string_view path = "/") const;
  // The same with the host name "localhost".
  std::string localhost_url(std::string_view path = "/") const;

  std::vector<StubRequest> requests() const;
  std::size_t request_count() const;
  std::size_t connection_count() const;
  std::size_t aborted_count() const;

  // Wait until the count reaches `n`; false when `timeout` passes first.
  bool wait_for_requests(std::size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(5)) const;
  bool wait_for_aborts(std::size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(5)) const;

  // TLS mode only: the CA certificate in PEM and a file holding it.
  const std::string& ca_pem() const;
  const std::string& ca_file() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace test_support
