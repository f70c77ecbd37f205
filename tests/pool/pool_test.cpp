// QuorixRpcPool over scripted transports: what needs exact control of the
// answers rather than real HTTP.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <future>
#include <mutex>
#include <stdexcept>
#include <thread>

#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "common/event_wrapper.hpp"
#include "common/quorix_rpc_pool.hpp"
#include "platform/core/codecs.hpp"
#include "platform/core/log.hpp"
#include "platform/json/parse.hpp"
#include "platform/runtime/runtime.hpp"
#include "rpc_client/rpc_client.hpp"
#include "support/broker_fixture.hpp"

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
    if (delay_.count() > 0) co_await platform::runtime::sleep(delay_);
    if (delay_.count() < 0) {
      // Suspends once and comes straight back, like an answer already waiting.
      co_await boost::asio::post(co_await boost::asio::this_coro::executor, boost::asio::use_awaitable);
    }
    co_return answer_(request, params);
  }
  std::chrono::milliseconds delay_{0};
  rpc_client::RpcTransportStats get_transport_stats() const override { return {}; }
  std::string url() const override { return "scripted"; }

 private:
  Answer answer_;
  std::shared_ptr<std::atomic<int>> calls_;
};

// A client over a scripted transport; with a delay every answer waits that
// long first (and a cancelled wait ends the call), with a negative one it
// only yields once.
std::shared_ptr<const rpc_client::RpcClient> scripted(ScriptedSender::Answer answer,
                                                      std::shared_ptr<std::atomic<int>> calls,
                                                      std::chrono::milliseconds delay = std::chrono::milliseconds(0)) {
  auto sender = std::make_unique<ScriptedSender>(std::move(answer), std::move(calls));
  sender->delay_ = delay;
  return std::make_shared<const rpc_client::RpcClient>(
      std::move(sender), rpc_client::RpcClientConfig{rpc_client_api::CommitmentConfig::confirmed(), std::nullopt});
}

// A getAccountInfo answer holding `byte` as the account's whole data.
ScriptedSender::Answer account_answer(uint8_t byte) {
  return [byte](RpcRequest, const Value&) -> client_error::Result<Value> {
    const std::string data = platform::codecs::base64_encode(std::vector<uint8_t>{byte});
    return platform::json::parse(
               R"({"context":{"slot":1},"value":{"lamports":1,"data":[")" + data +
               R"(","base64"],"owner":"11111111111111111111111111111111","executable":false,"rentEpoch":0}})")
        .value();
  };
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

TEST_F(ScriptedPool, AnAnswerReadyAtOnceWinsWithoutUpsettingTheOthers) {
  // The first endpoint answers before the others have even started; they
  // must then be skipped or cancelled, never left to crash or to run on.
  const std::string address = sdk::Pubkey::new_unique().display();
  for (int round = 0; round < 50; ++round) {
    auto calls = std::make_shared<std::atomic<int>>(0);
    QuorixRpcPool pool({scripted(account_answer(1), calls, std::chrono::milliseconds(-1)),
                        scripted(account_answer(2), calls, std::chrono::seconds(5)),
                        scripted(account_answer(3), calls, std::chrono::seconds(5))},
                       {"http://a/", "http://b/", "http://c/"}, 1, std::chrono::milliseconds(0), "");
    const auto start = std::chrono::steady_clock::now();
    auto found = round % 2 ? rt->block_on(pool.get_request_data(address)) : [&] {
      std::promise<platform::Result<std::optional<std::vector<uint8_t>>>> done;
      rt->spawn([](const QuorixRpcPool& p, std::string a, auto& d) -> platform::runtime::Task<void> {
        d.set_value(co_await p.get_request_data(a));
      }(pool, address, done));
      return done.get_future().get();
    }();
    ASSERT_TRUE(found) << found.error().display();
    ASSERT_TRUE(found->has_value());
    EXPECT_EQ(**found, std::vector<uint8_t>{1});
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2)) << "round " << round;
  }
}

