// QuorixRpcPool over scripted transports: what needs exact control of the
// answers rather than real HTTP.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <mutex>

#include "common/event_wrapper.hpp"
#include "common/quorix_rpc_pool.hpp"
#include "platform/core/log.hpp"
#include "platform/json/parse.hpp"
#include "platform/runtime/runtime.hpp"
#include "rpc_client/rpc_client.hpp"

namespace {

using common::QuorixRpcPool;
using platform::json::Value;
using rpc_client::RpcRequest;
namespace client_error = rpc_client_api::client_error;

// Answers every call with `answer(method, params)` and counts the calls.
class ScriptedSender final : public rpc_client::RpcSender {
 public:
  using Answer = std::function<client_error::Result<Value>(RpcRequest, const Value&)>;
  ScriptedSender(Answer answer, std::shared_ptr<std::atomic<int>> calls)
      : answer_(std::move(answer)), calls_(std::move(calls)) {}

  boost::asio::awaitable<client_error::Result<Value>> send(RpcRequest request, Value params) override {
    ++*calls_;
    co_return answer_(request, params);
  }
  rpc_client::RpcTransportStats get_transport_stats() const override { return {}; }
  std::string url() const override { return "scripted"; }

 private:
  Answer answer_;
  std::shared_ptr<std::atomic<int>> calls_;
};

std::shared_ptr<const rpc_client::RpcClient> scripted(ScriptedSender::Answer answer,
                                                      std::shared_ptr<std::atomic<int>> calls) {
  return std::make_shared<const rpc_client::RpcClient>(
      std::make_unique<ScriptedSender>(std::move(answer), std::move(calls)),
      rpc_client::RpcClientConfig{rpc_client_api::CommitmentConfig::confirmed(), std::nullopt});
}

Value parse(std::string_view text) { return platform::json::parse(text).value(); }

class ScriptedPool : public ::testing::Test {
 protected:
  ScriptedPool() {
    platform::log::set_color(false);
    platform::log::set_filter("common::quorix_rpc_pool=warn");
    platform::log::set_sink([this](std::string_view line) {
      std::lock_guard lock(mu);
      lines.emplace_back(line);
    });
  }
  ~ScriptedPool() override {
    platform::log::set_sink({});
    platform::log::set_filter("");
  }

  std::unique_ptr<platform::runtime::Runtime> rt = platform::runtime::Runtime::create({.worker_threads = 2}).value();
  std::mutex mu;
  std::vector<std::string> lines;
};

TEST(SweepInstruction, TargetsTheBridgeWithTheUpdateDepositRequestData) {
  EXPECT_EQ(common::kBridgeProgramId.display(), "QuoriXBridge1111111111111111111111111111111");
  const sdk::Pubkey authority = sdk::Pubkey::new_unique();
  const sdk::Pubkey pda = sdk::Pubkey::new_unique();
  auto ix = QuorixRpcPool::craft_update_deposit_request_instruction("abc", pda, authority);
  ASSERT_TRUE(ix);
  EXPECT_EQ(ix->program_id, common::kBridgeProgramId);
  EXPECT_EQ(ix->accounts, (std::vector<sdk::AccountMeta>{{authority, true, true}, {pda, false, true}}));
  EXPECT_EQ(ix->data, (std::vector<uint8_t>{0x04, 0x01, 0x03, 0x00, 0x00, 0x00, 'a', 'b', 'c'}));

  const std::string hash(88, 'x');
  auto long_ix = QuorixRpcPool::craft_update_deposit_request_instruction(hash, pda, authority);
  ASSERT_TRUE(long_ix);
  ASSERT_EQ(long_ix->data.size(), 94u);
  EXPECT_EQ(std::vector<uint8_t>(long_ix->data.begin(), long_ix->data.begin() + 6),
            (std::vector<uint8_t>{0x04, 0x01, 0x58, 0x00, 0x00, 0x00}));
}

TEST_F(ScriptedPool, EndpointsBeyondTheUrlListAreNamedUnknown) {
  auto calls = std::make_shared<std::atomic<int>>(0);
  auto duplicate = [](RpcRequest, const Value&) -> client_error::Result<Value> {
    return parse(R"({"context":{"slot":1},"value":"Duplicate"})");
  };
  QuorixRpcPool pool({scripted(duplicate, calls), scripted(duplicate, calls)}, {"http://one/"}, 1,
                     std::chrono::milliseconds(0), "");
  auto st = rt->block_on(pool.complete_request(
      common::CompleteClaim{cross_chain_primitives::ChainId::Solana, "h", sdk::Pubkey::new_unique()}));
  ASSERT_FALSE(st);
  EXPECT_EQ(*calls, 2);
  std::lock_guard lock(mu);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[0].find("RPC submission on: [http://one/] failed: Duplicate"), std::string::npos) << lines[0];
  EXPECT_NE(lines[1].find("RPC submission on: [unknown] failed: Duplicate"), std::string::npos) << lines[1];
}

TEST_F(ScriptedPool, StatusPollingLimitSaturatesInsteadOfWrapping) {
  // 429496730 x 10 wraps to 4 in 32 bits; the transaction shows up on poll 51.
  auto calls = std::make_shared<std::atomic<int>>(0);
  auto late = [calls](RpcRequest, const Value&) -> client_error::Result<Value> {
    if (*calls <= 50) return Value();
    return parse(R"({"slot":5,"transaction":["AQ==","base64"],"meta":null})");
  };
  QuorixRpcPool pool({scripted(late, calls)}, {"http://one/"}, 429496730, std::chrono::milliseconds(0), "");
  auto channel = common::make_event_channel();
  common::EventWrapper event(common::GenericOtelEventPayload{}, channel.sender);
  platform::log::set_filter("off");
  auto st = rt->block_on(pool.get_transaction_status(sdk::Signature(), event));
  EXPECT_TRUE(st) << st.error().display();
  EXPECT_EQ(*calls, 51);
}

TEST_F(ScriptedPool, ZeroRetriesPollsNothingAndFailsWithAnEmptyText) {
  auto calls = std::make_shared<std::atomic<int>>(0);
  auto never = [](RpcRequest, const Value&) -> client_error::Result<Value> { return Value(); };
  QuorixRpcPool pool({scripted(never, calls)}, {"http://one/"}, 0, std::chrono::milliseconds(0), "");
  auto channel = common::make_event_channel();
  common::EventWrapper event(common::GenericOtelEventPayload{}, channel.sender);
  auto st = rt->block_on(pool.get_transaction_status(sdk::Signature(), event));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().display(), "");
  EXPECT_EQ(*calls, 0);
}

}  // namespace
