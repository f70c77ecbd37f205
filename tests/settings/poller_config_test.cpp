#include "common/poller_config.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>

namespace {

using common::ParseExit;
using common::PollerConfig;
using ::testing::HasSubstr;
using ::testing::Not;

using Env = PollerConfig::Env;
using Check = std::function<void(const PollerConfig&)>;

struct Case {
  const char* name;
  std::vector<std::string> args;
  Env env;
  Check check;                       // set: the parse must succeed
  const char* error_part = nullptr;  // otherwise: a usage error whose message holds this
};

const Env kChain{{"CHAIN_ID", "900"}};

Env with(Env env, std::initializer_list<std::pair<const std::string, std::string>> more) {
  for (const auto& kv : more) env.insert_or_assign(kv.first, kv.second);
  return env;
}

TEST(PollerConfig, OnlyChainIdGivesTheDefaults) {
  auto c = PollerConfig::parse({}, kChain);
  ASSERT_TRUE(c.ok()) << c.error().message();
  PollerConfig expected;
  expected.chain_id = 900;
  EXPECT_EQ(*c, expected);
  EXPECT_EQ(c->amqp_url, "amqp://127.0.0.1:5672/%2f");
  EXPECT_EQ(c->prefetch_count, 10);
  EXPECT_EQ(c->fetch_tx_max_retry_count, 3u);
  EXPECT_TRUE(c->quorix_rpc_urls.empty());
  EXPECT_EQ(c->network, "devnet");
  EXPECT_EQ(c->quorix_rpc_retry_max_attempts, 3u);
  EXPECT_EQ(c->quorix_rpc_retry_delay, 1u);
  EXPECT_EQ(c->external_rpc_retry_max_attempts, 3u);
  EXPECT_EQ(c->external_rpc_retry_initial_delay, 1000u);
  EXPECT_EQ(c->external_rpc_url, "https://api.mainnet-beta.solana.com");
  EXPECT_FALSE(c->exchange_name.has_value());
  EXPECT_FALSE(c->queue_name.has_value());
  EXPECT_EQ(c->sweep_keypair, "");
  EXPECT_EQ(c->relayer_api_url, "");
}

TEST(PollerConfig, EveryOptionAndVariableReachesItsField) {
  // Option and value pairs, packed as they are read.
  // clang-format off
  std::vector<std::string> args = {
      "--chain-id", "8453", "--amqp-url", "amqp://b", "--prefetch-count", "65535",
      "--exchange-name", "ex", "--queue-name", "q", "--fetch-tx-max-retry-count", "4294967295",
      "--quorix-rpc-urls", "u", "--quorix-rpc-retry-max-attempts", "5", "--quorix-rpc-retry-delay",
      "18446744073709551615", "--external-rpc-retry-max-attempts", "6",
      "--external-rpc-retry-initial-delay", "0", "--external-rpc-url", "http://e",
      "--contract-address", "ca", "--event-queue", "eq", "--event-exchange", "ee",
      "--betterstack-health-url", "http://h", "--sweep-keypair", "kp", "--relayer-api-url", "http://r",
      "mainnet"};
  // clang-format on
  auto c = PollerConfig::parse(args, {});
  ASSERT_TRUE(c.ok()) << c.error().message();
  EXPECT_EQ(c->chain_id, 8453u);
  EXPECT_EQ(c->amqp_url, "amqp://b");
  EXPECT_EQ(c->prefetch_count, 65535);
  EXPECT_EQ(c->exchange_name, "ex");
  EXPECT_EQ(c->queue_name, "q");
  EXPECT_EQ(c->fetch_tx_max_retry_count, 4294967295u);
  EXPECT_EQ(c->quorix_rpc_urls, std::vector<std::string>{"u"});
  EXPECT_EQ(c->network, "mainnet");
  EXPECT_EQ(c->quorix_rpc_retry_max_attempts, 5u);
  EXPECT_EQ(c->quorix_rpc_retry_delay, 18446744073709551615ull);
  EXPECT_EQ(c->external_rpc_retry_max_attempts, 6u);
  EXPECT_EQ(c->external_rpc_retry_initial_delay, 0u);
  EXPECT_EQ(c->external_rpc_url, "http://e");
  EXPECT_EQ(c->contract_address, "ca");
  EXPECT_EQ(c->event_queue, "eq");
  EXPECT_EQ(c->event_exchange, "ee");
  EXPECT_EQ(c->betterstack_health_url, "http://h");
  EXPECT_EQ(c->sweep_keypair, "kp");
  EXPECT_EQ(c->relayer_api_url, "http://r");

  // The same values from the environment alone.
  // Variable and value pairs, packed.
  // clang-format off
  Env env{{"CHAIN_ID", "8453"}, {"AMQP_URL", "amqp://b"}, {"PREFETCH_COUNT", "65535"},
          {"EXCHANGE_NAME", "ex"}, {"QUEUE_NAME", "q"}, {"FETCH_TX_MAX_RETRY_COUNT", "4294967295"},
          {"QUORIX_RPC_URLS", "u"}, {"NETWORK", "mainnet"}, {"QUORIX_RPC_RETRY_MAX_ATTEMPTS", "5"},
          {"QUORIX_RPC_RETRY_DELAY", "18446744073709551615"}, {"EXTERNAL_RPC_RETRY_MAX_ATTEMPTS", "6"},
          {"EXTERNAL_RPC_RETRY_INITIAL_DELAY", "0"}, {"EXTERNAL_RPC_URL", "http://e"},
          {"CONTRACT_ADDRESS", "ca"}, {"EVENT_QUEUE", "eq"}, {"EVENT_EXCHANGE", "ee"},
          {"BETTERSTACK_HEALTH_URL", "http://h"}, {"SWEEP_KEYPAIR", "kp"}, {"RELAYER_API_URL", "http://r"}};
  // clang-format on
  auto from_env = PollerConfig::parse({}, env);
  ASSERT_TRUE(from_env.ok()) << from_env.error().message();
  EXPECT_EQ(*from_env, *c);
}

TEST(PollerConfig, EdgeCases) {
  // One case a line or two: name, arguments, environment, then the check or the error.
  // clang-format off
  const std::vector<Case> cases = {
      {"chain id missing everywhere", {}, {}, nullptr,
       "the following required argument was not provided: chain_id"},
      {"chain id set to the empty text is used and refused", {}, {{"CHAIN_ID", ""}}, nullptr,
       "invalid value \"\" for '--chain-id <CHAIN_ID>' (from the environment variable CHAIN_ID)"},
      {"command line wins over the variable", {"--chain-id", "7"}, {{"CHAIN_ID", "9"}},
       [](const PollerConfig& c) { EXPECT_EQ(c.chain_id, 7u); }},
      {"option=value form", {"--chain-id=7", "--amqp-url=amqp://u@h/v?x=1"}, {},
       [](const PollerConfig& c) {
         EXPECT_EQ(c.chain_id, 7u);
         EXPECT_EQ(c.amqp_url, "amqp://u@h/v?x=1");
       }},
      {"chain id given twice", {"--chain-id", "7", "--chain-id", "7"}, {}, nullptr,
       "the argument '--chain-id <CHAIN_ID>' cannot be used multiple times"},
      {"text option given twice", {"--amqp-url", "a", "--amqp-url=a"}, kChain, nullptr,
       "the argument '--amqp-url <AMQP_URL>' cannot be used multiple times"},
      {"prefetch 65536", {}, with(kChain, {{"PREFETCH_COUNT", "65536"}}), nullptr,
       "out of range: the largest value is 65535"},
      {"prefetch -1", {}, with(kChain, {{"PREFETCH_COUNT", "-1"}}), nullptr, "not a decimal number"},
      {"prefetch ten", {}, with(kChain, {{"PREFETCH_COUNT", "ten"}}), nullptr, "not a decimal number"},
      {"prefetch with a plus sign", {}, with(kChain, {{"PREFETCH_COUNT", "+5"}}), nullptr,
       "not a decimal number"},
      {"prefetch with blanks", {"--prefetch-count", " 5"}, kChain, nullptr, "not a decimal number"},
      {"prefetch in hex", {"--prefetch-count", "0x10"}, kChain, nullptr, "not a decimal number"},
      {"prefetch 0 is refused with the reason", {"--prefetch-count", "0"}, kChain, nullptr,
       "must be at least 1: with 0 the broker would deliver without limit"},
      {"prefetch 1 and leading zeros", {"--prefetch-count", "0001"}, kChain,
       [](const PollerConfig& c) { EXPECT_EQ(c.prefetch_count, 1); }},
      {"u32 one past the largest", {"--fetch-tx-max-retry-count", "4294967296"}, kChain, nullptr,
       "the largest value is 4294967295"},
      {"u64 one past the largest", {"--quorix-rpc-retry-delay", "18446744073709551616"}, kChain, nullptr,
       "the largest value is 18446744073709551615"},
      {"number option with the empty text", {"--external-rpc-retry-initial-delay", ""}, kChain, nullptr,
       "not the empty text"},
      {"number option with an empty assignment", {"--quorix-rpc-retry-max-attempts="}, kChain, nullptr,
       "not the empty text"},
      {"list from the variable is cut at commas", {}, with(kChain, {{"QUORIX_RPC_URLS", "a,b"}}),
       [](const PollerConfig& c) { EXPECT_EQ(c.quorix_rpc_urls, (std::vector<std::string>{"a", "b"})); }},
      {"list occurrences are appended and the variable ignored",
       {"--quorix-rpc-urls", "a,b", "--quorix-rpc-urls", "c"}, with(kChain, {{"QUORIX_RPC_URLS", "x"}}),
       [](const PollerConfig& c) {
         EXPECT_EQ(c.quorix_rpc_urls, (std::vector<std::string>{"a", "b", "c"}));
       }},
      {"list keeps empty pieces", {"--quorix-rpc-urls", "a,,b,"}, kChain,
       [](const PollerConfig& c) {
         EXPECT_EQ(c.quorix_rpc_urls, (std::vector<std::string>{"a", "", "b", ""}));
       }},
      {"list option takes one word per occurrence", {"--quorix-rpc-urls", "a", "net"}, kChain,
       [](const PollerConfig& c) {
         EXPECT_EQ(c.quorix_rpc_urls, std::vector<std::string>{"a"});
         EXPECT_EQ(c.network, "net");
       }},
      {"queue name set to the empty text is present", {}, with(kChain, {{"QUEUE_NAME", ""}}),
       [](const PollerConfig& c) {
         EXPECT_EQ(c.queue_name, std::optional<std::string>(""));
         EXPECT_FALSE(c.exchange_name.has_value());
       }},
      {"exchange name as an empty assignment is present", {"--exchange-name="}, kChain,
       [](const PollerConfig& c) { EXPECT_EQ(c.exchange_name, std::optional<std::string>("")); }},
      {"text variable set to the empty text replaces the default", {}, with(kChain, {{"AMQP_URL", ""}}),
       [](const PollerConfig& c) { EXPECT_EQ(c.amqp_url, ""); }},
      {"one extra word is the network", {"testnet"}, with(kChain, {{"NETWORK", "other"}}),
       [](const PollerConfig& c) { EXPECT_EQ(c.network, "testnet"); }},
      {"network from its variable", {}, with(kChain, {{"NETWORK", "other"}}),
       [](const PollerConfig& c) { EXPECT_EQ(c.network, "other"); }},
      {"a word after -- is the network", {"--", "--odd"}, kChain,
       [](const PollerConfig& c) { EXPECT_EQ(c.network, "--odd"); }},
      {"two extra words", {"a", "b"}, kChain, nullptr, "not expected: b"},
      {"--network is no option", {"--network", "x"}, kChain, nullptr, "--network"},
      {"no version option", {"--version"}, kChain, nullptr, "--version"},
      {"no short forms", {"-c", "1"}, kChain, nullptr, "-c"},
      {"option without its value", {"--chain-id"}, {}, nullptr,
       "a value is required for '--chain-id <CHAIN_ID>' but none was supplied"},
  };
  // clang-format on
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto c = PollerConfig::parse(tc.args, tc.env);
    if (tc.check) {
      ASSERT_TRUE(c.ok()) << c.error().message();
      tc.check(*c);
      continue;
    }
    ASSERT_FALSE(c.ok());
    EXPECT_THAT(c.error().message(), HasSubstr(tc.error_part));
    const ParseExit* exit = c.error().payload<ParseExit>();
    ASSERT_NE(exit, nullptr);
    EXPECT_EQ(exit->status, 2);
    EXPECT_THAT(exit->text, HasSubstr("error: " + c.error().message()));
    EXPECT_THAT(exit->text, HasSubstr("Usage: ostrel [OPTIONS] [NETWORK]"));
    EXPECT_THAT(exit->text, HasSubstr("--help"));
  }
}

