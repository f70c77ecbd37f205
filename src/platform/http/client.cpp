#include "platform/http/client.hpp"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <csignal>
#include <cstring>
#include <future>
#include <list>
#include <map>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <utility>

#include <pthread.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <curl/curl.h>

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "platform/core/debug.hpp"
#include "platform/core/log.hpp"
#include "platform/core/redact.hpp"
#include "platform/runtime/completion.hpp"
#include "platform/runtime/runtime.hpp"

namespace platform::http {
namespace asio = boost::asio;

namespace {

constexpr std::string_view kTarget = "platform::http";  // module path of our log lines

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  }
  return true;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
    s.remove_suffix(1);
  return s;
}

// A header line must not smuggle a second header or a request line.
bool clean_header(const Header& h) {
  if (h.name.empty()) return false;
  for (char c : h.name) {
    if (c == ':' || c == '\r' || c == '\n' || c == ' ' || c == '\t' || c == '\0') return false;
  }
  for (char c : h.value) {
    if (c == '\r' || c == '\n' || c == '\0') return false;
  }
  return true;
}

Error transport_error(const std::string& url, TransportError::Kind kind, std::string_view cause) {
  std::string msg = "error sending request for url (" + redact_url(url) + ")";
  if (!cause.empty()) {
    msg += ": ";
    msg += cause;
  }
  return Error::with_payload(std::move(msg), TransportError{kind});
}

TransportError::Kind classify(CURLcode code) {
  switch (code) {
    case CURLE_UNSUPPORTED_PROTOCOL:
    case CURLE_URL_MALFORMAT: return TransportError::Kind::InvalidUrl;
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_CONNECT: return TransportError::Kind::Connect;
    case CURLE_OPERATION_TIMEDOUT: return TransportError::Kind::Timeout;
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ENGINE_NOTFOUND:
    case CURLE_SSL_ENGINE_SETFAILED:
    case CURLE_SSL_ENGINE_INITFAILED:
    case CURLE_SSL_SHUTDOWN_FAILED:
    case CURLE_SSL_CRL_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
    case CURLE_SSL_CLIENTCERT: return TransportError::Kind::Tls;
    default: return TransportError::Kind::Protocol;
  }
}

void global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// Status code of a status line ("HTTP/1.1 200 OK", "HTTP/2 204"); 0 when unreadable.
int status_of(std::string_view line) {
  auto space = line.find(' ');
  if (space == std::string_view::npos) return 0;
  line.remove_prefix(space + 1);
  if (line.size() < 3) return 0;
  int code = 0;
  for (std::size_t i = 0; i < 3; ++i) {
    if (line[i] < '0' || line[i] > '9') return 0;
    code = code * 10 + (line[i] - '0');
  }
  return code;
}

// The scheme of an absolute URL, lower-cased; empty for a relative reference.
std::string scheme_of(std::string_view url) {
  std::string out;
  for (char c : url) {
    if (c == ':') return out;
    const auto u = static_cast<unsigned char>(c);
    const bool alpha = std::isalpha(u) != 0;
    if (out.empty() ? !alpha : !(alpha || std::isdigit(u) || c == '+' || c == '-' || c == '.')) return {};
    out += static_cast<char>(std::tolower(u));
  }
  return {};
}

// The answer budget (see client.hpp): each host's share of it, and what the
// transfers of every host hold together (only read, by answer_bytes_held).
// What one host holds is its line's count, which only its loop's thread
// touches.
std::atomic<std::size_t> g_answer_share{kDefaultAnswerBudget};
std::atomic<std::size_t> g_answer_held{0};

std::size_t beyond_allowance(std::size_t bytes) { return bytes > kAnswerAllowance ? bytes - kAnswerAllowance : 0; }

// br and zstd decoders keep a window of what they decoded, up to 16 MiB and
// more, filled as the answer decodes; gzip and deflate keep 32 KiB.
bool windowed_coding(std::string_view codings) {
  while (!codings.empty()) {
    const auto comma = codings.find(',');
    const std::string_view token = trim(codings.substr(0, comma));
    if (iequals(token, "br") || iequals(token, "zstd")) return true;
    if (comma == std::string_view::npos) break;
    codings.remove_prefix(comma + 1);
  }
  return false;
}

struct CurlMulti;
struct Transfer;

// The requests to one host that wait for a connection. Over TLS they wait
// for the host's first one (see CURLOPT_PIPEWAIT); past kMaxUnsent of them
// the rest wait here rather than in curl, which walks its whole list of
// waiting requests each time one of them leaves: thousands waiting on an
// endpoint whose handshake never ends made every abort and timeout of one
// cost a walk of thousands.
//
// In the clear each request in curl holds a connection of its own, so a host
// gets kFirstConnections of them until it answers, and then, at each answer,
// one more for each request still waiting: an endpoint that accepts and never
// answers holds a few connections, not one per request sent to it.
struct HostLine {
  std::string host;  // "scheme://authority", see host_of
  int unsent = 0;    // in curl and not yet given a connection
  std::list<Transfer*> held;
  bool clear = false;  // http: the connection limit below applies
  int in_curl = 0;
  int limit = 0;
  std::size_t answers = 0;  // heads of answers since the limit last rose
  // What its answers in flight hold of its share of the answer budget; a
  // redirected answer stays charged here, where it was sent.
  std::size_t answer_bytes = 0;
};
constexpr int kMaxUnsent = 64;
constexpr int kFirstConnections = 8;

// Request deadlines, soonest first, and the transfers they are for.
using Deadlines = std::multimap<std::chrono::steady_clock::time_point, std::uint64_t>;

// What a client sets on every easy handle it sends with, shared by its
// requests so that one can be set up when it is sent, not when it is made.
struct EasySettings {
  ClientOptions options;
  // Trust store resolved once at construction.
  std::optional<std::string> ca_file;
  std::optional<std::string> ca_dir;
  bool replace_store = false;
  std::string no_proxy;
};

// One request in flight. Owned by the caller until submitted, then by the
// loop thread of its host until it completes. Its curl handle (some 20 KB
// with its buffers) is taken only when it is sent: thousands can wait for a
// connection to an endpoint that never answers.
struct Transfer {
  using Done = std::function<void(bool cancelled, Result<Response>)>;

