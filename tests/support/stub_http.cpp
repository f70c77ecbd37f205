#include "support/stub_http.hpp"

#include "support/test_certs.hpp"

#include <unistd.h>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <thread>

#include <sys/socket.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>

#include <brotli/encode.h>
#include <zlib.h>
#include <zstd.h>

namespace test_support {
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;

namespace {

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    // The casts matter: std::tolower is undefined for a negative char, which a header byte above
    // 0x7f would be where char is signed.
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  }
  return true;
}

std::string gzip(const std::string& in) {
  z_stream zs{};
  // 15 asks for a 32 KiB window; adding 16 makes zlib write a gzip header and trailer instead of
  // its own.
  if (deflateInit2(&zs, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK)
    throw std::runtime_error("deflateInit2 failed");
  // Sized for the worst case, because deflate is called just once below and has no second buffer
  // to continue into.
  std::string out(deflateBound(&zs, in.size()) + 32, '\0');
  // zlib declares its input pointer non-const by default, though deflate only reads from it.
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  zs.avail_in = static_cast<uInt>(in.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  int rc = deflate(&zs, Z_FINISH);
  // Freed before the check so that the throw leaks nothing; total_out lives in zs itself and stays
  // readable afterwards.
  deflateEnd(&zs);
  if (rc != Z_STREAM_END) throw std::runtime_error("deflate failed");
  out.resize(zs.total_out);
  return out;
}

// A window_log of 0 or less leaves the window to the library; a positive one is a power of two, so
// 20 asks for 1 MiB.
std::string zstd(const std::string& in, int window_log) {
  std::unique_ptr<ZSTD_CCtx, decltype(&ZSTD_freeCCtx)> cctx(ZSTD_createCCtx(), &ZSTD_freeCCtx);
  if (!cctx) throw std::runtime_error("ZSTD_createCCtx failed");
  ZSTD_CCtx_setParameter(cctx.get(), ZSTD_c_compressionLevel, 3);
  if (window_log > 0) {
    // No content size in the frame, so the decoder sizes its window by the
    // declared one alone.
    ZSTD_CCtx_setParameter(cctx.get(), ZSTD_c_windowLog, window_log);
    ZSTD_CCtx_setParameter(cctx.get(), ZSTD_c_contentSizeFlag, 0);
  }
  std::string out(ZSTD_compressBound(in.size()), '\0');
  ZSTD_inBuffer input{in.data(), in.size(), 0};
  ZSTD_outBuffer output{out.data(), out.size(), 0};
  // ZSTD_e_end returns the bytes still to be flushed, so only 0 means the frame is finished. An
  // output buffer of ZSTD_compressBound size lets one call get there.
  const size_t left = ZSTD_compressStream2(cctx.get(), &output, &input, ZSTD_e_end);
  if (ZSTD_isError(left) || left != 0) throw std::runtime_error("ZSTD_compressStream2 failed");
  out.resize(output.pos);
  return out;
}

std::string brotli(const std::string& in) {
  // A 16 MiB window, the largest a standard decoder takes; a middle quality
  // keeps large bodies quick to make.
  std::string out(BrotliEncoderMaxCompressedSize(in.size()) + 1024, '\0');
  // In and out: the room in `out` before the call, the bytes written after it.
  size_t n = out.size();
  if (!BrotliEncoderCompress(5, 24, BROTLI_MODE_GENERIC, in.size(), reinterpret_cast<const uint8_t*>(in.data()), &n,
                             reinterpret_cast<uint8_t*>(out.data())))
    throw std::runtime_error("BrotliEncoderCompress failed");
  out.resize(n);
  return out;
}

}  // namespace

// Only zstd uses window_log. The return after the switch covers a value outside the enumerators.
std::string encode(Encoding encoding, const std::string& body, int window_log) {
  switch (encoding) {
    case Encoding::Identity: return body;
    case Encoding::Gzip: return gzip(body);
    case Encoding::Zstd: return zstd(body, window_log);
    case Encoding::Brotli: return brotli(body);
  }
  return body;
}

// These are the Content-Encoding tokens, hence "br" for Brotli. Identity has none, and serve()
// sets no such header for it.
std::string_view encoding_name(Encoding encoding) {
  switch (encoding) {
    case Encoding::Identity: return "";
    case Encoding::Gzip: return "gzip";
    case Encoding::Zstd: return "zstd";
    case Encoding::Brotli: return "br";
  }
  return "";
}

// Names compare without regard to case. When a header was sent more than once, the first one
// received wins.
std::optional<std::string> StubRequest::header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (iequals(k, name)) return v;
  }
  return std::nullopt;
}

