// Test-only: reads the settings the way the worker does and prints every field
// raw, one `name=debug text` line each, so a test can check what was read.
#include <cstdio>
#include <string>

#include "common/poller_config.hpp"
#include "platform/core/debug.hpp"

// Loads the settings once, turns each listed field into text and prints the lines in table order.
// A new setting shows up only after it gets a row here, and the tests search for these exact
// names.
int main(int argc, char** argv) {
  namespace d = platform::debug;
  // load returns a plain config and main returns only 0, so the statuses for help and usage errors
  // are decided inside load, before anything is printed here.
  const common::PollerConfig c = common::PollerConfig::load(argc, argv);
  std::vector<std::string> urls;
  // Each URL is quoted on its own before the list is joined, so a and b come out as ["a", "b"].
  for (const auto& u : c.quorix_rpc_urls) urls.push_back(d::quote(u));
  // The optional names keep unset and empty apart: None against Some(""). The pairs own their
  // strings, so c_str() stays valid while printing.
  const std::pair<const char*, std::string> fields[] = {
      {"chain_id", std::to_string(c.chain_id)},
      {"amqp_url", d::quote(c.amqp_url)},
      {"prefetch_count", std::to_string(c.prefetch_count)},
      {"exchange_name", d::option_quoted(c.exchange_name)},
      {"queue_name", d::option_quoted(c.queue_name)},
      {"fetch_tx_max_retry_count", std::to_string(c.fetch_tx_max_retry_count)},
      {"quorix_rpc_urls", d::list(urls)},
      {"network", d::quote(c.network)},
      {"quorix_rpc_retry_max_attempts", std::to_string(c.quorix_rpc_retry_max_attempts)},
      {"quorix_rpc_retry_delay", std::to_string(c.quorix_rpc_retry_delay)},
      {"external_rpc_retry_max_attempts", std::to_string(c.external_rpc_retry_max_attempts)},
      {"external_rpc_retry_initial_delay", std::to_string(c.external_rpc_retry_initial_delay)},
      {"external_rpc_url", d::quote(c.external_rpc_url)},
      {"contract_address", d::quote(c.contract_address)},
      {"event_queue", d::quote(c.event_queue)},
      {"event_exchange", d::quote(c.event_exchange)},
      {"betterstack_health_url", d::quote(c.betterstack_health_url)},
      {"sweep_keypair", d::quote(c.sweep_keypair)},
      {"relayer_api_url", d::quote(c.relayer_api_url)},
  };
  for (const auto& [name, value] : fields) std::printf("%s=%s\n", name, value.c_str());
  return 0;
}
