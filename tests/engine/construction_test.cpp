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

// A list of nothing but empty entries names no endpoint: it is refused as the
// empty list is, from the command line or the variable. One URL among empty
// entries passes this check.
TEST(ConstructionTest, QuorixUrlListOfEmptyEntriesIsRefusedAsTheEmptyList) {
  auto rt = platform::runtime::Runtime::create({.worker_threads = 1}).value();
  const common::PollerConfig::Env base{
      {"CHAIN_ID", "900"}, {"AMQP_URL", "amqp://guest:guest@127.0.0.1:1/%2f"}, {"QUEUE_NAME", "requests"}};
  struct Case {
    const char* name;
    std::vector<std::string> args;
    const char* variable;  // QUORIX_RPC_URLS, when set
    bool refused;
  };
  const Case cases[] = {
      {"no list at all", {}, nullptr, true},
      {"option with the empty text", {"--quorix-rpc-urls", ""}, nullptr, true},
      {"option with an empty assignment", {"--quorix-rpc-urls="}, nullptr, true},
      {"option with commas alone", {"--quorix-rpc-urls", ",,"}, nullptr, true},
      {"empty occurrences", {"--quorix-rpc-urls", "", "--quorix-rpc-urls", ","}, nullptr, true},
      {"variable set to the empty text", {}, "", true},
      {"variable with a comma alone", {}, ",", true},
      {"a URL among empty entries", {"--quorix-rpc-urls", ",http://127.0.0.1:1/,"}, nullptr, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto env = base;
    if (c.variable) env["QUORIX_RPC_URLS"] = c.variable;
    auto config = common::PollerConfig::parse(c.args, env);
    ASSERT_TRUE(config.ok()) << config.error().message();
    EXPECT_EQ(config->quorix_rpc_urls.empty(), c.refused);
    auto r = rt->block_on(common::build_poller_parts(rt->executor(), std::move(config).value()));
    ASSERT_FALSE(r.ok());
    if (c.refused) {
      EXPECT_EQ(r.error().message(), "No Quorix RPC URL configured (--quorix-rpc-urls or QUORIX_RPC_URLS)");
    } else {
      EXPECT_NE(r.error().message().find("creating a new object"), std::string::npos) << r.error().message();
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