  std::uint64_t id = 0;
  CURL* easy = nullptr;  // from the time it is sent
  curl_slist* header_list = nullptr;
  std::string url;
  std::string body;  // kept alive for CURLOPT_POSTFIELDS
  Method method = Method::Get;
  std::shared_ptr<const EasySettings> settings;
  Response response;
  bool too_large = false;
  bool over_budget = false;  // the answer budget ran out, not its own limit
  bool windowed = false;     // the answer is br or zstd (see windowed_coding)
  std::size_t decoded = 0;   // bytes of the answer decoded so far, kept or not
  std::size_t charged = 0;   // its share of the answer budget
  // `done` already ran with the head of a 2xx answer; the body is only
  // drained so the connection stays usable.
  bool head_delivered = false;
  std::size_t drained = 0;
  int head_status = 0;           // status of the answer whose head is being read
  std::string refused_redirect;  // a Location that would have left TLS
  char errbuf[CURL_ERROR_SIZE] = {};
  Done done;
  // Set by the cancellation handler, read by the loop when it adds us.
  std::shared_ptr<std::atomic<bool>> cancel_flag;
  // Waits for its host's first connection when that is still being made (TLS).
  bool pipewait = false;
  // Cancelled after it was sent in the clear: read to its end, unseen.
  bool discarded = false;
  // Its loop thread's: the multi handle carrying it, or its place among
  // its host's held requests.
  CurlMulti* multi = nullptr;
  HostLine* line = nullptr;
  std::optional<std::list<Transfer*>::iterator> held;
  bool sent = false;  // a connection was ready for it
  std::chrono::steady_clock::time_point started{};
  std::optional<Deadlines::iterator> deadline;

  // Sets the request on `easy`, once it has one.
  CURLcode configure();

  // Its client's: the body limit, redirects, success on the head, and the
  // request timeout (counted by the engine from `started` too).
  std::size_t max_body() const { return settings->options.max_body_bytes; }
  bool follow() const { return settings->options.follow_redirects; }
  bool success_on_head() const { return settings->options.success_on_head; }
  // The head just read completes the request: a 2xx with success_on_head,
  // or with head_only any status but an interim one or a redirect curl follows.
  bool head_completes() const {
    if (head_status >= 200 && head_status <= 299) return success_on_head() || settings->options.head_only;
    if (!settings->options.head_only || head_status < 200) return false;
    return !(follow() && head_status <= 399 && has_location());
  }
  // curl (7.88, as probed) follows any 3xx, 304 included, that has a Location
  // with more than white space in it, the first such one; an empty or blank
  // one it ignores, and the answer is final.
  bool has_location() const {
    for (const Header& h : response.headers) {
      if (!iequals(h.name, "Location")) continue;
      if (!std::all_of(h.value.begin(), h.value.end(),
                       [](char c) { return std::isspace(static_cast<unsigned char>(c)); }))
        return true;
    }
    return false;
  }
  const std::optional<std::chrono::milliseconds>& timeout() const { return settings->options.timeout; }

  ~Transfer() {
    if (easy) curl_easy_cleanup(easy);
    if (header_list) curl_slist_free_all(header_list);
    if (charged) release(charged);
  }

  // Charges its host's share of the answer budget for what this answer holds
  // once `more` bytes join its body: the body and a br or zstd window, each
  // past the allowance. False, nothing charged, when that would pass the
  // share. Its loop thread only (a transfer is destroyed there, or with the
  // loop once its thread has ended).
  bool hold(std::size_t more) {
    const std::size_t want = beyond_allowance(response.body.size() + more) + (windowed ? beyond_allowance(decoded) : 0);
    if (want <= charged) {
      release(charged - want);
      charged = want;
      return true;
    }
    const std::size_t extra = want - charged;
    if (line->answer_bytes + extra > g_answer_share.load(std::memory_order_relaxed)) return false;
    line->answer_bytes += extra;
    g_answer_held.fetch_add(extra, std::memory_order_relaxed);
    charged = want;
    return true;
  }

  void release(std::size_t bytes) {
    line->answer_bytes -= bytes;
    g_answer_held.fetch_sub(bytes, std::memory_order_relaxed);
  }

  static size_t on_body(char* data, size_t size, size_t n, void* self) {
    auto* t = static_cast<Transfer*>(self);
    size_t len = size * n;
    t->decoded += len;
    if (t->head_delivered || t->discarded) {
      t->drained += len;
      return t->drained > t->max_body() || !t->hold(0) ? 0 : len;
    }
    if (t->response.body.size() + len > t->max_body()) {
      t->too_large = true;
      return 0;  // aborts the transfer: nothing beyond the limit is read
    }
    if (!t->hold(len)) {
      t->over_budget = true;
      return 0;
    }
    t->response.body.append(data, len);
    return len;
  }

  // curl has a connection for the request and is about to send it.
  static int on_connection(void* self, char*, char*, int, int) {
    auto* t = static_cast<Transfer*>(self);
    if (!t->sent && t->line) --t->line->unsent;
    t->sent = true;
    return CURL_PREREQFUNC_OK;
  }

  static size_t on_header(char* data, size_t size, size_t n, void* self) {
    auto* t = static_cast<Transfer*>(self);
    size_t len = size * n;
    if (t->head_delivered) return len;  // trailers of an answer already handed over
    std::string_view line(data, len);
    const bool status_line = line.starts_with("HTTP/");
    if (status_line && t->line) ++t->line->answers;
    if (status_line) {
      t->windowed = false;
    } else if (line.size() > 17 && iequals(line.substr(0, 17), "content-encoding:")) {
      // curl stacks the decoders of every line, so any one of them counts.
      t->windowed = t->windowed || windowed_coding(line.substr(17));
    }
    if (t->discarded) {
      if (!status_line) return len;
      // Nobody waits for where it leads.
      const int status = status_of(trim(line));
      return t->follow() && status >= 300 && status <= 399 ? 0 : len;
    }
    if (status_line) {
      // A new answer begins (after a redirect or an interim 1xx): only the
      // headers of the last one are kept.
      t->response.headers.clear();
      t->head_status = status_of(trim(line));
      return len;
    }
    if (trim(line).empty()) {
      // End of a head. A final answer (a 2xx is never redirected) can be
      // handed over before its body.
      if (t->done && t->head_completes()) t->deliver_head();
      return len;
    }
    auto colon = line.find(':');
    if (colon == std::string_view::npos) return len;  // folding
    std::string_view name = trim(line.substr(0, colon));
    std::string_view value = trim(line.substr(colon + 1));
    if (t->follow() && t->head_status >= 300 && t->head_status <= 399 && iequals(name, "Location") &&
        t->leaves_tls(value)) {
      t->refused_redirect = std::string(value);
      return 0;  // aborts before curl follows it
    }
    if (iequals(name, "Content-Length") && (t->head_status < 300 || t->head_status > 399)) {
      // One allocation for the body when its size is announced and allowed.
      std::size_t announced = 0;
      bool digits = !value.empty() && value.size() < 19;
      for (char c : value) {
        digits = digits && c >= '0' && c <= '9';
        if (digits) announced = announced * 10 + static_cast<std::size_t>(c - '0');
      }
      if (digits && announced <= t->max_body()) t->response.body.reserve(announced);
    }
    t->response.headers.push_back(Header{std::string(name), std::string(value)});
    return len;
  }

  // A hop from https to anything else would send the request (and its body)
  // in the clear.
  bool leaves_tls(std::string_view location) const {
    char* current = nullptr;
    curl_easy_getinfo(easy, CURLINFO_EFFECTIVE_URL, &current);
    if (!current || scheme_of(current) != "https") return false;
    std::string scheme = scheme_of(location);
    return !scheme.empty() && scheme != "https";
  }

