#pragma once
// A fast stand-in for the Quorix and chain JSON-RPC nodes: HTTP/1.1 with
// keep-alive on 127.0.0.1, served by a few epoll threads that share every
// port (SO_REUSEPORT), so that it is never what limits the worker.
//
// Each endpoint is one port and serves, refuses or black-holes:
//   Serve      answers every POST by its JSON-RPC method from prepared
//              bodies (the request's id echoed), after the endpoint's delay;
//              delayed answers wait on a timer, not a thread.
//   BlackHole  accepts and reads, never answers, never closes.
//   Refuse     a bound port nobody listens on: connect is refused.
//   Bomb       answers every POST with the same prepared raw HTTP answer (a
//              compressed body that decodes far past any limit, say).
// Methods without an answer get JSON-RPC "Method not found". The stub counts
// accepted connections (and the most open at once), and requests per
// endpoint and per method.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace bench_engine {

enum class EndpointMode { Serve, BlackHole, Refuse, Bomb };

struct EndpointCounts {
  std::size_t accepted = 0;   // new TCP connections
  std::size_t most_open = 0;  // of them open at once, at the most
  std::size_t requests = 0;   // complete requests read
  std::map<std::string, std::size_t> methods;
};

// The JSON-RPC answer to a request `body` from `answers` (method -> the JSON
// text of its "result"), its id echoed; "Method not found" for the others.
std::string rpc_answer(const std::map<std::string, std::string>& answers, std::string_view body);

class StubNodes {
 public:
  // `answers` maps a method to the JSON text of its "result".
  StubNodes(std::size_t threads, std::map<std::string, std::string> answers);
  ~StubNodes();
  StubNodes(const StubNodes&) = delete;
  StubNodes& operator=(const StubNodes&) = delete;

  // Before start(): keep the body of every request for `method`, on any
  // endpoint (to count a request submitted twice).
  void record(std::string method);
  // The bodies kept so far, in arrival order.
  std::vector<std::string> recorded() const;

  // Adds an endpoint before start(); its index is returned. `canned` is the
  // whole HTTP answer of a Bomb endpoint.
  std::size_t add_endpoint(EndpointMode mode, std::chrono::milliseconds delay, std::string canned = {});
  void start();

  std::uint16_t port(std::size_t endpoint) const;
  std::string url(std::size_t endpoint) const;
  EndpointCounts counts(std::size_t endpoint) const;

  // A load loop of its own: `clients` threads, each on one keep-alive
  // connection, send getAccountInfo to `endpoint` for `duration`. Requests
  // answered per second.
  double measure_capacity(std::size_t endpoint, std::size_t clients, std::chrono::milliseconds duration);

  struct Endpoint;
  struct Loop;
  struct Recorder {
    std::string method;
    mutable std::mutex mu;
    std::vector<std::string> bodies;
  };

 private:
  std::size_t threads_;
  std::map<std::string, std::string> answers_;
  std::vector<std::unique_ptr<Endpoint>> endpoints_;
  std::vector<std::unique_ptr<Loop>> loops_;
  std::vector<std::thread> workers_;
  std::unique_ptr<Recorder> recorder_;
  std::atomic<bool> stop_{false};
  bool started_ = false;
};

}  // namespace bench_engine