TEST_F(ScriptedPool, AJudgeThatThrowsResumesTheCallerWithTheError) {
  // The lookup's judge writes the WARN line; a log sink that throws makes it
  // throw while it holds the race's lock.
  platform::log::set_sink([](std::string_view line) {
    if (line.find("RPC request failed") != std::string_view::npos) throw std::runtime_error("sink broke");
  });
  auto calls = std::make_shared<std::atomic<int>>(0);
  auto null_result = [](RpcRequest, const Value&) -> client_error::Result<Value> { return Value(); };
  auto no_account = [](RpcRequest, const Value&) -> client_error::Result<Value> {
    return parse(R"({"context":{"slot":1},"value":null})");
  };
  QuorixRpcPool pool({scripted(null_result, calls, std::chrono::milliseconds(100)),
                      scripted(no_account, calls, std::chrono::milliseconds(300))},
                     {"http://a/", "http://b/"}, 1, std::chrono::milliseconds(0), "");
  const std::string address = sdk::Pubkey::new_unique().display();
  for (int round = 0; round < 2; ++round) {
    std::promise<platform::Result<std::optional<std::vector<uint8_t>>>> done;
    auto answer = done.get_future();
    rt->spawn([](const QuorixRpcPool& p, std::string a, auto& d) -> platform::runtime::Task<void> {
      d.set_value(co_await p.get_request_data(a));
    }(pool, address, done));
    ASSERT_EQ(answer.wait_for(std::chrono::seconds(20)), std::future_status::ready) << "the caller never resumed";
    auto r = answer.get();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().display(), "RPC fan-out failed: sink broke");
  }
  EXPECT_EQ(*calls, 4);
  platform::log::set_sink({});
}

TEST_F(ScriptedPool, LosersRunOnUpToTheBoundPerEndpointAndTheRestAreCancelled) {
  auto fast_calls = std::make_shared<std::atomic<int>>(0);
  auto slow_calls = std::make_shared<std::atomic<int>>(0);
  QuorixRpcPool pool({scripted(account_answer(1), fast_calls, std::chrono::milliseconds(100)),
                      scripted(account_answer(2), slow_calls, std::chrono::seconds(5))},
                     {"http://fast/", "http://slow/"}, 1, std::chrono::milliseconds(0), "");
  const QuorixRpcPool copy = pool;  // copies share the bound
  const std::string address = sdk::Pubkey::new_unique().display();
  const std::size_t lookups = common::kMaxBackgroundLosers + 3;
  std::vector<std::promise<platform::Result<std::optional<std::vector<uint8_t>>>>> done(lookups);
  for (std::size_t i = 0; i < lookups; ++i) {
    rt->spawn([](const QuorixRpcPool& p, std::string a, auto& d) -> platform::runtime::Task<void> {
      d.set_value(co_await p.get_request_data(a));
    }(i % 2 ? pool : copy, address, done[i]));
  }
  for (auto& d : done) {
    auto found = d.get_future().get();
    ASSERT_TRUE(found && found->has_value());
    EXPECT_EQ(**found, std::vector<uint8_t>{1});
  }
  EXPECT_EQ(*slow_calls, static_cast<int>(lookups));
  // Counted just after each caller is woken.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(pool.background_requests(0), 0u);
  EXPECT_EQ(pool.background_requests(1), common::kMaxBackgroundLosers);
  EXPECT_EQ(copy.background_requests(1), common::kMaxBackgroundLosers);

  // They end by themselves, their answers unseen.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (pool.background_requests(1) > 0 && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_EQ(pool.background_requests(1), 0u);
  std::lock_guard lock(mu);
  EXPECT_TRUE(lines.empty());
}

TEST_F(ScriptedPool, ASubmissionsOtherCallsRunOnUpToTheBoundPerEndpointAndTheRestAreCancelled) {
  // The slow endpoint refuses, after the fast one has accepted: each of its
  // calls that runs on is logged when it ends, the ones past the bound are
  // cancelled and not logged.
  auto slow_calls = std::make_shared<std::atomic<int>>(0);
  auto fast_calls = std::make_shared<std::atomic<int>>(0);
  auto verdict = [](std::string name) {
    return [name](RpcRequest, const Value&) -> client_error::Result<Value> {
      return parse(R"({"context":{"slot":1},"value":")" + name + R"("})");
    };
  };
  QuorixRpcPool pool({scripted(verdict("ValidationFailed"), slow_calls, std::chrono::seconds(2)),
                      scripted(verdict("Submitted"), fast_calls)},
                     {"http://slow/", "http://fast/"}, 1, std::chrono::milliseconds(0), "");
  const std::size_t claims = common::kMaxBackgroundLosers + 3;
  std::vector<std::promise<platform::Status>> done(claims);
  for (std::size_t i = 0; i < claims; ++i) {
    // Made outside the co_await: GCC 12 corrupts a braced temporary inside one.
    common::CompleteData record(
        common::CompleteClaim{cross_chain_primitives::ChainId::Solana, "h", sdk::Pubkey::new_unique()});
    rt->spawn([](const QuorixRpcPool& p, common::CompleteData r, auto& d) -> platform::runtime::Task<void> {
      d.set_value(co_await p.complete_request(std::move(r)));
    }(pool, std::move(record), done[i]));
  }
  for (auto& d : done) {
    auto st = d.get_future().get();
    EXPECT_TRUE(st) << st.error().display();
  }
  EXPECT_EQ(*slow_calls, static_cast<int>(claims)) << "every endpoint still gets the submission";
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(pool.background_requests(0), common::kMaxBackgroundLosers);

  EXPECT_TRUE(ostrel_test::eventually([&] { return pool.background_requests(0) == 0; }, std::chrono::seconds(20)));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  std::lock_guard lock(mu);
  EXPECT_EQ(lines.size(), common::kMaxBackgroundLosers);
  for (const auto& line : lines) EXPECT_NE(line.find("[http://slow/] failed: ValidationFailed"), std::string::npos);
}