  std::string effective_url() const {
    char* effective = nullptr;
    curl_easy_getinfo(easy, CURLINFO_EFFECTIVE_URL, &effective);
    return effective ? effective : url;
  }

  void deliver_head() {
    Response head;
    head.status = head_status;
    head.headers = std::move(response.headers);
    head.url = effective_url();
    head_delivered = true;
    Done d = std::move(done);
    done = nullptr;
    d(false, std::move(head));
  }

  Result<Response> outcome(CURLcode code) {
    if (code == CURLE_OK) {
      long status = 0;
      curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
      response.status = static_cast<int>(status);
      response.url = effective_url();
      return std::move(response);
    }
    if (code == CURLE_WRITE_ERROR && !refused_redirect.empty()) {
      return transport_error(
          url, TransportError::Kind::Redirect,
          "redirect from https to " + scheme_of(refused_redirect) + " refused (" + redact_url(refused_redirect) + ")");
    }
    if ((code == CURLE_WRITE_ERROR && too_large) || code == CURLE_FILESIZE_EXCEEDED) {
      return transport_error(url, TransportError::Kind::TooLarge,
                             "response body exceeds the limit of " + std::to_string(max_body()) + " bytes");
    }
    if (code == CURLE_WRITE_ERROR && over_budget) {
      return transport_error(url, TransportError::Kind::TooLarge,
                             "the answers in flight from this host have used up their share of " +
                                 std::to_string(g_answer_share.load(std::memory_order_relaxed)) +
                                 " bytes (this answer: " + std::to_string(decoded) + " bytes so far)");
    }
    std::string cause = errbuf[0] ? std::string(trim(errbuf)) : curl_easy_strerror(code);
    if (code == CURLE_OPERATION_TIMEDOUT && misdated_timeout(cause)) cause = timed_out_text();
    return transport_error(url, classify(code), cause);
  }

  // A request that waited for its endpoint's first connection and ran out of
  // time once it left the wait: curl's text then counts from the end of the
  // wait ("Connection timed out after 3 milliseconds") or names a resolve
  // that never ran ("Failed to resolve host ... with timeout after 0 ms").
  // True when the request's own timeout has passed and the text does not
  // say so.
  bool misdated_timeout(std::string_view cause) const {
    if (!timeout()) return false;
    const auto ms = elapsed();
    // Not yet the request's timeout (a connect timeout, say): curl's words
    // stand. The slack covers the requests queued a moment after the first.
    if (ms + std::chrono::milliseconds(5) < *timeout()) return false;
    constexpr std::string_view kAfter = " after ";
    const auto at = cause.find(kAfter);
    if (at == std::string_view::npos) return true;
    const char* first = cause.data() + at + kAfter.size();
    const char* last = cause.data() + cause.size();
    long said = 0;
    const auto [end, ec] = std::from_chars(first, last, said);
    if (ec != std::errc{}) return true;
    return !std::string_view(end, static_cast<std::size_t>(last - end)).starts_with(" milliseconds") ||
           ms.count() - said > 100;
  }

  std::chrono::milliseconds elapsed() const {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
  }

  // curl's own words for a request timeout, for the ones the engine ends or
  // whose text curl misdates: one that never had a connection ready timed
  // out connecting, as the connection it waited for did.
  std::string timed_out_text() const {
    const auto ms = elapsed();
    curl_off_t ready = 0;
    if (easy) curl_easy_getinfo(easy, CURLINFO_PRETRANSFER_TIME_T, &ready);
    // One still waiting in the clear for a connection that never came free
    // gets the words of the requests it waited behind, as if it were sent.
    if (ready <= 0 && !(held && line->clear))
      return "Connection timed out after " + std::to_string(ms.count()) + " milliseconds";
    const std::size_t got = response.body.size() + drained;
    curl_off_t size = -1;
    if (easy) curl_easy_getinfo(easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &size);
    std::string text =
        "Operation timed out after " + std::to_string(ms.count()) + " milliseconds with " + std::to_string(got);
    if (size >= 0) text += " out of " + std::to_string(size);
    return text + " bytes received";
  }
};

// Idle connections kept open to one endpoint (they still close after curl's
// two minutes); well above the requests a worker has in flight.
constexpr std::size_t kMaxIdleConnections = 512;

// Connections in use to one host that one curl multi handle carries at a
// time; more go to another handle of that host. curl walks a host's whole
// connection list each time a transfer to it starts or leaves mid-way, so
// thousands of requests hung on an endpoint that answers nothing, one
// connection each, made every new request to it cost a walk of thousands.
// Requests waiting for a host's first connection hold none and do not count.
// Above what a healthy endpoint has in flight, so those keep one cache.
constexpr int kHostShare = 256;

// The engine ends a request still there this long after its timeout: curl
// checks the timeout only of requests that have a connection, and its own
// timer, due first, ends those with its own text.
constexpr std::chrono::milliseconds kTimeoutSlack{50};

// "scheme://authority" of a URL: the part curl keys its connections on.
std::string_view host_of(std::string_view url) {
  const auto sep = url.find("://");
  if (sep == std::string_view::npos) return url;
  return url.substr(0, url.find_first_of("/?#", sep + 3));
}

class EngineCore;

// One curl multi handle, its timer and its transfers, all to one host: curl
// walks a handle's whole list of requests waiting for a connection each time
// any of its transfers leaves, so thousands waiting on an endpoint that never
// finishes its handshake made every request to the others cost a walk of
// thousands. A host's first handle lives as long as the engine, keeping its
// idle connections; its others go once they carry nothing.
struct CurlMulti {
  EngineCore* core = nullptr;
  CURLM* handle = nullptr;
  std::string host;
  bool first_of_host = false;
  std::optional<std::chrono::steady_clock::time_point> timer;
  // Sockets curl watches: connections in use, new ones included (a request
  // has asked for its connection by the time it is added).
  int sockets = 0;
  std::size_t active = 0;
  long cache_limit = 0;
};

// The curl multi handles and the loop that drives them. The loop's thread
// holds a reference of its own, so the core stays valid even when the last
// client happens to go away on that very thread.
class EngineCore {
 public:
  EngineCore() {
    global_init();
    epoll_ = ::epoll_create1(EPOLL_CLOEXEC);
    wake_fd_ = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (epoll_ < 0 || wake_fd_ < 0) return;
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.fd = wake_fd_;
    if (::epoll_ctl(epoll_, EPOLL_CTL_ADD, wake_fd_, &ev) != 0) return;
    // curl is usable: checked once here rather than at the first request.
    CURLM* probe = curl_multi_init();
    if (!probe) return;
    curl_multi_cleanup(probe);
    ready_ = true;
  }

  ~EngineCore() {
    for (auto& [id, t] : active_)
      if (t->multi) curl_multi_remove_handle(t->multi->handle, t->easy);
    active_.clear();
    incoming_.clear();
    for (CURL* easy : spare_handles_) curl_easy_cleanup(easy);
    for (auto& m : multis_) curl_multi_cleanup(m->handle);
    if (wake_fd_ >= 0) ::close(wake_fd_);
    if (epoll_ >= 0) ::close(epoll_);
  }