StubAnswer StubAnswer::json(std::string body, int status) {
  StubAnswer a;
  a.status = status;
  a.headers = {{"Content-Type", "application/json"}};
  a.body = std::move(body);
  return a;
}

struct StubHttpServer::Impl {
  Options options;
  std::optional<asio::ssl::context> ssl;  // outlives the sessions in `io`
  Pem ca;
  std::string ca_path;
  // One thread runs this context, so the sessions never run in parallel and a handler that blocks
  // stalls all of them.
  asio::io_context io{1};
  tcp::acceptor acceptor{io};
  std::uint16_t port = 0;
  std::thread thread;

  // Guards the fields below, which the io thread and the test threads share. The fields above are
  // set up before the thread starts, so options, port and ca_path are read without it.
  mutable std::mutex mu;
  // Notified when `seen` or `aborted` grows. A new connection does not notify, so a wait on
  // `connections` would need that added.
  mutable std::condition_variable changed;
  std::deque<StubAnswer> queued;
  Handler handler;
  std::vector<StubRequest> seen;
  std::size_t connections = 0;
  std::size_t aborted = 0;

  // Picks the answer: the oldest queued one, else the handler's, else a default StubAnswer. The
  // request is recorded first, so wait_for_requests() can return before its answer has been sent.
  StubAnswer answer_for(const StubRequest& req) {
    Handler h;
    {
      std::lock_guard lock(mu);
      seen.push_back(req);
      changed.notify_all();
      if (!queued.empty()) {
        StubAnswer a = std::move(queued.front());
        queued.pop_front();
        return a;
      }
      // Copied so that it runs without the lock: a handler may then call push_answer() or
      // request_count() without deadlock, and set_handler() may replace it meanwhile.
      h = handler;
    }
    if (!h) return StubAnswer{};
    try {
      return h(req);
    } catch (const std::exception& e) {
      StubAnswer a;
      a.status = 500;
      a.body = std::string("stub handler failed: ") + e.what();
      return a;
    }
  }

  void count_abort() {
    std::lock_guard lock(mu);
    ++aborted;
    changed.notify_all();
  }

