/*
 * Runs an HTTP/1.1 JSON-RPC server on loopback in a few epoll threads, plus a blocking client load
 * loop that measures it. Endpoints are bound first, then start() gives each thread one Loop with
 * its own epoll instance and its own listener per listening endpoint. Inside a loop, bytes go from
 * recv into a connection's input buffer, serve() cuts complete requests out of it, and answers
 * reach the output buffer at once or through a timer before flush() sends them. Loops share the
 * endpoints' atomic counters, the answer map and the mutex-guarded recorder, while connections and
 * timers belong to a single thread.
 */
#include "stub_node.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <deque>
#include <queue>
#include <stdexcept>
#include <string_view>
#include <unordered_map>

namespace bench_engine {

using Clock = std::chrono::steady_clock;

// The settings are filled in by add_endpoint and only read once the loops run. The counters are
// atomic because every loop thread updates them while counts() may read them.
struct StubNodes::Endpoint {
  EndpointMode mode = EndpointMode::Serve;
  std::chrono::milliseconds delay{0};
  std::string canned;  // Bomb: every answer
  std::uint16_t port = 0;
  std::vector<int> listeners;  // one per loop (Refuse: one bound socket)
  std::atomic<std::size_t> accepted{0};
  std::atomic<std::size_t> open{0};
  std::atomic<std::size_t> most_open{0};
  std::atomic<std::size_t> requests{0};
  std::unique_ptr<std::atomic<std::size_t>[]> per_method;  // answers' order, then "other"
};

namespace {

// Passes a non-negative result through, so a call can be wrapped in place. errno is read straight
// after the failing call, before anything else can overwrite it.
int must(int rc, const char* what) {
  if (rc < 0) throw std::runtime_error(std::string(what) + ": " + std::strerror(errno));
  return rc;
}

// Only `line` is lowered, so `name` must already be lower case: "Content-Length: 12" matches
// "content-length:".
bool iequals_prefix(std::string_view line, std::string_view name) {
  if (line.size() < name.size()) return false;
  for (std::size_t i = 0; i < name.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(line[i])) != name[i]) return false;
  return true;
}

// The raw JSON text of member `key` at the top of a small JSON-RPC body: a
// quoted string with its quotes, or a bare token.
std::string_view member_text(std::string_view body, std::string_view key) {
  // `key` comes with its quotes, so "id" does not match inside a longer member name. For
  // {"id":7,"method":"x"} the key "id" yields 7 and "method" yields "x" with its quotes.
  std::size_t at = body.find(key);
  if (at == std::string_view::npos) return {};
  at = body.find(':', at + key.size());
  if (at == std::string_view::npos) return {};
  ++at;
  while (at < body.size() && (body[at] == ' ' || body[at] == '\t')) ++at;
  if (at >= body.size()) return {};
  if (body[at] == '"') {
    std::size_t end = body.find('"', at + 1);
    if (end == std::string_view::npos) return {};
    return body.substr(at, end - at + 1);
  }
  std::size_t end = at;
  while (end < body.size() && body[end] != ',' && body[end] != '}' && body[end] != ' ') ++end;
  return body.substr(at, end - at);
}

}  // namespace

namespace {

// The JSON-RPC method of a request body, without its quotes.
std::string_view method_of(std::string_view body) {
  std::string_view method = member_text(body, "\"method\"");
  // Drops the first and last character, which are the quotes of a string value. An empty result
  // from a missing member is left alone.
  if (method.size() >= 2) method = method.substr(1, method.size() - 2);
  return method;
}

// The answer with `result` (null: the method has none) to the request `body`.
std::string answer_json(const std::string* result, std::string_view body) {
  std::string_view id = member_text(body, "\"id\"");
  // A request without an id is answered with a null id. Otherwise the raw text is echoed, so a
  // string id keeps its quotes and a number stays a number.
  if (id.empty()) id = "null";
  std::string json;
  if (result) {
    // The fixed text around the result takes 33 characters, so 48 leaves 15 for the id before the
    // string has to grow.
    json.reserve(result->size() + 48);
    json.append("{\"jsonrpc\":\"2.0\",\"result\":").append(*result).append(",\"id\":").append(id).append("}");
  } else {
    json.append("{\"jsonrpc\":\"2.0\",\"error\":{\"code\":-32601,\"message\":\"Method not found\"},\"id\":")
        .append(id)
        .append("}");
  }
  return json;
}

}  // namespace

