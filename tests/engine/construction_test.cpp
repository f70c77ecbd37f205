// Construction checks that come before any broker traffic, and the service
// name by chain id. (The declarations themselves are tested against the
// broker in integration_engine.)

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/poller.hpp"
#include "platform/runtime/runtime.hpp"

namespace {

common::PollerConfig config_without_broker() {
  common::PollerConfig c;
  c.chain_id = 900;
  c.amqp_url = "amqp://guest:guest@127.0.0.1:1/%2f";  // nothing listens there
  c.queue_name = "requests";
  c.quorix_rpc_urls = {"http://127.0.0.1:1/"};
  return c;
}

TEST(ConstructionTest, MissingQueueOrQuorixUrlFailsBeforeTheBroker) {
  auto rt = platform::runtime::Runtime::create({.worker_threads = 1}).value();
  auto build = [&](common::PollerConfig c) {
    return rt->block_on(common::build_poller_parts(rt->executor(), std::move(c)));
  };

  auto no_queue = config_without_broker();
  no_queue.queue_name.reset();
  auto r1 = build(no_queue);
  ASSERT_FALSE(r1.ok());
  EXPECT_EQ(r1.error().message(), "No request queue name configured (--queue-name or QUEUE_NAME)");

  auto no_urls = config_without_broker();
  no_urls.quorix_rpc_urls.clear();
  auto r2 = build(no_urls);
  ASSERT_FALSE(r2.ok());
  EXPECT_EQ(r2.error().message(), "No Quorix RPC URL configured (--quorix-rpc-urls or QUORIX_RPC_URLS)");

  // With both present the first failure is the broker's.
  auto r3 = build(config_without_broker());
  ASSERT_FALSE(r3.ok());
  EXPECT_NE(r3.error().message().find("creating a new object"), std::string::npos) << r3.error().message();
  EXPECT_EQ(r3.error().debug().find("guest:guest"), std::string::npos);
}

// A URL setting of nothing but blanks names no endpoint, as the empty text
// does. A Quorix list of only empty or blank entries is refused as the empty
// list is, and so is an empty or blank external chain URL, both before any
// broker traffic; a blank relayer or heartbeat URL is off. One URL among
// empty entries passes the check (the broker's failure then comes first).
TEST(ConstructionTest, EmptyOrBlankUrlSettingsAreRefusedOrOffAtStart) {
  auto rt = platform::runtime::Runtime::create({.worker_threads = 1}).value();
  const common::PollerConfig::Env base{
      {"CHAIN_ID", "900"}, {"AMQP_URL", "amqp://guest:guest@127.0.0.1:1/%2f"}, {"QUEUE_NAME", "requests"}};
  const std::string no_quorix = "No Quorix RPC URL configured (--quorix-rpc-urls or QUORIX_RPC_URLS)";
  const std::string no_external = "No external RPC URL configured (--external-rpc-url or EXTERNAL_RPC_URL)";
  const std::string broker = "creating a new object";
  const std::vector<std::string> one_url = {"--quorix-rpc-urls", "http://127.0.0.1:1/"};
  struct Case {
    const char* name;
    std::vector<std::string> args;
    common::PollerConfig::Env vars;
    const std::string& refusal;  // the start-up error, or `broker` when the check passes
  };
  const Case cases[] = {
      {"no list at all", {}, {}, no_quorix},
      {"option with the empty text", {"--quorix-rpc-urls", ""}, {}, no_quorix},
      {"option with an empty assignment", {"--quorix-rpc-urls="}, {}, no_quorix},
      {"option with commas alone", {"--quorix-rpc-urls", ",,"}, {}, no_quorix},
      {"empty occurrences", {"--quorix-rpc-urls", "", "--quorix-rpc-urls", ","}, {}, no_quorix},
      {"variable set to the empty text", {}, {{"QUORIX_RPC_URLS", ""}}, no_quorix},
      {"variable with a comma alone", {}, {{"QUORIX_RPC_URLS", ","}}, no_quorix},
      {"variable with a blank", {}, {{"QUORIX_RPC_URLS", " "}}, no_quorix},
      {"variable with blank entries", {}, {{"QUORIX_RPC_URLS", " , \t"}}, no_quorix},
      {"option with a blank", {"--quorix-rpc-urls", "  "}, {}, no_quorix},
      {"a URL among empty and blank entries", {"--quorix-rpc-urls", ",http://127.0.0.1:1/, ,"}, {}, broker},
      {"external URL empty", one_url, {{"EXTERNAL_RPC_URL", ""}}, no_external},
      {"external URL blank", one_url, {{"EXTERNAL_RPC_URL", " "}}, no_external},
      {"external URL blank on the command line",
       {"--quorix-rpc-urls", "http://127.0.0.1:1/", "--external-rpc-url", "\t "},
       {},
       no_external},
      {"blank relayer and heartbeat URLs",
       one_url,
       {{"RELAYER_API_URL", " "}, {"BETTERSTACK_HEALTH_URL", " \n"}},
       broker},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto env = base;
    env.insert(c.vars.begin(), c.vars.end());
    auto config = common::PollerConfig::parse(c.args, env);
    ASSERT_TRUE(config.ok()) << config.error().message();
    EXPECT_EQ(config->quorix_rpc_urls.empty(), &c.refusal == &no_quorix);
    for (const auto& u : config->quorix_rpc_urls) EXPECT_TRUE(u.empty() || u.front() == 'h') << u;
    EXPECT_EQ(config->relayer_api_url, "");
    EXPECT_EQ(config->betterstack_health_url, "");
    auto r = rt->block_on(common::build_poller_parts(rt->executor(), std::move(config).value()));
    ASSERT_FALSE(r.ok());
    if (&c.refusal == &broker) {
      EXPECT_NE(r.error().message().find(broker), std::string::npos) << r.error().message();
    } else {
      EXPECT_EQ(r.error().message(), c.refusal);
    }
  }
}

TEST(ConstructionTest, ServiceNameByChainId) {
  struct Case {
    uint32_t chain;
    const char* text;
    bool ok;
  };
  const Case cases[] = {
      {42161, "arbitrum-poller-service", true}, {8453, "base-poller-service", true},
      {101, "sui-poller-service", true},        {900, "solana-poller-service", true},
      {902, "Unknown chain id: 902", false},    {84532, "Unknown chain id: 84532", false},
      {7, "Invalid chain ID", false},
  };
  for (const auto& c : cases) {
    auto r = common::poller_service_name(c.chain);
    ASSERT_EQ(r.ok(), c.ok) << c.chain;
    EXPECT_EQ(r.ok() ? r.value() : r.error().message(), c.text);
  }
}

}  // namespace