TEST_F(ScriptedPool, LosersOfAllPoolsTogetherRunOnUpToTheProcessBound) {
  ASSERT_TRUE(
      ostrel_test::eventually([] { return QuorixRpcPool::all_background_requests() == 0; }, std::chrono::seconds(20)))
      << QuorixRpcPool::all_background_requests();
  // Each pool's slow endpoint stays below its own bound; together they pass
  // the process's.
  constexpr std::size_t kPools = 5;
  const std::size_t per_pool = common::kMaxBackgroundLosers - 1;
  static_assert(kPools * (common::kMaxBackgroundLosers - 1) > common::kMaxBackgroundRequests);
  auto calls = std::make_shared<std::atomic<int>>(0);
  std::vector<QuorixRpcPool> pools;
  for (std::size_t p = 0; p < kPools; ++p) {
    pools.emplace_back(QuorixRpcPool::Clients{scripted(account_answer(1), calls, std::chrono::milliseconds(50)),
                                              scripted(account_answer(2), calls, std::chrono::seconds(3))},
                       std::vector<std::string>{"http://fast/", "http://slow/"}, 1, std::chrono::milliseconds(0), "");
  }
  const std::string address = sdk::Pubkey::new_unique().display();
  std::vector<std::promise<platform::Result<std::optional<std::vector<uint8_t>>>>> done(kPools * per_pool);
  for (std::size_t i = 0; i < done.size(); ++i) {
    rt->spawn([](const QuorixRpcPool& p, std::string a, auto& d) -> platform::runtime::Task<void> {
      d.set_value(co_await p.get_request_data(a));
    }(pools[i % kPools], address, done[i]));
  }
  for (auto& d : done) {
    auto found = d.get_future().get();
    ASSERT_TRUE(found && found->has_value());
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(QuorixRpcPool::all_background_requests(), common::kMaxBackgroundRequests);
  std::size_t running_on = 0;
  for (const auto& p : pools) running_on += p.background_requests(1);
  EXPECT_EQ(running_on, common::kMaxBackgroundRequests);
  EXPECT_TRUE(
      ostrel_test::eventually([] { return QuorixRpcPool::all_background_requests() == 0; }, std::chrono::seconds(20)));
}

TEST_F(ScriptedPool, AnAcceptanceSettlesTheSubmissionAndTheSlowerFailuresAreLoggedInClientOrder) {
  // Client order: a slow refusal, a quick acceptance, a slow refusal after
  // it. The result comes with the acceptance; once the others have ended,
  // the refusal before the acceptance is logged and the one after it is not.
  auto calls = std::make_shared<std::atomic<int>>(0);
  auto verdict = [](std::string name) {
    return [name](RpcRequest, const Value&) -> client_error::Result<Value> {
      return parse(R"({"context":{"slot":1},"value":")" + name + R"("})");
    };
  };
  const auto slow = std::chrono::seconds(3);
  const auto start = std::chrono::steady_clock::now();
  platform::Status st;
  {
    QuorixRpcPool pool({scripted(verdict("ValidationFailed"), calls, slow), scripted(verdict("Submitted"), calls),
                        scripted(verdict("InternalError"), calls, slow)},
                       {"http://a/", "http://b/", "http://c/"}, 3, std::chrono::seconds(10), "");
    st = rt->block_on(pool.complete_request(
        common::CompleteClaim{cross_chain_primitives::ChainId::Solana, "h", sdk::Pubkey::new_unique()}));
  }
  ASSERT_TRUE(st) << st.error().display();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(2500));

  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  for (;;) {
    {
      std::lock_guard lock(mu);
      if (!lines.empty() || std::chrono::steady_clock::now() > until) break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(*calls, 3) << "every endpoint still gets the submission";
  std::lock_guard lock(mu);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("RPC submission on: [http://a/] failed: ValidationFailed for tx_request hash: \"h\""),
            std::string::npos)
      << lines[0];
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
