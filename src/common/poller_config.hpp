#pragma once
// PollerConfig: the worker's 19 settings. Each is a long option of the command
// "ostrel" with an environment-variable fallback (the field name in upper
// case); `network` is the command's one positional argument instead. For each
// setting the command line wins, then the variable when it is set (also when
// set to the empty text), then the default. Numbers are plain decimal (no
// sign); the two delays are milliseconds. `quorix_rpc_urls` is the one list:
// every occurrence (and the variable) is cut at commas and the pieces are
// appended in order; pieces that are all empty make the empty list. Values
// are checked for form only, not for meaning.
//
// The help text names each option's variable and default and never shows a
// variable's current value; usage errors never show a text option's value.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/core/result.hpp"

namespace CLI {
class App;
}

namespace common {

inline constexpr std::string_view kDefaultAmqpUrl = "amqp://127.0.0.1:5672/%2f";
inline constexpr std::string_view kDefaultExternalRpcUrl = "https://api.mainnet-beta.solana.com";

// How a parse that produced no record ends the process: a help request
// (status 0, `text` for standard output) or a usage error (status 2, `text`
// for standard error: the message, a usage line and a hint to use --help).
struct ParseExit {
  int status = 2;
  std::string text;
};

struct PollerConfig {
  // Environment variables by name, read once per parse.
  using Env = std::map<std::string, std::string, std::less<>>;

  uint32_t chain_id = 0;
  std::string amqp_url{kDefaultAmqpUrl};
  uint16_t prefetch_count = 10;  // at least 1
  std::optional<std::string> exchange_name;
  std::optional<std::string> queue_name;
  uint32_t fetch_tx_max_retry_count = 3;
  std::vector<std::string> quorix_rpc_urls;  // no default: the Quorix endpoints must be given
  std::string network = "devnet";
  uint32_t quorix_rpc_retry_max_attempts = 3;
  uint64_t quorix_rpc_retry_delay = 1;  // milliseconds
  uint32_t external_rpc_retry_max_attempts = 3;
  uint64_t external_rpc_retry_initial_delay = 1000;  // milliseconds
  std::string external_rpc_url{kDefaultExternalRpcUrl};
  std::string contract_address;
  std::string event_queue;
  std::string event_exchange;
  std::string betterstack_health_url;
  std::string sweep_keypair;  // secret
  std::string relayer_api_url;

  bool operator==(const PollerConfig&) const = default;

  // Loads `.env`, parses argv (argv[0] is the program path) with the
  // environment, and returns the record. A help request or a usage error ends
  // the process here (ParseExit's text and status).
  static PollerConfig load(int argc, const char* const* argv);

  // The same without `.env` and without ending the process: `args` are the
  // words after the program path. On failure the error's message is the
  // one-line reason and its payload a ParseExit.
  static platform::Result<PollerConfig> parse(const std::vector<std::string>& args, const Env& env);

  // Adds the option table (19 settings, group "PollerConfig") to `app`.
  static void augment_args(CLI::App& app);
  // Takes the typed values out of an `app` that augment_args built and that
  // has parsed the command line, falling back to `env` and the defaults. The
  // error is the one-line usage message.
  static platform::Result<PollerConfig> from_arg_matches(const CLI::App& app, const Env& env);

  // A snapshot of the process environment.
  static Env process_env();

  // Debug text safe for logs: URLs redacted, the keypair hidden.
  std::string debug() const;
};

}  // namespace common
