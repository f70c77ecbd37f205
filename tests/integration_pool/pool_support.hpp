#pragma once
// Shared pieces of the pool and relayer tests: a JSON-RPC endpoint over the
// stub HTTP server (scripted per method, every call recorded), captured log
// lines, and running a task on the runtime's worker threads.

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <zstd.h>

#include "platform/core/codecs.hpp"
#include "platform/core/log.hpp"
#include "platform/json/parse.hpp"
#include "platform/json/write.hpp"
#include "platform/runtime/runtime.hpp"
#include "support/stub_http.hpp"

namespace pool_test {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using test_support::StubAnswer;
using test_support::StubHttpServer;

// One JSON-RPC call as the endpoint saw it.
struct Call {
  std::string method;
  std::string id;  // the request's id as JSON text, echoed in the answer
  platform::json::Value params;
  std::string body;       // the request body exactly as sent
  std::size_t index = 0;  // 0 for the first call of this method on this endpoint
  Clock::time_point at{};
};

inline StubAnswer rpc_result(const Call& call, std::string_view result_json, std::chrono::milliseconds delay = 0ms) {
  StubAnswer a =
      StubAnswer::json("{\"jsonrpc\":\"2.0\",\"result\":" + std::string(result_json) + ",\"id\":" + call.id + "}");
  a.delay = delay;
  return a;
}

inline StubAnswer rpc_error(const Call& call, int code, std::string_view message,
                            std::chrono::milliseconds delay = 0ms) {
  std::string msg;
  platform::json::write_string(msg, message);
  StubAnswer a = StubAnswer::json("{\"jsonrpc\":\"2.0\",\"error\":{\"code\":" + std::to_string(code) +
                                  ",\"message\":" + msg + "},\"id\":" + call.id + "}");
  a.delay = delay;
  return a;
}

inline StubAnswer http_status(int status, std::chrono::milliseconds delay = 0ms) {
  StubAnswer a;
  a.status = status;
  a.body = "unavailable";
  a.delay = delay;
  return a;
}

// A Quorix RPC endpoint: answers each method with its handler, records every
// call. A method without a handler gets "Method not found".
class RpcStub {
 public:
  using Handler = std::function<StubAnswer(const Call&)>;

  RpcStub() {
    server.set_handler([this](const test_support::StubRequest& r) {
      Call call;
      call.body = r.body;
      call.at = Clock::now();
      auto v = platform::json::parse(r.body);
      if (v && v->is_object()) {
        if (const auto* m = v->find("method"); m && m->is_string()) call.method = m->as_string();
        if (const auto* id = v->find("id")) call.id = platform::json::to_string(*id);
        if (const auto* p = v->find("params")) call.params = *p;
      }
      if (call.id.empty()) call.id = "null";
      Handler h;
      {
        std::lock_guard lock(mu_);
        call.index = counts_[call.method]++;
        calls_.push_back(call);
        recorded_.notify_all();
        if (auto it = handlers_.find(call.method); it != handlers_.end()) h = it->second;
      }
      if (!h) return rpc_error(call, -32601, "Method not found");
      return h(call);
    });
  }

  void on(std::string method, Handler h) {
    std::lock_guard lock(mu_);
    handlers_[std::move(method)] = std::move(h);
  }

  std::string url() const { return server.url("/"); }

  std::vector<Call> calls(std::string_view method = {}) const {
    std::lock_guard lock(mu_);
    std::vector<Call> out;
    for (const auto& c : calls_) {
      if (method.empty() || c.method == method) out.push_back(c);
    }
    return out;
  }

  // Waits until `n` calls are recorded. The server counts a request before
  // its handler records the call, so its own wait is not enough here.
  bool wait_for_calls(std::size_t n, std::chrono::milliseconds limit = std::chrono::seconds(5)) const {
    std::unique_lock lock(mu_);
    return recorded_.wait_for(lock, limit, [&] { return calls_.size() >= n; });
  }

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable recorded_;
  std::map<std::string, Handler> handlers_;
  std::map<std::string, std::size_t> counts_;
  std::vector<Call> calls_;

 public:
  // Last, so it goes first: its handler records into the members above, and
  // a request still in flight must not find them destroyed.
  StubHttpServer server;
};

// zstd of `bytes`, base64, as a getAccountInfo "base64+zstd" data pair.
inline std::string zstd_data(const std::vector<uint8_t>& bytes) {
  std::vector<uint8_t> out(ZSTD_compressBound(bytes.size()));
  const size_t n = ZSTD_compress(out.data(), out.size(), bytes.data(), bytes.size(), 3);
  EXPECT_FALSE(ZSTD_isError(n));
  out.resize(n);
  return "[\"" + platform::codecs::base64_encode(out) + "\",\"base64+zstd\"]";
}

// A getAccountInfo result at `slot`; `data_json` null for no account.
inline std::string account_result(uint64_t slot, std::string_view data_json) {
  std::string s = "{\"context\":{\"slot\":" + std::to_string(slot) + ",\"apiVersion\":\"2.1.6\"},\"value\":";
  if (data_json == "null") return s + "null}";
  return s + "{\"lamports\":1461600,\"data\":" + std::string(data_json) +
         ",\"owner\":\"11111111111111111111111111111111\",\"executable\":false,\"rentEpoch\":18446744073709551615,"
         "\"space\":0}}";
}

// Log lines of the targets under test, without colour, for the fixture's life.
class LogCapture {
 public:
  explicit LogCapture(std::string_view filter) {
    platform::log::set_color(false);
    platform::log::set_filter(filter);
    platform::log::set_sink([this](std::string_view line) {
      std::lock_guard lock(mu_);
      lines_.emplace_back(line);
    });
  }
  ~LogCapture() {
    platform::log::set_sink({});
    platform::log::set_filter("");
  }

  // The lines holding `needle`, in order.
  std::vector<std::string> lines(std::string_view needle = {}) const {
    std::lock_guard lock(mu_);
    std::vector<std::string> out;
    for (const auto& l : lines_) {
      if (needle.empty() || l.find(needle) != std::string::npos) out.push_back(l);
    }
    return out;
  }

  // Everything after "target: " of each line holding `needle`.
  std::vector<std::string> messages(std::string_view target, std::string_view needle = {}) const {
    std::vector<std::string> out;
    const std::string marker = std::string(target) + ": ";
    for (const auto& l : lines(needle)) {
      const auto at = l.find(marker);
      if (at != std::string::npos) out.push_back(l.substr(at + marker.size()));
    }
    return out;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
};

// Runs `task` on the runtime's workers (so the fan-out's children really run
// on several threads) and waits for its value.
template <class T>
T run(platform::runtime::Runtime& rt, platform::runtime::Task<T> task) {
  std::promise<T> done;
  auto fut = done.get_future();
  rt.spawn([](platform::runtime::Task<T> t, std::promise<T>& p) -> platform::runtime::Task<void> {
    try {
      p.set_value(co_await std::move(t));
    } catch (...) {
      p.set_exception(std::current_exception());
    }
  }(std::move(task), done));
  return fut.get();
}

}  // namespace pool_test
