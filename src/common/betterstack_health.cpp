#include "common/betterstack_health.hpp"

#include <cstdio>
#include <cstdlib>

#include "platform/http/client.hpp"
#include "platform/runtime/runtime.hpp"

namespace common {

boost::asio::awaitable<platform::Error> BetterstackHealth::check_health(bool tested_alive) const {
  for (;; tested_alive = false) {
    if (!tested_alive && !alive_->load())
      co_return platform::Error("Service is not alive, panicking for health check failure");
    co_await platform::runtime::sleep(interval_);

    // Whether the endpoint is reached is all that counts: any status is
    // judged on its status line, no body is kept, and an endpoint that
    // stalls is a failed heartbeat.
    platform::http::ClientOptions options;
    options.timeout = timeout_;
    options.head_only = true;
    options.max_body_bytes = kHeartbeatBodyDrain;
    auto client = platform::http::Client::create(std::move(options));
    if (!client) co_return std::move(client).error();
    auto response = co_await client->get(url_);
    if (!response) co_return std::move(response).error();
    if (!response->success()) {
      alive_->store(false);
      co_return platform::Error("Health check failed with status: " + platform::http::status_text(response->status));
    }
  }
}

boost::asio::awaitable<void> run_heartbeat(std::function<boost::asio::awaitable<platform::Error>()> check,
                                           std::function<void()> end) {
  try {
    (void)co_await check();
  } catch (...) {
    // A check that cannot run is a failed heartbeat too.
  }
  end();
}

void spawn_heartbeat(boost::asio::any_io_executor executor, BetterstackHealth health) {
  const bool alive = health.alive()->load();
  auto check = [health = std::move(health), alive] { return health.check_health(alive); };
  auto end = [] {
    // Exit without unwinding: the runtime's threads are still running
    // tasks that refer to objects a normal exit would destroy.
    std::fflush(stdout);
    std::_Exit(1);
  };
  platform::runtime::spawn(executor, run_heartbeat(std::move(check), std::move(end)), "heartbeat");
}

}  // namespace common