  bool ok() const { return ready_; }

  void submit(std::unique_ptr<Transfer> t) {
    {
      std::lock_guard lock(mu_);
      incoming_.push_back(std::move(t));
    }
    // One wake-up serves every submission until the loop takes them.
    if (!wake_pending_.exchange(true, std::memory_order_acq_rel)) wake();
  }

  // Loop thread: an easy handle for a transfer about to be sent, a used one
  // when there is one (its buffers stay allocated; curl_easy_reset cleared
  // its options), else new.
  CURL* take_handle() {
    if (spare_handles_.empty()) return curl_easy_init();
    CURL* easy = spare_handles_.back();
    spare_handles_.pop_back();
    return easy;
  }

  void cancel(std::uint64_t id) {
    {
      std::lock_guard lock(mu_);
      cancels_.push_back(id);
    }
    wake();
  }

  void stop() {
    {
      std::lock_guard lock(mu_);
      stopping_ = true;
    }
    wake();
  }

  std::uint64_t next_id() { return ++ids_; }

  void run() {
    // A peer closing a TLS connection under us must not end the process.
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);

    std::vector<epoll_event> events(256);
    for (;;) {
      std::vector<std::unique_ptr<Transfer>> incoming;
      std::vector<std::uint64_t> cancels;
      wake_pending_.store(false, std::memory_order_release);
      {
        std::lock_guard lock(mu_);
        if (stopping_) return;
        incoming.swap(incoming_);
        cancels.swap(cancels_);
      }
      for (auto& t : incoming) start(std::move(t));
      finish_ended();  // those that ended as they were sent, before any cancel or wait
      for (std::uint64_t id : cancels) abort(id);
      for (auto& m : multis_) set_cache_limit(*m);

      // Adding a transfer arms curl's timer at once, so the next wait is
      // short when there is work.
      int wait_ms = 1000;
      auto wait_until = [&](std::chrono::steady_clock::time_point at) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(at - std::chrono::steady_clock::now());
        wait_ms = std::min(wait_ms, static_cast<int>(std::clamp<std::int64_t>(left.count(), 0, 1000)));
      };
      for (auto& m : multis_) {
        if (m->timer) wait_until(*m->timer);
      }
      if (!deadlines_.empty()) wait_until(deadlines_.begin()->first);
      const int n = ::epoll_wait(epoll_, events.data(), static_cast<int>(events.size()), wait_ms);
      int running = 0;
      for (int i = 0; i < n; ++i) {
        const int fd = events[i].data.fd;
        if (fd == wake_fd_) {
          std::uint64_t count = 0;
          (void)!::read(wake_fd_, &count, sizeof count);
          continue;
        }
        auto owner = socket_owner_.find(fd);
        if (owner == socket_owner_.end()) {
          ::epoll_ctl(epoll_, EPOLL_CTL_DEL, fd, nullptr);  // no handle wants it any more
          continue;
        }
        int bits = 0;
        if (events[i].events & EPOLLIN) bits |= CURL_CSELECT_IN;
        if (events[i].events & EPOLLOUT) bits |= CURL_CSELECT_OUT;
        if (events[i].events & (EPOLLERR | EPOLLHUP)) bits |= CURL_CSELECT_ERR;
        CurlMulti* m = owner->second;
        curl_multi_socket_action(m->handle, fd, bits, &running);
        collect_ended(*m);
      }
      const auto now = std::chrono::steady_clock::now();
      for (auto& m : multis_) {
        if (m->timer && *m->timer <= now) {
          m->timer.reset();  // curl sets it anew as it needs
          curl_multi_socket_action(m->handle, CURL_SOCKET_TIMEOUT, 0, &running);
        }
      }
      for (auto& m : multis_) collect_ended(*m);
      finish_ended();
      expire_overdue(now);
      release_held();
      drop_idle_multis();
    }
  }

 private:
  void wake() {
    const std::uint64_t one = 1;
    (void)!::write(wake_fd_, &one, sizeof one);
  }

  CurlMulti* add_multi(const std::string& host, bool first_of_host) {
    CURLM* handle = curl_multi_init();
    if (!handle) return nullptr;
    auto m = std::make_unique<CurlMulti>();
    m->core = this;
    m->handle = handle;
    m->host = host;
    m->first_of_host = first_of_host;
    // Driven by socket events: curl_multi_perform visits every transfer in
    // flight on each call (a poll of its socket each), so a few thousand
    // requests hung on a dead endpoint made every turn of the loop cost
    // thousands of system calls and slowed every other request.
    curl_multi_setopt(handle, CURLMOPT_SOCKETFUNCTION, &EngineCore::on_socket);
    curl_multi_setopt(handle, CURLMOPT_SOCKETDATA, m.get());
    curl_multi_setopt(handle, CURLMOPT_TIMERFUNCTION, &EngineCore::on_timer);
    curl_multi_setopt(handle, CURLMOPT_TIMERDATA, m.get());
    // curl's own cap is 100 streams per HTTP/2 connection, and each request
    // beyond it opened a connection of its own; the server's setting still
    // bounds it. A worker has about two requests per delivery in flight to an
    // endpoint.
    curl_multi_setopt(handle, CURLMOPT_MAX_CONCURRENT_STREAMS, 1000L);
    // curl's own cache size follows the handles in flight (4 per handle), so
    // after a burst every returning connection beyond that was closed, and
    // the next burst paid for new ones (a handshake each over TLS).
    set_cache_limit(*m);
    multis_.push_back(std::move(m));
    return multis_.back().get();
  }

  // The first handle of `host` with room for one more transfer to it.
  CurlMulti* multi_for(const std::string& host) {
    CurlMulti* first = nullptr;
    for (auto& m : multis_) {
      if (m->host != host) continue;
      if (m->sockets < kHostShare) return m.get();
      if (!first) first = m.get();
    }
    if (CurlMulti* m = add_multi(host, first == nullptr)) return m;
    return first;
  }

  void start(std::unique_ptr<Transfer> t) {
    Transfer& tr = *t;
    auto [line, fresh] = lines_.try_emplace(std::string(host_of(tr.url)));
    if (fresh) {
      line->second.host = line->first;
      line->second.clear = !tr.pipewait;
      line->second.limit = kFirstConnections;
    }
    tr.line = &line->second;
    tr.started = std::chrono::steady_clock::now();
    std::uint64_t id = tr.id;
    const bool hold = !has_room(*tr.line);
    // curl's timer, due first, ends a request it has had from the start with
    // its own text; one that waits here first in the clear is ours to end on
    // time.
    if (tr.timeout()) {
      const auto slack = hold && tr.line->clear ? std::chrono::milliseconds{0} : kTimeoutSlack;
      tr.deadline = deadlines_.emplace(tr.started + *tr.timeout() + slack, id);
    }
    bool early = tr.cancel_flag && tr.cancel_flag->load();
    active_[id] = std::move(t);
    // Cancelled between arming the slot and reaching this thread.
    if (early) return abort(id);
    if (hold) {
      tr.held = tr.line->held.insert(tr.line->held.end(), &tr);
      return;
    }
    send(tr);
  }

  static bool has_room(const HostLine& line) {
    return line.clear ? line.in_curl < line.limit : line.unsent < kMaxUnsent;
  }

  // Hands `t` to curl; it ends at once when curl will not take it.
  void send(Transfer& t) {
    t.easy = take_handle();
    if (!t.easy) return fail(t, TransportError::Kind::Internal, "curl_easy_init failed");
    if (CURLcode rc = t.configure(); rc != CURLE_OK) return fail(t, classify(rc), curl_easy_strerror(rc));
    CurlMulti* m = multi_for(t.line->host);
    CURLMcode mc = m ? curl_multi_add_handle(m->handle, t.easy) : CURLM_OUT_OF_MEMORY;
    if (mc != CURLM_OK) return fail(t, TransportError::Kind::Internal, curl_multi_strerror(mc));
    ++m->active;
    t.multi = m;
    ++t.line->in_curl;
    ++t.line->unsent;  // a request goes to curl once, before its connection
    // Sent at once, in the order the requests came whatever their hosts: the
    // requests of one fan-out go out together, and none of its endpoints
    // lags behind the others' handles.
    int running = 0;
    curl_multi_socket_action(m->handle, CURL_SOCKET_TIMEOUT, 0, &running);
    collect_ended(*m);
  }

  // Ends `t`, which curl did not take.
  void fail(Transfer& t, TransportError::Kind kind, std::string_view cause) {
    std::unique_ptr<Transfer> failed = take(t.id);
    detach(*failed);
    auto r = transport_error(failed->url, kind, std::string(cause));
    recycle(*failed);
    auto done = std::move(failed->done);
    failed.reset();
    if (done) done(false, std::move(r));
  }

  // Held requests go to curl as the ones there get connections or end, the
  // newest first: the request that opened the hung first connection owns it,
  // and when it ends curl hands the wait to another that opens a new one, so
  // one that would time out soon after would cost a connection each time.
  // A clear host's limit rises only for those still waiting once the
  // connections that came free have taken theirs.
  void release_held() {
    for (auto& [_, line] : lines_) {
      for (;;) {
        while (!line.held.empty() && has_room(line)) {
          Transfer* t = line.held.back();
          line.held.pop_back();
          t->held.reset();
          send(*t);
        }
        if (!line.clear || line.held.empty() || line.answers == 0) break;
        line.limit = line.in_curl + static_cast<int>(line.held.size());
        line.answers = 0;
      }
    }
  }

  // A request that ran out of time on its connection in the clear halves its
  // host's limit: an endpoint that answered and then stopped keeps a few
  // connections hung, not the many it once needed.
  static void note_timeout(const Transfer& t) {
    if (t.multi && t.line->clear) t.line->limit = std::max(kFirstConnections, t.line->limit / 2);
  }

  // Takes `t` out of its multi handle or its host's held requests (the
  // transfer stays ours).
  void detach(Transfer& t) {
    if (t.held) {
      t.line->held.erase(*t.held);
      t.held.reset();
    }
    if (t.multi) {
      curl_multi_remove_handle(t.multi->handle, t.easy);
      --t.multi->active;
      --t.line->in_curl;
      if (!t.sent) --t.line->unsent;
    }
    if (t.deadline) {
      deadlines_.erase(*t.deadline);
      t.deadline.reset();
    }
    t.multi = nullptr;
  }

  // Extra handles that carry nothing go, with their idle connections: those
  // are to a host that had more in flight than one handle takes.
  void drop_idle_multis() {
    for (std::size_t i = multis_.size(); i-- > 0;) {
      CurlMulti* m = multis_[i].get();
      if (m->active != 0 || m->first_of_host) continue;
      curl_multi_cleanup(m->handle);
      std::erase_if(socket_owner_, [m](const auto& entry) { return entry.second == m; });
      multis_.erase(multis_.begin() + static_cast<std::ptrdiff_t>(i));
    }
  }

  // curl's wishes for its sockets, kept in our epoll set. A socket curl has
  // not seen before carries no mark yet; it is added, the others changed.
  static int on_socket(CURL*, curl_socket_t fd, int what, void* multi, void* mark) {
    auto* owner = static_cast<CurlMulti*>(multi);
    EngineCore* core = owner->core;
    if (what == CURL_POLL_REMOVE) {
      // Unless another handle has the number by now.
      auto it = core->socket_owner_.find(fd);
      if (it != core->socket_owner_.end() && it->second != owner) return 0;
      ::epoll_ctl(core->epoll_, EPOLL_CTL_DEL, fd, nullptr);
      if (it != core->socket_owner_.end()) {
        --owner->sockets;
        core->socket_owner_.erase(it);
      }
      return 0;
    }
    epoll_event ev{};
    ev.events = ((what & CURL_POLL_IN) ? EPOLLIN : 0u) | ((what & CURL_POLL_OUT) ? EPOLLOUT : 0u);
    ev.data.fd = fd;
    if (mark && ::epoll_ctl(core->epoll_, EPOLL_CTL_MOD, fd, &ev) == 0) return 0;
    // Not in the set yet, or no longer (a number reused without a removal).
    if (::epoll_ctl(core->epoll_, EPOLL_CTL_ADD, fd, &ev) != 0 && errno == EEXIST) {
      ::epoll_ctl(core->epoll_, EPOLL_CTL_MOD, fd, &ev);
    }
    CurlMulti*& entry = core->socket_owner_[fd];
    if (entry) --entry->sockets;  // a number reused without a removal
    entry = owner;
    ++owner->sockets;
    curl_multi_assign(owner->handle, fd, core);
    return 0;
  }

  // -1 clears curl's timer; 0 asks for an action as soon as possible.
  static int on_timer(CURLM*, long timeout_ms, void* multi) {
    auto* m = static_cast<CurlMulti*>(multi);
    if (timeout_ms < 0) {
      m->timer.reset();
    } else {
      m->timer = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    }
    return 0;
  }

  // curl counts the connections of transfers in flight against its cache
  // limit too, and once over it closes the oldest idle connection each time
  // a transfer ends. Requests hung on a dead endpoint would so push every
  // healthy endpoint's idle connections out, one new connection per request;
  // the limit follows the transfers in flight, so that it bounds idle ones.
  void set_cache_limit(CurlMulti& m) {
    const long limit = static_cast<long>(m.active + kMaxIdleConnections);
    if (limit == m.cache_limit) return;
    curl_multi_setopt(m.handle, CURLMOPT_MAXCONNECTS, limit);
    m.cache_limit = limit;
  }

  // Noted in the order curl ended them, whatever their hosts (the first
  // answer of a fan-out is the one that wins it), and handed back together
  // at the end of the loop's turn.
  void collect_ended(CurlMulti& m) {
    int left = 0;
    while (CURLMsg* msg = curl_multi_info_read(m.handle, &left)) {
      if (msg->msg != CURLMSG_DONE) continue;
      void* t = nullptr;
      curl_easy_getinfo(msg->easy_handle, CURLINFO_PRIVATE, &t);
      if (t) ended_.emplace_back(static_cast<Transfer*>(t)->id, msg->data.result);
    }
  }

  void finish_ended() {
    for (auto [id, code] : ended_) finish(id, code);
    ended_.clear();
  }

  void finish(std::uint64_t id, CURLcode code) {
    std::unique_ptr<Transfer> t = take(id);
    if (!t) return;  // aborted since
    if (code == CURLE_OPERATION_TIMEDOUT) note_timeout(*t);
    detach(*t);
    if (!t->done) {  // handed over on its head; the drain is over
      recycle(*t);
      return;
    }
    auto result = t->outcome(code);
    auto done = std::move(t->done);
    recycle(*t);
    t.reset();
    done(false, std::move(result));
  }

  // Loop thread, after the handle left the multi handle.
  void recycle(Transfer& t) {
    // About the requests a worker has in flight at once, so a burst finds
    // handles to reuse (a few KB each while spare).
    constexpr std::size_t kMaxSpareHandles = 256;
    if (!t.easy) return;  // never sent
    curl_easy_reset(t.easy);
    // The reset turns curl's own SIGPIPE handling back on, and a handle it
    // then cleans up costs three sigaction calls; this thread blocks SIGPIPE.
    curl_easy_setopt(t.easy, CURLOPT_NOSIGNAL, 1L);
    if (spare_handles_.size() >= kMaxSpareHandles) return;  // ~Transfer cleans it up
    spare_handles_.push_back(t.easy);
    t.easy = nullptr;
  }

  // Takes transfer `id` out of the engine's books, before its end; null when
  // it has ended already.
  std::unique_ptr<Transfer> take(std::uint64_t id) {
    auto it = active_.find(id);
    if (it == active_.end()) return nullptr;
    std::unique_ptr<Transfer> t = std::move(it->second);
    active_.erase(it);
    return t;
  }

  void abort(std::uint64_t id) {
    if (auto found = active_.find(id); found != active_.end()) {
      Transfer& live = *found->second;
      // In the clear a request already sent is read to its end and its
      // answer dropped: closing its connection would cost a later request a
      // new one, and the answer is on its way. Its timeout bounds it; one
      // without a timeout is closed.
      if (live.line->clear && live.multi && live.sent && live.timeout()) {
        if (!live.done) return;  // a body drained already
        live.discarded = true;
        // Nobody reads what came of it; a br or zstd window stays charged.
        live.response.body = std::string();
        live.hold(0);
        return cancelled(live.url, std::exchange(live.done, nullptr));
      }
    }
    std::unique_ptr<Transfer> t = take(id);
    if (!t) return;  // already finished
    // Removed mid-way, an HTTP/1.1 transfer's connection is closed by curl,
    // so the server sees the client go; an HTTP/2 one's stream is reset and
    // the connection, shared with other streams, stays.
    detach(*t);
    recycle(*t);
    if (!t->done) return;  // its caller has the head already
    auto done = std::move(t->done);
    const std::string url = std::move(t->url);
    t.reset();
    cancelled(url, std::move(done));
  }

  static void cancelled(const std::string& url, Transfer::Done done) {
    if (log::enabled(log::Level::Debug, kTarget)) {
      log::write(log::Level::Debug, kTarget, {log::message("request cancelled"), log::text("url", redact_url(url))});
    }
    done(true, transport_error(url, TransportError::Kind::Cancelled, "request cancelled"));
  }

  // Ends the requests whose timeout curl has not: those still waiting for a
  // connection (curl looks at their clock only once they have one, so a
  // request queued behind an endpoint's hung first connection would wait for
  // that one's timeout, not its own).
  void expire_overdue(std::chrono::steady_clock::time_point now) {
    while (!deadlines_.empty() && deadlines_.begin()->first <= now) {
      std::unique_ptr<Transfer> t = take(deadlines_.begin()->second);
      if (!t) {  // cannot be: a transfer's entry goes with it
        deadlines_.erase(deadlines_.begin());
        continue;
      }
      auto err = transport_error(t->url, TransportError::Kind::Timeout, t->timed_out_text());
      note_timeout(*t);
      detach(*t);
      recycle(*t);
      if (!t->done) continue;  // a drained body: its caller has the head already
      auto done = std::move(t->done);
      t.reset();
      done(false, std::move(err));
    }
  }

  int epoll_ = -1;
  int wake_fd_ = -1;
  bool ready_ = false;
  std::mutex mu_;
  bool stopping_ = false;
  std::vector<std::unique_ptr<Transfer>> incoming_;
  std::vector<std::uint64_t> cancels_;
  std::atomic<std::uint64_t> ids_{0};
  std::atomic<bool> wake_pending_{false};
  // Loop thread only.
  std::vector<CURL*> spare_handles_;
  std::vector<std::unique_ptr<CurlMulti>> multis_;
  std::unordered_map<int, CurlMulti*> socket_owner_;       // the handle each socket in our epoll set is for
  std::vector<std::pair<std::uint64_t, CURLcode>> ended_;  // this turn's, see collect_ended
  // Request timeouts (plus the slack) and their transfers, soonest first.
  Deadlines deadlines_;
  std::unordered_map<std::uint64_t, std::unique_ptr<Transfer>> active_;  // in curl or held
  std::unordered_map<std::string, HostLine> lines_;
};