  // Waits out an answer's delay, watching the connection meanwhile. True when
  // the client went away first.
  asio::awaitable<bool> client_left_during(tcp::socket& sock, std::chrono::milliseconds delay) {
    asio::steady_timer timer(io, delay);
    for (;;) {
      // Whichever wait ends first cancels the other; index 0 is the timer. Its deadline is set
      // once, so further rounds of the loop do not lengthen the delay.
      auto r = co_await (timer.async_wait(asio::as_tuple(asio::use_awaitable)) ||
                         sock.async_wait(tcp::socket::wait_read, asio::as_tuple(asio::use_awaitable)));
      if (r.index() == 0) co_return false;
      auto [ec] = std::get<1>(r);
      if (ec) co_return true;
      unsigned char c = 0;
      // Peeking leaves the byte for the next request read or the TLS layer. MSG_DONTWAIT keeps a
      // false wake-up from blocking the io thread; that case gives EAGAIN and waits again.
      ssize_t n = ::recv(sock.native_handle(), &c, 1, MSG_PEEK | MSG_DONTWAIT);
      if (n == 0) co_return true;  // orderly close
      if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) co_return true;
      // A TLS alert record (close_notify) means the client is closing too.
      if (n > 0 && options.tls && c == 0x15) co_return true;
      if (n > 0) {
        // Data ahead of our answer (a pipelined request): just wait.
        co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
        // The unread byte would make every further read wait return at once, so the loop ends
        // here, and a client that leaves during this last wait is not noticed.
        co_return false;
      }
    }
  }

  // A failed write is counted as an abort here, so callers just stop and must not count it again.
  template <class Stream>
  asio::awaitable<bool> put(Stream& stream, std::string_view bytes) {
    auto [ec, n] = co_await asio::async_write(stream, asio::buffer(bytes.data(), bytes.size()),
                                              asio::as_tuple(asio::use_awaitable));
    if (ec) count_abort();
    co_return !ec;
  }

  // Writes an answer with a paced body by hand; false when the connection
  // must end (the client left, or the body was cut on purpose).
  template <class Stream>
  asio::awaitable<bool> write_paced(Stream& stream, tcp::socket& raw, const StubAnswer& a, bool keep) {
    // A repeated or spaced-out body is sent in chunks; one that is only held back or cut keeps a
    // Content-Length.
    const bool chunked = a.repeat > 1 || a.chunk_delay.count() > 0;
    // The reason phrase comes from the status, so 404 gives "HTTP/1.1 404 Not Found".
    std::string head = "HTTP/1.1 " + std::to_string(a.status) + " " +
                       std::string(http::obsolete_reason(static_cast<http::status>(a.status))) + "\r\n";
    for (const auto& [k, v] : a.headers) head += k + ": " + v + "\r\n";
    head += chunked ? std::string("Transfer-Encoding: chunked\r\n")
                    : "Content-Length: " + std::to_string(a.body.size()) + "\r\n";
    if (!keep) head += "Connection: close\r\n";
    head += "\r\n";
    if (!co_await put(stream, head)) co_return false;
    // The head is already out by now, so the client sees the status and then waits for the body.
    if (a.body_delay.count() > 0 && co_await client_left_during(raw, a.body_delay)) {
      count_abort();
      co_return false;
    }
    // With a 5-byte body and Content-Length, the head promises 5 and only 2 are sent; returning
    // false then ends the connection with the body incomplete.
    if (a.cut_body) {
      co_await put(stream, std::string_view(a.body).substr(0, a.body.size() / 2));
      co_return false;
    }
    if (!chunked) co_return co_await put(stream, a.body);
    char size_line[32];
    std::snprintf(size_line, sizeof size_line, "%zx\r\n", a.body.size());
    // The size line is in hex: a 26-byte body becomes "1a", the body and a line end. With repeat 3
    // the client decodes 78 bytes.
    const std::string chunk = size_line + a.body + "\r\n";
    for (std::size_t i = 0; i < a.repeat; ++i) {
      // The pause falls between chunks, not before the first: 3 chunks with a 10 ms delay take
      // about 20 ms.
      if (i > 0 && a.chunk_delay.count() > 0 && co_await client_left_during(raw, a.chunk_delay)) {
        count_abort();
        co_return false;
      }
      // An empty chunk would have size 0, which is the end-of-body mark, so it is skipped and only
      // the final mark is sent.
      if (!a.body.empty() && !co_await put(stream, chunk)) co_return false;
    }
    // The end mark is written whatever `keep` says; `keep` then decides whether the connection
    // goes on.
    co_return co_await put(stream, "0\r\n\r\n") && keep;
  }

  // `raw` is the socket beneath `stream`, needed to watch for the client leaving without reading
  // through TLS.
  template <class Stream>
  asio::awaitable<void> serve(Stream& stream, tcp::socket& raw) {
    // Lives across requests, as a read may take in the start of the next one. The parser handles a
    // single message and is made anew each time.
    beast::flat_buffer buffer;
    for (;;) {
      http::request_parser<http::string_body> parser;
      // 64 MiB. A larger body makes the read fail, which ends the connection without an answer.
      parser.body_limit(64u << 20);
      auto [ec, n] = co_await http::async_read(stream, buffer, parser, asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      auto& msg = parser.get();
      StubRequest req;
      req.method = std::string(msg.method_string());
      req.target = std::string(msg.target());
      for (const auto& f : msg) req.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
      req.body = msg.body();
      StubAnswer answer = answer_for(req);
      // Leaves before any delay and is not counted as an abort, though the request is already in
      // `seen`.
      if (answer.hang_up) co_return;
      if (answer.delay.count() > 0 && co_await client_left_during(raw, answer.delay)) {
        count_abort();
        co_return;
      }
      if (answer.body_delay.count() > 0 || answer.repeat > 1 || answer.chunk_delay.count() > 0 || answer.cut_body) {
        bool keep = msg.keep_alive() && !answer.close;
        if (!co_await write_paced(stream, raw, answer, keep)) co_return;
        continue;
      }
      http::response<http::string_body> res;
      res.version(msg.version());
      res.result(static_cast<unsigned>(answer.status));
      // insert() keeps repeated names, such as two Set-Cookie headers, where set() would leave
      // only the last.
      for (const auto& [k, v] : answer.headers) res.insert(k, v);
      // `encoded` says the body is already compressed and just labels it; `encoding` compresses it
      // here. `encoded` wins if both are set.
      if (answer.encoded != Encoding::Identity) {
        res.set(http::field::content_encoding, encoding_name(answer.encoded));
        res.body() = std::move(answer.body);
      } else if (answer.encoding != Encoding::Identity) {
        res.set(http::field::content_encoding, encoding_name(answer.encoding));
        res.body() = encode(answer.encoding, answer.body);
      } else {
        res.body() = std::move(answer.body);
      }
      bool keep = msg.keep_alive() && !answer.close;
      res.keep_alive(keep);
      // Derives Content-Length from the body, so it must follow any compression.
      res.prepare_payload();
      auto [wec, w] = co_await http::async_write(stream, res, asio::as_tuple(asio::use_awaitable));
      if (wec) {
        count_abort();
        co_return;
      }
      if (!keep) co_return;
    }
  }

  // Owns the connection: the stream lives in this coroutine's frame, and the socket closes when it
  // ends.
  asio::awaitable<void> session(tcp::socket sock) {
    if (!ssl) {
      beast::tcp_stream stream(std::move(sock));
      co_await serve(stream, stream.socket());
      beast::error_code ec;
      // Ends the sending side, so the client reads end of stream after the last bytes.
      stream.socket().shutdown(tcp::socket::shutdown_send, ec);
      co_return;
    }
    beast::ssl_stream<beast::tcp_stream> stream(std::move(sock), *ssl);
    auto [hec] = co_await stream.async_handshake(asio::ssl::stream_base::server, asio::as_tuple(asio::use_awaitable));
    if (hec) co_return;  // e.g. the client refused our certificate
    co_await serve(stream, beast::get_lowest_layer(stream).socket());
    // Sends close_notify, which lets the client tell a finished TLS stream from a broken one.
    co_await stream.async_shutdown(asio::as_tuple(asio::use_awaitable));
  }

  asio::awaitable<void> accept_loop() {
    for (;;) {
      auto [ec, sock] = co_await acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
      // A closed acceptor ends the loop; another error costs only that one accept.
      if (ec) {
        if (ec == asio::error::operation_aborted || !acceptor.is_open()) co_return;
        continue;
      }
      {
        std::lock_guard lock(mu);
        // Counted before the TLS handshake, so a client that refuses the certificate still counts.
        ++connections;
      }
      asio::co_spawn(io, session(std::move(sock)), asio::detached);
    }
  }

  // `pred` runs with `mu` held, so it must read the fields directly; calling request_count() from
  // it would lock twice. At the timeout the result is what `pred` says then.
  bool wait_until(std::chrono::milliseconds timeout, const std::function<bool()>& pred) const {
    std::unique_lock lock(mu);
    return changed.wait_for(lock, timeout, pred);
  }
};