std::string rpc_answer(const std::map<std::string, std::string>& answers, std::string_view body) {
  auto found = answers.find(std::string(method_of(body)));
  return answer_json(found == answers.end() ? nullptr : &found->second, body);
}

// One thread's event loop. It needs no lock for its own connections and timers, since a connection
// stays with the loop that accepted it.
struct StubNodes::Loop {
  struct Conn {
    int fd = -1;
    Endpoint* endpoint = nullptr;
    std::string in;
    std::string out;
    bool continued = false;  // "100 Continue" sent for the request being read
    bool want_write = false;
  };
  // Holds the connection's id rather than a pointer, because the connection may be closed before
  // the answer is due.
  struct Due {
    Clock::time_point at;
    std::uint64_t conn;
    std::string answer;
    // With std::greater this turns the priority queue into a min-heap, so top() is the earliest
    // answer due.
    bool operator>(const Due& o) const { return at > o.at; }
  };

  int epfd = -1;
  const std::map<std::string, std::string>* answers = nullptr;
  StubNodes::Recorder* recorder = nullptr;
  std::vector<std::string> method_names;
  std::unordered_map<std::uint64_t, Conn> conns;
  std::unordered_map<int, Endpoint*> listeners;  // listening fd -> endpoint
  std::priority_queue<Due, std::vector<Due>, std::greater<>> timers;
  std::uint64_t next_id = 1;  // ids above 2^32 never collide with fds below
  static constexpr std::uint64_t kConnBase = 1ull << 32;

  // Destroys the Conn, so any reference to it is dead afterwards. An id that is already gone is
  // ignored.
  void close_conn(std::uint64_t id) {
    auto it = conns.find(id);
    if (it == conns.end()) return;
    ::close(it->second.fd);
    it->second.endpoint->open.fetch_sub(1, std::memory_order_relaxed);
    conns.erase(it);
  }

  // Sends as much as the socket takes. It may close the connection, so callers must not touch `c`
  // afterwards without looking the id up again.
  void flush(std::uint64_t id, Conn& c) {
    while (!c.out.empty()) {
      // MSG_NOSIGNAL turns a write to a closed peer into an error return instead of a SIGPIPE that
      // would end the process.
      ssize_t n = ::send(c.fd, c.out.data(), c.out.size(), MSG_NOSIGNAL);
      if (n > 0) {
        c.out.erase(0, static_cast<std::size_t>(n));
        continue;
      }
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
      close_conn(id);
      return;
    }
    // EPOLLOUT is asked for only while output is left over. Epoll is level-triggered here, so
    // leaving it on for an idle writable socket would wake the loop without pause.
    bool want = !c.out.empty();
    if (want != c.want_write) {
      epoll_event ev{};
      ev.events = EPOLLIN | (want ? EPOLLOUT : 0u);
      ev.data.u64 = id;
      epoll_ctl(epfd, EPOLL_CTL_MOD, c.fd, &ev);
      c.want_write = want;
    }
  }

  std::string answer_for(Endpoint& e, std::string_view body) {
    const std::string_view method = method_of(body);
    // One past the last name is the slot for methods without a prepared answer; it stays selected
    // when the search finds nothing.
    std::size_t index = method_names.size();
    for (std::size_t i = 0; i < method_names.size(); ++i) {
      if (method_names[i] == method) {
        index = i;
        break;
      }
    }
    e.per_method[index].fetch_add(1, std::memory_order_relaxed);
    if (recorder && method == recorder->method) {
      // The recorder is shared by all loops, so bodies from different threads are appended under
      // its mutex.
      std::lock_guard lock(recorder->mu);
      recorder->bodies.emplace_back(body);
    }
    const std::string json =
        answer_json(index < method_names.size() ? &answers->at(method_names[index]) : nullptr, body);
    std::string http = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
                       std::to_string(json.size()) + "\r\n\r\n";
    http += json;
    return http;
  }