// A loop of its own, with its thread, for each host the process calls. curl
// decodes an answer within the read of its socket, up to 16 MiB of a bomb in
// one go, and on one thread for every host the healthy hosts' answers waited
// behind it, then came in together past their own share or their timeout.
// Now a host's decoding holds only its own answers. The hosts are the few in
// the settings; a host's loop lasts as long as the engine.
class Engine {
 public:
  Engine() {
    EngineCore probe;
    ok_ = probe.ok();
  }

  // The last client may go on a loop's own thread or on an io thread; those
  // loops then end by themselves (each holds its core), since waiting for
  // them there would stall that thread's tasks for as long as curl takes to
  // wind down.
  ~Engine() {
    const bool on_io_thread = runtime::on_worker_thread();
    for (auto& [host, loop] : loops_) loop.core->stop();
    for (auto& [host, loop] : loops_) {
      if (loop.thread.get_id() == std::this_thread::get_id() || on_io_thread) {
        loop.thread.detach();
      } else {
        loop.thread.join();
      }
    }
  }

  bool ok() const { return ok_; }

  // The loop of the host `url` names ("scheme://authority"), started at its
  // first request; null when it cannot be set up.
  std::shared_ptr<EngineCore> core_for(std::string_view url) {
    std::lock_guard lock(mu_);
    auto [it, fresh] = loops_.try_emplace(std::string(host_of(url)));
    if (!fresh) return it->second.core;
    auto core = std::make_shared<EngineCore>();
    if (!core->ok()) {
      loops_.erase(it);
      return nullptr;
    }
    it->second.core = core;
    it->second.thread = std::thread([core] {
      pthread_setname_np(pthread_self(), "ostrel-http");
      core->run();
    });
    return core;
  }

