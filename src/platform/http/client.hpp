#pragma once
// HTTP/1.1 and HTTP/2 client over libcurl.
//
// The transfers to each host ("scheme://authority") run on curl multi
// handles driven by a thread of that host's own, woken only by the sockets
// that have something to do; a request in flight holds no thread, requests
// hung elsewhere cost the others nothing, and a host whose answers take long
// to decode delays only its own. Connections are kept in the multi handle's
// cache and reused per endpoint (and per TLS settings): up to 512 idle ones,
// besides those in use. Over HTTP/1.1 a request without an answer holds its connection.
// Answers in gzip, deflate, br or zstd are decoded. TLS is verified (peer and
// host name) against the system store; SSL_CERT_FILE and SSL_CERT_DIR are
// honoured, and `ClientOptions::ca_file` / `ca_dir` replace the store.
// Proxies come from the usual environment variables, never for loopback.
//
// A `Client` is a cheap shared handle: copies share options and engine, and
// clients alive at the same time share the one engine and its connections.
//
//   auto client = platform::http::Client::create({.timeout = std::chrono::seconds(30)}).value();
//   Headers headers{{"Content-Type", "application/json"}};  // not inside the co_await (GCC 12)
//   Result<Response> r = co_await client.post(url, body, headers);
//   if (r && r->success()) use(r->body);
//
// Cancellation: `send` honours the awaiting task's cancellation slot. When the
// task is cancelled (it lost `co_await (a || b)`, or `first_of` / a parallel
// group cancels it) the transfer is removed from curl at once, its connection
// is closed (the server sees the abort) and the await ends with
// operation_aborted, thrown like any cancelled Asio operation.
//
// Failures to build or carry out a request come back as `platform::Error`
// with the text "error sending request for url (<url>): <cause>", the URL
// passed through `platform::redact_url`, and a `TransportError` payload.
//
// Answers are bounded: a body above `max_body_bytes` (decoded size) fails the
// request as TooLarge, and reading stops at the limit. So are the answers
// being received together from one host, across clients: past the host's
// share of the answer budget (see set_answer_budget) the answer whose next
// bytes would pass it fails as TooLarge too, with "the answers in flight from
// this host have used up their share of <share> bytes (this answer: <n> bytes
// so far)", n its decoded bytes; the first kAnswerAllowance bytes of each
// answer never count, so a small answer never fails for it, and one host's
// answers never count against another's share. Redirects are followed
// (up to 10) but never from https to http: such a hop fails as Redirect.
// With `success_on_head` a 2xx answer completes as soon as its head has
// arrived; its body is then drained in the background (bounded by the same
// limit and the timeout) only so the connection can be reused. With
// `head_only` every final answer does so, whatever its status: none of its
// body is kept, and reading stops at the limit (the connection then closes).

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "platform/core/result.hpp"

namespace platform::http {

// Header and Request have constructors on purpose: GCC 12 corrupts a braced
// aggregate temporary that appears inside a co_await expression (its strings
// end up pointing into the coroutine frame), and a constructor call is safe.
struct Header {
  Header() = default;
  Header(std::string n, std::string v) : name(std::move(n)), value(std::move(v)) {}
  std::string name;
  std::string value;
};
using Headers = std::vector<Header>;

enum class Method { Get, Post, Put, Delete, Patch, Head };
std::string_view method_name(Method m);

struct Request {
  Request() = default;
  explicit Request(std::string u) : url(std::move(u)) {}
  Request(Method m, std::string u, Headers h = {}, std::string b = {})
      : method(m), url(std::move(u)), headers(std::move(h)), body(std::move(b)) {}

  Method method = Method::Get;
  std::string url;
  Headers headers;   // after the client's default headers; same name replaces
  std::string body;  // sent as is (POST/PUT/PATCH); no Content-Type added
};

// Reason phrase of a status code ("Too Many Requests"), empty when unknown.
std::string_view reason_phrase(int status);
// "503 Service Unavailable"; a code without a known phrase is the number alone.
std::string status_text(int status);

struct Response {
  int status = 0;
  Headers headers{};   // the final answer's headers, in order, names as sent
  std::string body{};  // decoded text
  std::string url{};   // the URL answered (after redirects), unredacted