  // Takes every complete request out of the connection's input.
  void serve(std::uint64_t id, Conn& c) {
    for (;;) {
      std::size_t head_end = c.in.find("\r\n\r\n");
      if (head_end == std::string::npos) return;
      std::string_view head(c.in.data(), head_end);
      std::size_t length = 0;
      bool expect = false;
      // Starts at the end of the request line, so only header lines are examined. Each round takes
      // the text between two line ends, or up to the end of the head for the last one.
      std::size_t pos = head.find("\r\n");
      while (pos != std::string_view::npos) {
        std::size_t next = head.find("\r\n", pos + 2);
        std::string_view line = head.substr(pos + 2, next == std::string_view::npos ? head.npos : next - pos - 2);
        if (iequals_prefix(line, "content-length:")) {
          // 15 is the length of "content-length:"; strtoull skips the space after it. Without this
          // header the length stays 0 and the request ends at its blank line.
          length = std::strtoull(std::string(line.substr(15)).c_str(), nullptr, 10);
        } else if (iequals_prefix(line, "expect:")) {
          expect = line.find("100") != std::string_view::npos;
        }
        pos = next;
      }
      // The head, its 4-byte blank-line mark and the body: a 100-byte head with Content-Length 50
      // makes 154 bytes.
      const std::size_t total = head_end + 4 + length;
      if (c.in.size() < total) {
        // A client that sent Expect may hold its body back until it sees this interim answer. The
        // flag keeps it from being sent again each time another piece of the body arrives.
        if (expect && !c.continued && c.endpoint->mode == EndpointMode::Serve) {
          c.out += "HTTP/1.1 100 Continue\r\n\r\n";
          c.continued = true;
          // flush may have destroyed `c`, which is why the function returns right after it.
          flush(id, c);
        }
        return;
      }
      c.continued = false;
      Endpoint& e = *c.endpoint;
      e.requests.fetch_add(1, std::memory_order_relaxed);
      if (e.mode == EndpointMode::Serve) {
        // The body is a view into c.in, so the answer has to be built before the request is erased
        // below.
        std::string answer = answer_for(e, std::string_view(c.in).substr(head_end + 4, length));
        if (e.delay.count() == 0) {
          c.out += answer;
        } else {
          timers.push(Due{Clock::now() + e.delay, id, std::move(answer)});
        }
      } else if (e.mode == EndpointMode::Bomb) {
        c.out += e.canned;
      }
      // Bytes after this request stay in the buffer, so the next round can serve a pipelined
      // request from the same read.
      c.in.erase(0, total);
    }
  }

  void on_readable(std::uint64_t id) {
    auto it = conns.find(id);
    if (it == conns.end()) return;
    Conn& c = it->second;
    char buf[16384];
    for (;;) {
      ssize_t n = ::recv(c.fd, buf, sizeof buf, 0);
      if (n > 0) {
        c.in.append(buf, static_cast<std::size_t>(n));
        // A short read most likely emptied the socket, which saves one recv call. If more has
        // arrived, level-triggered epoll reports the descriptor again.
        if (static_cast<std::size_t>(n) < sizeof buf) break;
        continue;
      }
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
      close_conn(id);
      return;
    }
    serve(id, c);
    // serve() can close the connection through flush, so the id is checked before `c` is used
    // again.
    if (conns.count(id)) flush(id, c);
  }