 private:
  struct Loop {
    std::shared_ptr<EngineCore> core;
    std::thread thread;
  };
  bool ok_ = false;
  std::mutex mu_;
  std::unordered_map<std::string, Loop> loops_;
};

// Clients created while another is alive share its engine, hence its thread
// and its connection cache; the engine goes when the last client does.
std::shared_ptr<Engine> shared_engine() {
  static std::mutex mu;
  static std::weak_ptr<Engine> current;
  std::lock_guard lock(mu);
  if (auto e = current.lock()) return e;
  auto e = std::make_shared<Engine>();
  if (!e->ok()) return nullptr;
  current = e;
  return e;
}

const char* env_nonempty(const char* name) {
  const char* v = std::getenv(name);
  return v && *v ? v : nullptr;
}

}  // namespace

void set_answer_budget(std::size_t bytes) { g_answer_share.store(bytes, std::memory_order_relaxed); }
std::size_t answer_budget() { return g_answer_share.load(std::memory_order_relaxed); }
std::size_t answer_bytes_held() { return g_answer_held.load(std::memory_order_relaxed); }

struct Client::Shared {
  std::shared_ptr<const EasySettings> settings;
  std::shared_ptr<Engine> engine;

  // The transfer for `req`, and in `core` the loop of its host, which it is
  // submitted to (and cancelled at).
  Result<std::unique_ptr<Transfer>> prepare(Request&& req, std::shared_ptr<EngineCore>& core) const;
};