StubHttpServer::StubHttpServer() : StubHttpServer(Options{}) {}

StubHttpServer::StubHttpServer(Options options) : impl_(std::make_unique<Impl>()) {
  impl_->options = options;
  if (options.tls) {
    TestCerts certs = make_test_certs();
    impl_->ca = certs.ca;
    impl_->ssl.emplace(asio::ssl::context::tls_server);
    impl_->ssl->use_certificate_chain(asio::buffer(certs.server.cert));
    impl_->ssl->use_private_key(asio::buffer(certs.server.key), asio::ssl::context::pem);
    impl_->ca_path = write_temp_file("/tmp/ostrel-stub-ca-XXXXXX", impl_->ca.cert);
  }
  // Port 0 lets the system choose a free port, which is read back after the bind.
  tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), 0);
  impl_->acceptor.open(ep.protocol());
  impl_->acceptor.set_option(tcp::acceptor::reuse_address(true));
  impl_->acceptor.bind(ep);
  impl_->acceptor.listen(asio::socket_base::max_listen_connections);
  impl_->port = impl_->acceptor.local_endpoint().port();
  // Spawned before the thread starts, since run() returns at once when there is no work.
  asio::co_spawn(impl_->io, impl_->accept_loop(), asio::detached);
  impl_->thread = std::thread([io = &impl_->io] { io->run(); });
}