  void on_accept(int lfd, Endpoint* e) {
    for (;;) {
      int fd = ::accept4(lfd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
      if (fd < 0) return;
      e->accepted.fetch_add(1, std::memory_order_relaxed);
      // fetch_add returns the old value, hence the + 1. The loop below raises the peak unless
      // another thread has already stored one as high; a failed exchange reloads `most`.
      const std::size_t open = e->open.fetch_add(1, std::memory_order_relaxed) + 1;
      std::size_t most = e->most_open.load(std::memory_order_relaxed);
      while (open > most && !e->most_open.compare_exchange_weak(most, open, std::memory_order_relaxed)) {
      }
      int one = 1;
      setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      // Ids are not reused, unlike descriptors, so a delayed answer for a closed connection cannot
      // reach a newer one that got the same fd number.
      std::uint64_t id = kConnBase + next_id++;
      Conn& c = conns[id];
      c.fd = fd;
      c.endpoint = e;
      epoll_event ev{};
      ev.events = EPOLLIN;
      ev.data.u64 = id;
      epoll_ctl(epfd, EPOLL_CTL_ADD, fd, &ev);
    }
  }

  void fire_timers() {
    const auto now = Clock::now();
    while (!timers.empty() && timers.top().at <= now) {
      // top() is const, so the cast lets the answer be moved out instead of copied. The due time
      // stays intact, and pop() follows at once.
      Due d = std::move(const_cast<Due&>(timers.top()));
      timers.pop();
      auto it = conns.find(d.conn);
      // The connection was closed while its answer waited, so the answer is dropped.
      if (it == conns.end()) continue;
      it->second.out += d.answer;
      flush(d.conn, it->second);
    }
  }

  void run(const std::atomic<bool>& stop) {
    epoll_event events[128];
    while (!stop.load(std::memory_order_relaxed)) {
      // The wait is capped at 100 ms so that an idle loop still notices the stop flag soon.
      int timeout = 100;
      if (!timers.empty()) {
        auto wait = std::chrono::duration_cast<std::chrono::microseconds>(timers.top().at - Clock::now()).count();
        // Rounds up to whole milliseconds, so the loop does not wake early and spin: 1500 us left
        // gives 2 ms. An answer already due gives 0, which polls without waiting.
        timeout = wait <= 0 ? 0 : static_cast<int>(std::min<long long>((wait + 999) / 1000, 100));
      }
      int n = epoll_wait(epfd, events, 128, timeout);
      for (int i = 0; i < n; ++i) {
        const std::uint64_t key = events[i].data.u64;
        // Keys below kConnBase are listening descriptors and the rest are connection ids, so one
        // 64-bit field tells both kinds apart.
        if (key < kConnBase) {
          int lfd = static_cast<int>(key);
          on_accept(lfd, listeners.at(lfd));
          continue;
        }
        if (events[i].events & (EPOLLIN | EPOLLHUP | EPOLLERR)) on_readable(key);
        if (events[i].events & EPOLLOUT) {
          // Looked up afresh because on_readable may just have closed this connection.
          auto it = conns.find(key);
          if (it != conns.end()) flush(key, it->second);
        }
      }
      fire_timers();
    }
    for (auto& [id, c] : conns) ::close(c.fd);
    conns.clear();
  }
};

StubNodes::StubNodes(std::size_t threads, std::map<std::string, std::string> answers)
    : threads_(std::max<std::size_t>(threads, 1)), answers_(std::move(answers)) {}

StubNodes::~StubNodes() {
  // The threads are joined before any descriptor is closed, since they use the epoll instances and
  // listeners until they return.
  stop_ = true;
  for (auto& t : workers_) t.join();
  for (auto& l : loops_)
    if (l->epfd >= 0) ::close(l->epfd);
  for (auto& e : endpoints_)
    for (int fd : e->listeners) ::close(fd);
}

void StubNodes::record(std::string method) {
  // start() hands the recorder's pointer to the loops, so a later call is ignored rather than
  // replacing an object they use.
  if (started_) return;
  recorder_ = std::make_unique<Recorder>();
  recorder_->method = std::move(method);
}

std::vector<std::string> StubNodes::recorded() const {
  if (!recorder_) return {};
  std::lock_guard lock(recorder_->mu);
  return recorder_->bodies;
}

std::size_t StubNodes::add_endpoint(EndpointMode mode, std::chrono::milliseconds delay, std::string canned) {
  auto e = std::make_unique<Endpoint>();
  e->mode = mode;
  e->delay = delay;
  e->canned = std::move(canned);
  // One counter per answer plus a last one for other methods. make_unique value-initialises the
  // array, so the counts begin at zero.
  e->per_method = std::make_unique<std::atomic<std::size_t>[]>(answers_.size() + 1);
  const std::size_t sockets = mode == EndpointMode::Refuse ? 1 : threads_;
  for (std::size_t i = 0; i < sockets; ++i) {
    int fd = must(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0), "socket");
    int one = 1;
    // Must be set on each socket before bind, as it lets one listener per thread share the port
    // and the kernel spread connections among them.
    setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(e->port);
    must(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), "bind");
    // The first socket binds port 0 and the kernel picks a free port. Reading it back makes the
    // endpoint's remaining sockets bind that same port.
    if (e->port == 0) {
      socklen_t len = sizeof a;
      getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
      e->port = ntohs(a.sin_port);
    }
    // Refuse: bound, never listening, so connects get a reset.
    if (mode != EndpointMode::Refuse) must(::listen(fd, 1024), "listen");
    e->listeners.push_back(fd);
  }
  endpoints_.push_back(std::move(e));
  return endpoints_.size() - 1;
}