std::string_view method_name(Method m) {
  switch (m) {
    case Method::Get: return "GET";
    case Method::Post: return "POST";
    case Method::Put: return "PUT";
    case Method::Delete: return "DELETE";
    case Method::Patch: return "PATCH";
    case Method::Head: return "HEAD";
  }
  return "GET";
}

std::string_view reason_phrase(int status) {
  switch (status) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 203: return "Non Authoritative Information";
    case 204: return "No Content";
    case 205: return "Reset Content";
    case 206: return "Partial Content";
    case 300: return "Multiple Choices";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 402: return "Payment Required";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 407: return "Proxy Authentication Required";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Payload Too Large";
    case 414: return "URI Too Long";
    case 415: return "Unsupported Media Type";
    case 416: return "Range Not Satisfiable";
    case 417: return "Expectation Failed";
    case 418: return "I'm a teapot";
    case 421: return "Misdirected Request";
    case 422: return "Unprocessable Entity";
    case 425: return "Too Early";
    case 426: return "Upgrade Required";
    case 428: return "Precondition Required";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 451: return "Unavailable For Legal Reasons";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    case 511: return "Network Authentication Required";
    default: return "";
  }
}

std::string status_text(int status) {
  std::string out = std::to_string(status);
  auto phrase = reason_phrase(status);
  if (!phrase.empty()) {
    out += ' ';
    out += phrase;
  }
  return out;
}

std::optional<std::string_view> Response::header(std::string_view name) const {
  for (const auto& h : headers) {
    if (iequals(h.name, name)) return std::string_view(h.value);
  }
  return std::nullopt;
}

Status Response::error_for_status() const {
  if (success()) return {};
  const char* kind = status >= 500 ? "server" : status >= 400 ? "client" : "unexpected";
  return Error(std::string("HTTP status ") + kind + " error (" + status_text(status) + ") for url (" + redact_url(url) +
               ")");
}

std::string Response::debug() const {
  std::string hdrs = "{";
  for (std::size_t i = 0; i < headers.size(); ++i) {
    if (i) hdrs += ", ";
    hdrs += debug::quote(headers[i].name);
    hdrs += ": ";
    hdrs += debug::quote(headers[i].value);
  }
  hdrs += "}";
  return debug::Struct("Response")
      .field("url", debug::quote(redact_url(url)))
      .field("status", std::to_string(status))
      .field("headers", hdrs)
      .finish();
}

Result<std::unique_ptr<Transfer>> Client::Shared::prepare(Request&& req, std::shared_ptr<EngineCore>& core) const {
  const ClientOptions& options = settings->options;
  auto t = std::make_unique<Transfer>();
  t->url = std::move(req.url);
  t->body = std::move(req.body);
  t->method = req.method;
  t->settings = settings;
  // Over TLS a request that finds its endpoint's first connection still in
  // its handshake waits for it rather than opening one more: a burst to an
  // HTTP/2 endpoint then shares that one connection (ALPN says which at the
  // end of the handshake), and requests to an endpoint that accepts and never
  // answers no longer open a connection each. Not in the clear, where curl
  // would hold the others until the first answer.
  t->pipewait = scheme_of(t->url) == "https";

  // Headers: defaults first, a request header of the same name replaces one.
  Headers merged;
  for (const auto& d : options.default_headers) {
    bool overridden = false;
    for (const auto& h : req.headers) overridden = overridden || iequals(h.name, d.name);
    if (!overridden) merged.push_back(d);
  }
  merged.insert(merged.end(), req.headers.begin(), req.headers.end());
  bool has_expect = false;
  for (const auto& h : merged) {
    if (!clean_header(h)) {
      return transport_error(t->url, TransportError::Kind::InvalidUrl, "invalid header " + debug::quote(h.name));
    }
    has_expect = has_expect || iequals(h.name, "Expect");
    // "Name;" is curl's way of sending a header with an empty value.
    std::string line = h.value.empty() ? h.name + ";" : h.name + ": " + h.value;
    t->header_list = curl_slist_append(t->header_list, line.c_str());
  }
  // No 100-continue round trip for larger bodies.
  if (!has_expect) t->header_list = curl_slist_append(t->header_list, "Expect:");
  core = engine->core_for(t->url);
  if (!core) return transport_error(t->url, TransportError::Kind::Internal, "the HTTP engine could not start a loop");
  t->id = core->next_id();
  return t;
}