TEST(PollerConfig, HelpNamesVariablesAndDefaultsButNoCurrentValues) {
  Env env{{"CHAIN_ID", "4242"}, {"SWEEP_KEYPAIR", "s3cr3tKeypairText"}, {"AMQP_URL", "amqp://user:hunter2@broker/%2f"}};
  for (const char* flag : {"--help", "-h"}) {
    SCOPED_TRACE(flag);
    auto c = PollerConfig::parse({"--chain-id", "5", flag, "--bogus"}, env);
    ASSERT_FALSE(c.ok());
    const ParseExit* exit = c.error().payload<ParseExit>();
    ASSERT_NE(exit, nullptr);
    EXPECT_EQ(exit->status, 0);
    const std::string& help = exit->text;
    EXPECT_THAT(help, HasSubstr("Usage: ostrel [OPTIONS] [NETWORK]"));
    EXPECT_THAT(help, HasSubstr("PollerConfig:"));
    EXPECT_THAT(help, HasSubstr("--chain-id <CHAIN_ID> (env: CHAIN_ID) [required]"));
    EXPECT_THAT(help, HasSubstr("--prefetch-count <PREFETCH_COUNT> (env: PREFETCH_COUNT) [default: 10]"));
    EXPECT_THAT(help, HasSubstr("--amqp-url <AMQP_URL> (env: AMQP_URL) [default: amqp://127.0.0.1:5672/%2f]"));
    EXPECT_THAT(help, HasSubstr("--sweep-keypair <SWEEP_KEYPAIR> (env: SWEEP_KEYPAIR)"));
    EXPECT_THAT(help, HasSubstr("NETWORK (env: NETWORK) [default: devnet]"));
    EXPECT_THAT(help, Not(HasSubstr("--network")));
    EXPECT_THAT(help, Not(HasSubstr("--version")));
    EXPECT_THAT(help, Not(HasSubstr("s3cr3t")));
    EXPECT_THAT(help, Not(HasSubstr("hunter2")));
    EXPECT_THAT(help, Not(HasSubstr("4242")));
  }
}

TEST(PollerConfig, DebugTextHidesSecrets) {
  PollerConfig c;
  c.chain_id = 900;
  c.amqp_url = "amqp://user:hunter2@broker:5672/%2f";
  c.quorix_rpc_urls = {"https://rpc.example/v1?api-key=tok123"};
  c.sweep_keypair = "s3cr3tKeypairText";
  c.queue_name = "requests";
  std::string text = c.debug();
  EXPECT_THAT(text, HasSubstr("PollerConfig { chain_id: 900, amqp_url: \"amqp://broker:5672/...\""));
  EXPECT_THAT(text, HasSubstr("queue_name: Some(\"requests\")"));
  EXPECT_THAT(text, HasSubstr("exchange_name: None"));
  EXPECT_THAT(text, HasSubstr("quorix_rpc_urls: [\"https://rpc.example/...\"]"));
  EXPECT_THAT(text, Not(HasSubstr("hunter2")));
  EXPECT_THAT(text, Not(HasSubstr("tok123")));
  EXPECT_THAT(text, Not(HasSubstr("s3cr3t")));
}

}  // namespace