StubHttpServer::~StubHttpServer() {
  asio::post(impl_->io, [impl = impl_.get()] {
    beast::error_code ec;
    impl->acceptor.close(ec);
  });
  // Makes run() return even with sessions suspended in a delay. The join must come before Impl is
  // destroyed, as the thread uses it; the suspended sessions are destroyed along with `io`.
  impl_->io.stop();
  if (impl_->thread.joinable()) impl_->thread.join();
  if (!impl_->ca_path.empty()) ::unlink(impl_->ca_path.c_str());
}

void StubHttpServer::set_handler(Handler handler) {
  std::lock_guard lock(impl_->mu);
  impl_->handler = std::move(handler);
}

void StubHttpServer::push_answer(StubAnswer answer) {
  std::lock_guard lock(impl_->mu);
  impl_->queued.push_back(std::move(answer));
}

std::uint16_t StubHttpServer::port() const { return impl_->port; }

std::string StubHttpServer::url(std::string_view path) const {
  return std::string(impl_->options.tls ? "https" : "http") + "://127.0.0.1:" + std::to_string(impl_->port) +
         std::string(path);
}

std::string StubHttpServer::localhost_url(std::string_view path) const {
  return std::string(impl_->options.tls ? "https" : "http") + "://localhost:" + std::to_string(impl_->port) +
         std::string(path);
}

// A copy, so the caller can walk it while the io thread keeps adding requests.
std::vector<StubRequest> StubHttpServer::requests() const {
  std::lock_guard lock(impl_->mu);
  return impl_->seen;
}

std::size_t StubHttpServer::request_count() const {
  std::lock_guard lock(impl_->mu);
  return impl_->seen.size();
}

std::size_t StubHttpServer::connection_count() const {
  std::lock_guard lock(impl_->mu);
  return impl_->connections;
}

std::size_t StubHttpServer::aborted_count() const {
  std::lock_guard lock(impl_->mu);
  return impl_->aborted;
}

bool StubHttpServer::wait_for_requests(std::size_t n, std::chrono::milliseconds timeout) const {
  return impl_->wait_until(timeout, [&] { return impl_->seen.size() >= n; });
}

bool StubHttpServer::wait_for_aborts(std::size_t n, std::chrono::milliseconds timeout) const {
  return impl_->wait_until(timeout, [&] { return impl_->aborted >= n; });
}

const std::string& StubHttpServer::ca_pem() const { return impl_->ca.cert; }
// Set only with TLS. The file is removed by the destructor, so clients must load it while the
// server lives.
const std::string& StubHttpServer::ca_file() const { return impl_->ca_path; }

}  // namespace test_support