CURLcode Transfer::configure() {
  const EasySettings& s = *settings;
  const ClientOptions& options = s.options;
  CURL* e = easy;
  CURLcode rc = CURLE_OK;
  auto set = [&](CURLoption opt, auto value) {
    if (rc == CURLE_OK) rc = curl_easy_setopt(e, opt, value);
  };
  set(CURLOPT_PRIVATE, static_cast<void*>(this));
  set(CURLOPT_URL, url.c_str());
  set(CURLOPT_PROTOCOLS_STR, "http,https");
  set(CURLOPT_NOSIGNAL, 1L);
  set(CURLOPT_NOPROXY, s.no_proxy.c_str());
  set(CURLOPT_ERRORBUFFER, errbuf);
  set(CURLOPT_WRITEFUNCTION, &Transfer::on_body);
  set(CURLOPT_WRITEDATA, this);
  set(CURLOPT_HEADERFUNCTION, &Transfer::on_header);
  set(CURLOPT_HEADERDATA, this);
  set(CURLOPT_HTTPHEADER, header_list);
  set(CURLOPT_ACCEPT_ENCODING, "");
  set(CURLOPT_HTTP_VERSION,
      options.version == HttpVersion::Http1_1 ? long(CURL_HTTP_VERSION_1_1) : long(CURL_HTTP_VERSION_2TLS));
  if (pipewait) set(CURLOPT_PIPEWAIT, 1L);
  set(CURLOPT_PREREQFUNCTION, &Transfer::on_connection);
  set(CURLOPT_PREREQDATA, this);
  set(CURLOPT_SSL_VERIFYPEER, 1L);
  set(CURLOPT_SSL_VERIFYHOST, 2L);
  if (s.ca_file) set(CURLOPT_CAINFO, s.ca_file->c_str());
  if (s.ca_dir) {
    set(CURLOPT_CAPATH, s.ca_dir->c_str());
  } else if (s.replace_store) {
    set(CURLOPT_CAPATH, static_cast<const char*>(nullptr));
  }
  if (!options.user_agent.empty()) set(CURLOPT_USERAGENT, options.user_agent.c_str());
  if (options.timeout) set(CURLOPT_TIMEOUT_MS, static_cast<long>(options.timeout->count()));
  if (options.connect_timeout) {
    set(CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(options.connect_timeout->count()));
  }
  if (options.follow_redirects) {
    set(CURLOPT_FOLLOWLOCATION, 1L);
    set(CURLOPT_MAXREDIRS, 10L);
    // The header check in on_header names the refusal; this is curl's own guard.
    set(CURLOPT_REDIR_PROTOCOLS_STR, scheme_of(url) == "https" ? "https" : "http,https");
  }
  // An announced size above the limit fails before any of the body is read;
  // not for success on the head, where the body does not matter.
  if (!options.success_on_head && !options.head_only) {
    set(CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(options.max_body_bytes));
  }
  switch (method) {
    case Method::Get: set(CURLOPT_HTTPGET, 1L); break;
    case Method::Head: set(CURLOPT_NOBODY, 1L); break;
    case Method::Post: set(CURLOPT_POST, 1L); break;
    default: set(CURLOPT_CUSTOMREQUEST, method_name(method).data()); break;
  }
  if (method == Method::Post || method == Method::Put || method == Method::Patch ||
      (method == Method::Delete && !body.empty())) {
    set(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    set(CURLOPT_POSTFIELDS, body.data());
  }
  return rc;
}

Result<Client> Client::create(ClientOptions options) {
  auto engine = shared_engine();
  if (!engine) return Error("failed to set up the HTTP client", {"curl_multi_init failed"});
  auto settings = std::make_shared<EasySettings>();
  if (!options.ca_file.empty() || !options.ca_dir.empty()) {
    if (!options.ca_file.empty()) settings->ca_file = options.ca_file;
    if (!options.ca_dir.empty()) settings->ca_dir = options.ca_dir;
    settings->replace_store = true;
  } else {
    if (const char* f = env_nonempty("SSL_CERT_FILE")) settings->ca_file = f;
    if (const char* d = env_nonempty("SSL_CERT_DIR")) settings->ca_dir = d;
  }
  // Loopback never goes through a proxy from the environment.
  const char* env_np = env_nonempty("no_proxy");
  if (!env_np) env_np = env_nonempty("NO_PROXY");
  settings->no_proxy = env_np ? env_np : "";
  if (settings->no_proxy != "*") {
    if (!settings->no_proxy.empty()) settings->no_proxy += ",";
    settings->no_proxy += "localhost,127.0.0.1,::1";
  }
  settings->options = std::move(options);
  auto shared = std::make_shared<Shared>();
  shared->engine = std::move(engine);
  shared->settings = std::move(settings);
  return Client(std::move(shared));
}

const ClientOptions& Client::options() const { return shared_->settings->options; }

asio::awaitable<Result<Response>> Client::send(Request request) {
  auto shared = shared_;  // the engine outlives the transfer
  std::shared_ptr<EngineCore> core;
  auto prepared = shared->prepare(std::move(request), core);
  if (!prepared) co_return std::move(prepared).error();
  std::unique_ptr<Transfer> transfer = std::move(prepared).value();

  auto initiate = [&core, &transfer](auto handler) {
    using H = decltype(handler);
    auto slot = asio::get_associated_cancellation_slot(handler);
    auto home = std::make_shared<runtime::detail::Home>(runtime::detail::Home::of(handler));
    auto h = std::make_shared<H>(std::move(handler));
    transfer->done = [h, home](bool cancelled, Result<Response> r) mutable {
      std::move(*home).post([h, cancelled, r = std::move(r)]() mutable {
        boost::system::error_code ec;
        if (cancelled) ec = asio::error::operation_aborted;
        (*h)(ec, std::move(r));
      });
    };
    if (slot.is_connected()) {
      auto flag = std::make_shared<std::atomic<bool>>(false);
      transfer->cancel_flag = flag;
      slot.assign([weak = std::weak_ptr<EngineCore>(core), id = transfer->id, flag](asio::cancellation_type_t) {
        flag->store(true);
        if (auto home = weak.lock()) home->cancel(id);
      });
    }
    core->submit(std::move(transfer));
  };
  co_return co_await asio::async_initiate<const asio::use_awaitable_t<>&,
                                          void(boost::system::error_code, Result<Response>)>(initiate,
                                                                                             asio::use_awaitable);
}

asio::awaitable<Result<Response>> Client::get(std::string url, Headers headers) {
  co_return co_await send(Request(Method::Get, std::move(url), std::move(headers)));
}

asio::awaitable<Result<Response>> Client::post(std::string url, std::string body, Headers headers) {
  co_return co_await send(Request(Method::Post, std::move(url), std::move(headers), std::move(body)));
}

Result<Response> Client::send_blocking(Request request) {
  if (runtime::on_worker_thread()) {
    // Waiting here would stall every task of this io thread.
    return transport_error(request.url, TransportError::Kind::Internal,
                           "blocking request on an io thread; use send() or a blocking section");
  }
  auto shared = shared_;
  std::shared_ptr<EngineCore> core;
  auto prepared = shared->prepare(std::move(request), core);
  if (!prepared) return std::move(prepared).error();
  std::unique_ptr<Transfer> transfer = std::move(prepared).value();
  auto promise = std::make_shared<std::promise<Result<Response>>>();
  auto future = promise->get_future();
  transfer->done = [promise](bool, Result<Response> r) { promise->set_value(std::move(r)); };
  std::string url = transfer->url;
  core->submit(std::move(transfer));
  try {
    return future.get();
  } catch (const std::future_error&) {
    return transport_error(url, TransportError::Kind::Cancelled, "the HTTP engine stopped");
  }
}

}  // namespace platform::http