void StubNodes::start() {
  if (started_) return;
  started_ = true;
  std::vector<std::string> names;
  // The names follow the map's sorted order, which counts() walks too; that is what ties each
  // per_method index to its method.
  for (const auto& [name, result] : answers_) names.push_back(name);
  for (std::size_t t = 0; t < threads_; ++t) {
    auto loop = std::make_unique<Loop>();
    loop->epfd = must(epoll_create1(EPOLL_CLOEXEC), "epoll_create1");
    loop->answers = &answers_;
    loop->recorder = recorder_.get();
    loop->method_names = names;
    for (auto& e : endpoints_) {
      if (e->mode == EndpointMode::Refuse) continue;
      int lfd = e->listeners[t];
      loop->listeners[lfd] = e.get();
      epoll_event ev{};
      ev.events = EPOLLIN;
      ev.data.u64 = static_cast<std::uint64_t>(lfd);
      epoll_ctl(loop->epfd, EPOLL_CTL_ADD, lfd, &ev);
    }
    loops_.push_back(std::move(loop));
  }
  // Threads start only after every loop is set up, so a failed epoll_create1 throws before any
  // worker exists.
  for (auto& l : loops_) workers_.emplace_back([this, loop = l.get()] { loop->run(stop_); });
}

std::uint16_t StubNodes::port(std::size_t endpoint) const { return endpoints_.at(endpoint)->port; }

std::string StubNodes::url(std::size_t endpoint) const {
  return "http://127.0.0.1:" + std::to_string(port(endpoint)) + "/";
}

EndpointCounts StubNodes::counts(std::size_t endpoint) const {
  const Endpoint& e = *endpoints_.at(endpoint);
  EndpointCounts c;
  // The most open first: it never passes the accepted count read after it.
  c.most_open = e.most_open.load();
  c.accepted = e.accepted.load();
  c.requests = e.requests.load();
  std::size_t i = 0;
  // After the named methods `i` equals the number of answers, which is the index of the "other"
  // slot read next.
  for (const auto& [name, result] : answers_) c.methods[name] = e.per_method[i++].load();
  c.methods["other"] = e.per_method[i].load();
  return c;
}

double StubNodes::measure_capacity(std::size_t endpoint, std::size_t clients, std::chrono::milliseconds duration) {
  const std::string body =
      R"({"jsonrpc":"2.0","id":1,"method":"getAccountInfo","params":["9xQeWvG816bUx9EPjHmaT23yvVM2ZWbrrpZb9PusVFin",{"encoding":"base64+zstd","commitment":"confirmed"}]})";
  const std::string request =
      "POST / HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\nContent-Length: " +
      std::to_string(body.size()) + "\r\n\r\n" + body;
  const std::uint16_t p = port(endpoint);
  std::atomic<std::size_t> answered{0};
  const auto until = Clock::now() + duration;
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < clients; ++i) {
    // Capturing by reference is sound because the threads are joined before the function's locals
    // go away.
    threads.emplace_back([&] {
      int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      int one = 1;
      setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      a.sin_port = htons(p);
      if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(fd);
        return;
      }
      std::string in;
      char buf[16384];
      std::size_t local = 0;
      while (Clock::now() < until) {
        if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size())) break;
        // One answer: its head, then Content-Length bytes.
        bool done = false;
        while (!done) {
          std::size_t head = in.find("\r\n\r\n");
          if (head != std::string::npos) {
            std::size_t cl = in.find("Content-Length: ");
            // If the header is not found, `cl` is npos, which is not below `head`, so the length
            // falls back to 0. 16 is the length of "Content-Length: ".
            std::size_t len = cl < head ? std::strtoull(in.c_str() + cl + 16, nullptr, 10) : 0;
            if (in.size() >= head + 4 + len) {
              // Removes just this answer, so the next search for a head starts at the following
              // one.
              in.erase(0, head + 4 + len);
              done = true;
              continue;
            }
          }
          ssize_t n = ::recv(fd, buf, sizeof buf, 0);
          if (n <= 0) break;
          in.append(buf, static_cast<std::size_t>(n));
        }
        if (!done) break;
        // Counted per thread and added to the shared total once at the end, so the clients do not
        // contend for the atomic on each answer.
        ++local;
      }
      answered += local;
      ::close(fd);
    });
  }
  const auto began = Clock::now();
  for (auto& t : threads) t.join();
  // The time runs until the last client has finished, so it includes answers that arrive just
  // after `until`.
  const double seconds = std::chrono::duration<double>(Clock::now() - began).count();
  return static_cast<double>(answered.load()) / seconds;
}

}  // namespace bench_engine
