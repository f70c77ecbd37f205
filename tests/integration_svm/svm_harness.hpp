#pragma once
// OstrelLogic against a stub external-chain node on 127.0.0.1: messages,
// request accounts, JSON-RPC answers, and the events and log lines of one run.

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "common/event_wrapper.hpp"
#include "common/request_data.hpp"
#include "common/shared_struct.hpp"
#include "ostrel/ostrel_logic.hpp"
#include "ostrel/svm_rpc_client.hpp"
#include "platform/runtime/runtime.hpp"
#include "support/stub_http.hpp"
#include "svm/svm_fixtures.hpp"

namespace svm_it {

inline constexpr const char* kSig =
    "5VERv8NMvzbJMEkV8xnrLkEaWRtSz9CosKDYjCJjBRnbJLgp8uirBgmQpjKhoR4tjF3ZpRzrFmBV6UjKdiSZkQUW";
inline constexpr const char* kAccount = "9xQeWvG816bUx9EPjHmaT23yvVM2ZWbrrpZb9PusVFin";
inline constexpr const char* kParentSpan = "check-transaction-status-span";
inline constexpr const char* kAttemptName = "Getting transaction from external chain";
inline constexpr const char* kCheckName = "Checking transaction status on external chain";

inline std::string rpc_result(const std::string& result) {
  return "{\"jsonrpc\":\"2.0\",\"result\":" + result + ",\"id\":1}";
}

inline std::string expected_body(uint64_t id) {
  return "{\"jsonrpc\":\"2.0\",\"id\":" + std::to_string(id) + ",\"method\":\"getTransaction\",\"params\":[\"" +
         std::string(kSig) +
         "\",{\"encoding\":\"base64\",\"commitment\":\"confirmed\",\"maxSupportedTransactionVersion\":0}]}";
}

// A decodable transaction with the given meta JSON.
inline std::string tx_answer(const std::string& meta) {
  return rpc_result(svm_test::transaction_result("[\"" + svm_test::wire_base64(true) + "\",\"base64\"]", meta));
}

inline std::string ok_meta(const std::string& pre = "[]", const std::string& post = "[]") {
  return svm_test::meta_json("null", pre, post);
}

inline common::PollerMessage message(common::TransactionExecutionRequestType type, std::string hash = kSig,
                                     std::string account = kAccount) {
  common::PollerMessage m;
  m.transaction_hash = std::move(hash);
  m.type = type;
  m.request_account_address = std::move(account);
  return m;
}

// A swap account (status 0, chain 900): `mint` NUL-padded at the token-mint
// field, `is_output` the flag byte.
inline std::vector<uint8_t> swap_account(std::string_view mint, uint8_t is_output) {
  namespace L = common::request_layout;
  std::vector<uint8_t> b(L::kSwapLen, 0);
  b[0] = 1;
  b[L::kChainId] = 0x84;
  b[L::kChainId + 1] = 0x03;
  std::copy(mint.begin(), mint.end(), b.begin() + L::kSwapTokenMint);
  b[L::kSwapTokenIsOutput] = is_output;
  return b;
}

inline common::RequestData request_from(const std::vector<uint8_t>& bytes) {
  auto r = common::RequestData::deserialize(bytes);
  EXPECT_TRUE(r) << r.error().message();
  return std::move(r).value();
}

inline common::RequestData withdrawal_request() {
  std::vector<uint8_t> b(common::request_layout::kWithdrawalLen, 0);
  b[0] = 2;
  return request_from(b);
}

class Harness {
 public:
  explicit Harness(uint64_t initial_delay = 1, uint32_t max_attempts = 3, size_t workers = 2)
      : runtime_(platform::runtime::Runtime::create({.worker_threads = workers}).value()),
        channel_(common::make_event_channel()) {
    use_url(stub.url("/"));
    logic.external_rpc_retry_initial_delay = initial_delay;
    logic.external_rpc_retry_max_attempts = max_attempts;
  }

  void use_url(const std::string& url) { logic.external_rpc_client = ostrel::svm::RpcClient::create(url).value(); }

  common::EventWrapper parent() const {
    common::GenericOtelEventPayload p;
    p.span_id = kParentSpan;
    p.parent_span_id = "check-and-complete-span";
    p.name = "Check transaction status";
    p.started_at_ms = common::now_ms();
    return common::EventWrapper(std::move(p), channel_.sender);
  }

  platform::Result<common::CompleteData> run(const common::PollerMessage& m, common::RequestData request) {
    return runtime_->block_on(logic.process_message(m, std::move(request), parent()));
  }

  // Events sent so far, in order.
  std::vector<common::GenericOtelEventPayload> events() {
    std::vector<common::GenericOtelEventPayload> out;
    if (channel_.receiver.pending() == 0) return out;
    boost::asio::io_context io;
    boost::asio::co_spawn(
        io, [&]() -> boost::asio::awaitable<void> { out = co_await channel_.receiver.recv_many(1u << 20); },
        boost::asio::detached);
    io.run();
    return out;
  }

  // Lines of the logic's own target.
  std::vector<std::string> lines() {
    std::vector<std::string> out;
    for (auto& l : logs.lines()) {
      if (l.find("ostrel::ostrel_logic:") != std::string::npos) out.push_back(l);
    }
    return out;
  }

  platform::runtime::Runtime& runtime() { return *runtime_; }

  test_support::StubHttpServer stub;
  svm_test::LogCapture logs{"info"};
  ostrel::OstrelLogic logic;

 private:
  std::unique_ptr<platform::runtime::Runtime> runtime_;
  common::EventChannel channel_;
};

inline std::string info(const std::string& m) { return " INFO ostrel::ostrel_logic: " + m; }
inline std::string error(const std::string& m) { return "ERROR ostrel::ostrel_logic: " + m; }

// Every event of one operation hangs under the handed-in event and is ended,
// not trace-terminating.
inline void expect_child(const common::GenericOtelEventPayload& e, const std::string& name,
                         const std::optional<std::string>& error) {
  EXPECT_EQ(e.name, name);
  EXPECT_EQ(e.parent_span_id, std::optional<std::string>(kParentSpan));
  EXPECT_EQ(e.span_id.size(), 36u);
  EXPECT_EQ(e.error, error);
  EXPECT_FALSE(e.is_trace_terminating);
  EXPECT_GT(e.ended_at_ms, 0);
  EXPECT_GE(e.ended_at_ms, e.started_at_ms);
}

}  // namespace svm_it