  bool success() const { return status >= 200 && status <= 299; }
  // First header of that name, compared without case.
  std::optional<std::string_view> header(std::string_view name) const;
  // Success for 2xx; otherwise an error naming the status and the redacted
  // URL: "HTTP status server error (503 Service Unavailable) for url (...)".
  Status error_for_status() const;
  // Response { url: "...", status: 429, headers: {"retry-after": "2"} },
  // the URL redacted.
  std::string debug() const;
};

// What went wrong with a transfer; carried as the error's payload.
struct TransportError {
  enum class Kind {
    InvalidUrl,  // unparseable URL or a scheme other than http/https
    Connect,     // name resolution, connection refused, ...
    Tls,         // handshake or certificate failure
    Timeout,     // the client-wide timeout passed
    Protocol,    // broken answer, connection lost mid-way, decoding failure
    TooLarge,    // answer body above ClientOptions::max_body_bytes, or past the answer budget
    Redirect,    // a redirect that would leave TLS (https to http)
    Cancelled,   // blocking form only: the client engine went away
    Internal,    // curl could not be set up, or a blocking call on an io thread
  };
  Kind kind;
};

enum class HttpVersion {
  Http1_1,   // HTTP/1.1 only
  Http2Tls,  // HTTP/2 when TLS negotiates it, HTTP/1.1 otherwise
};

struct ClientOptions {
  // Limit for a whole request (connect to last byte); none waits forever.
  std::optional<std::chrono::milliseconds> timeout{};
  // Limit for connecting alone; none keeps curl's own (300 s).
  std::optional<std::chrono::milliseconds> connect_timeout{};
  // Sent with every request unless the request sets the same name.
  Headers default_headers{};
  // User-Agent header; empty sends none.
  std::string user_agent{};
  HttpVersion version = HttpVersion::Http2Tls;
  // CA bundle / directory for verifying servers; empty uses SSL_CERT_FILE /
  // SSL_CERT_DIR when set, else the system store.
  std::string ca_file{};
  std::string ca_dir{};
  bool follow_redirects = true;  // up to 10, http and https only, never https to http
  // Guard against endless or decompression-bomb answers; each transport sets
  // one that fits what it reads.
  std::size_t max_body_bytes = std::size_t{256} << 20;
  // A 2xx answer completes on its head, with an empty body (see above).
  bool success_on_head = false;
  // Any final answer completes on its head, with an empty body: for callers
  // that need only the status (see above). A redirect being followed is not
  // final.
  bool head_only = false;
};

// The answer bytes the transfers in flight to one host ("scheme://authority"
// of the URL a request was sent to; a redirect's answer counts there) may
// hold at once, all clients of the process together: their decoded bodies,
// and for br and zstd answers the decoder's window as well (it fills as the
// answer decodes), each answer's first kAnswerAllowance bytes of either left
// out. Each host has a share of this size of its own, so the process holds
// at most this much times the number of hosts it calls. Charged as the bytes
// arrive, released when the transfer ends or hands its body over.
inline constexpr std::size_t kDefaultAnswerBudget = std::size_t{64} << 20;
inline constexpr std::size_t kAnswerAllowance = std::size_t{64} << 10;
// Sets each host's share for transfers from now on (tests use a small one).
void set_answer_budget(std::size_t bytes);
std::size_t answer_budget();
// What the transfers in flight to every host hold of their shares now.
std::size_t answer_bytes_held();

class Client {
 public:
  // Fails only when curl cannot be set up.
  static Result<Client> create(ClientOptions options);
  static Result<Client> create() { return create(ClientOptions{}); }

  // Sends the request; completes on the awaiting task's executor. An HTTP
  // status of any value is a successful Response; only transport failures
  // are errors.
  boost::asio::awaitable<Result<Response>> send(Request request);
  boost::asio::awaitable<Result<Response>> get(std::string url, Headers headers = {});
  boost::asio::awaitable<Result<Response>> post(std::string url, std::string body, Headers headers = {});

  // The same on the calling thread, waiting for the answer. For blocking
  // sections and plain threads; on an io thread of the runtime it refuses
  // (Internal error) instead of stalling that thread's tasks.
  Result<Response> send_blocking(Request request);

  const ClientOptions& options() const;

  struct Shared;

 private:
  explicit Client(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}
  std::shared_ptr<Shared> shared_;
};

}  // namespace platform::http
