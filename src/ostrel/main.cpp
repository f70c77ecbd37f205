// The service entry of the Solana poller: settings, the external chain's
// client, the heartbeat, the chain logic, then the restart loop for ever.
#include <csignal>
#include <cstdio>
#include <exception>
#include <string>
#include <vector>

#include <sys/resource.h>

#include "common/betterstack_health.hpp"
#include "common/poller.hpp"
#include "common/poller_config.hpp"
#include "common/poller_restart.hpp"
#include "ostrel/ostrel_logic.hpp"
#include "ostrel/svm_rpc_client.hpp"
#include "platform/core/dotenv.hpp"
#include "platform/core/log.hpp"
#include "platform/runtime/runtime.hpp"

namespace {

using platform::runtime::Runtime;
using platform::runtime::Task;

void write_out(std::FILE* stream, const std::string& text) {
  std::fwrite(text.data(), 1, text.size(), stream);
  std::fflush(stream);
}

// Returns only to end the process: the exit status of a help request or a
// usage error, or 101 when the external chain's client cannot be set up.
Task<int> main_task(std::vector<std::string> args, Runtime& runtime) {
  auto config = common::PollerConfig::parse(args, common::PollerConfig::process_env());
  if (!config) {
    const auto* exit = config.error().payload<common::ParseExit>();
    int status = exit ? exit->status : 2;
    write_out(status == 0 ? stdout : stderr, exit ? exit->text : config.error().message() + "\n");
    co_return status;
  }

  auto client = ostrel::svm::RpcClient::create(config->external_rpc_url, ostrel::svm::kDefaultRequestTimeout);
  if (!client) {
    write_out(stderr, "Failed creating the external chain client: " + client.error().debug() + "\n");
    co_return 101;
  }

  common::AliveFlag alive = common::make_alive_flag();
  common::BetterstackHealth health(config->betterstack_health_url, alive);
  if (!config->betterstack_health_url.empty()) common::spawn_heartbeat(runtime.executor(), std::move(health));

  const ostrel::OstrelLogic logic{
      .external_rpc_client = std::move(client).value(),
      .external_rpc_retry_initial_delay = config->external_rpc_retry_initial_delay,
      .external_rpc_retry_max_attempts = config->external_rpc_retry_max_attempts,
  };
  const common::PollerConfig settings = std::move(config).value();
  auto executor = runtime.executor();
  co_await common::run_restart_loop([&] { return common::Poller<ostrel::OstrelLogic>::run(executor, settings, logic); },
                                    alive);
  co_return 101;  // the loop does not end
}

// Every request hung on a dead endpoint keeps its socket until its timeout,
// about 30 s x the message rate of them: a soft limit of 1 024 descriptors
// would run out at some 35 messages a second, and then every connection,
// the broker's and the healthy endpoints' too, would fail.
void raise_open_file_limit() {
  struct rlimit limit {};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur >= limit.rlim_max) return;
  limit.rlim_cur = limit.rlim_max;
  (void)setrlimit(RLIMIT_NOFILE, &limit);
}

}  // namespace

int main(int argc, char** argv) {
  // A closed standard output (a log shipper restarting) must cost log lines,
  // not the process; set before any thread exists so every thread inherits it.
  std::signal(SIGPIPE, SIG_IGN);
  raise_open_file_limit();
  // Before any thread exists: loading `.env` calls setenv. The log filter and
  // NO_COLOR may come from that file.
  platform::dotenv::load();
  platform::log::init_from_env();

  auto runtime = Runtime::create();
  if (!runtime) {
    write_out(stderr, "Failed building the Runtime: " + runtime.error().debug() + "\n");
    return 101;
  }
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  try {
    return runtime.value()->block_on(main_task(std::move(args), *runtime.value()));
  } catch (const std::exception& e) {
    write_out(stderr, std::string("ostrel: ") + e.what() + "\n");
  } catch (...) {
    write_out(stderr, "ostrel: unexpected failure\n");
  }
  return 101;
}
