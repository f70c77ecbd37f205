#include "fault_rig.hpp"

#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "common/amqp.hpp"
#include "common/shared_struct.hpp"
#include "engine_fixtures.hpp"
#include "ostrel/ostrel_logic.hpp"
#include "platform/core/codecs.hpp"
#include "platform/runtime/runtime.hpp"
#include "svm/svm_fixtures.hpp"

namespace fault {
namespace {

using platform::Status;
using platform::runtime::Task;

constexpr uint32_t kChain = 900;
constexpr const char* kAddress = "9xQeWvG816bUx9EPjHmaT23yvVM2ZWbrrpZb9PusVFin";
constexpr const char* kSubmit = "submitCrossChainCompleteSwap";

std::vector<uint8_t> swap_account(const std::string& mint) {
  auto account = engine_test::account(common::RequestData::Kind::Swap, 0, kChain);
  engine_test::put_text(account, common::request_layout::kRequestId, "swap-42");
  engine_test::put_text(account, common::request_layout::kSwapTokenMint, mint);
  account[common::request_layout::kSwapTokenIsOutput] = 1;
  return account;
}

std::vector<std::string> swap_messages(const std::vector<uint8_t>& account, int first, int count) {
  std::vector<std::string> bodies;
  for (int i = first; i < first + count; ++i) {
    common::PollerMessage m;
    m.transaction_hash = signature_of(i);
    m.type = common::TransactionExecutionRequestType::Swap;
    m.request_account_address = kAddress;
    m.request_account_data = account;
    m.absolute_start_time_ms = 1718000000123;
    bodies.push_back(m.to_json());
  }
  return bodies;
}

Task<bool> declare_all(common::AmqpConnection req, common::AmqpConnection ev) {
  const std::string key = std::to_string(kChain);
  Status s = co_await req.create_exchange(common::ExchangeKind::direct(), common::AmqpFieldTable());
  if (s) s = co_await req.create_queue(common::AmqpFieldTable());
  if (s) s = co_await req.bind_queue(key, common::AmqpFieldTable());
  if (s) s = co_await ev.create_exchange(common::ExchangeKind::fanout(), common::AmqpFieldTable());
  if (s) s = co_await ev.create_queue(common::AmqpFieldTable());
  if (s) s = co_await ev.bind_queue("", common::AmqpFieldTable());  // the worker does not bind it
  co_return s.ok();
}

Task<bool> publish_all(common::AmqpConnection c, std::vector<std::string> bodies, std::string exchange, std::string key,
                       bool confirm) {
  auto ch = co_await c.get_channel();
  if (!ch) co_return false;
  if (confirm) {
    Status selected = co_await ch->confirm_select();
    if (!selected) co_return false;
  }
  platform::amqp::BasicProperties persistent;
  persistent.delivery_mode = 2;
  for (auto& body : bodies) {
    Status s;
    if (confirm) s = co_await ch->publish_confirmed(exchange, key, persistent, std::move(body));
    else s = co_await ch->basic_publish(exchange, key, true, false, persistent, std::move(body));
    if (!s) co_return false;
  }
  co_return true;
}

Task<bool> delete_exchange(common::AmqpConnection c) {
  auto ch = co_await c.get_channel();
  if (!ch) co_return false;
  Status s = co_await ch->exchange_delete(c.exchange_name());
  co_return s.ok();
}

Task<bool> declare_exchange(common::AmqpConnection c) {
  const std::string key = std::to_string(kChain);
  Status s = co_await c.create_exchange(common::ExchangeKind::direct(), common::AmqpFieldTable());
  if (s) s = co_await c.bind_queue(key, common::AmqpFieldTable());
  co_return s.ok();
}

}  // namespace

std::string signature_of(int i) {
  std::vector<uint8_t> bytes(64, 0x5A);
  for (int b = 0; b < 4; ++b) bytes[static_cast<size_t>(b)] = static_cast<uint8_t>(i >> (8 * b));
  return platform::codecs::base58_encode(bytes);
}

Nodes::Nodes() {
  const std::string mint = svm_test::key_text(0x6B);
  account = swap_account(mint);
  quorix.on("getAccountInfo", [this](const pool_test::Call& c) {
    return pool_test::rpc_result(c, pool_test::account_result(9, pool_test::zstd_data(account)));
  });
  quorix.on(kSubmit, [this](const pool_test::Call& c) {
    const std::chrono::milliseconds delay(submission_delay_ms.load());
    if (fail_submissions) return pool_test::rpc_error(c, -32005, "Node is behind", delay);
    return pool_test::rpc_result(c, "{\"context\":{\"slot\":10},\"value\":\"Submitted\"}", delay);
  });
  using svm_test::balance_json;
  const std::string vault = ostrel::liquidity_vault().display();
  const std::string meta = svm_test::meta_json("null", svm_test::json_list({balance_json(3, mint, vault, "250")}),
                                               svm_test::json_list({balance_json(3, mint, vault, "1250")}));
  const std::string answer =
      "{\"jsonrpc\":\"2.0\",\"result\":" +
      svm_test::transaction_result("[\"" + svm_test::wire_base64(true) + "\",\"base64\"]", meta) + ",\"id\":1}";
  solana.set_handler([this, answer](const test_support::StubRequest&) {
    auto a = test_support::StubAnswer::json(answer);
    a.delay = std::chrono::milliseconds(transaction_delay_ms.load());
    return a;
  });
}

std::map<std::string, std::vector<Clock::time_point>> Nodes::submissions() const {
  std::map<std::string, std::vector<Clock::time_point>> out;
  for (const auto& c : quorix.calls(kSubmit)) {
    std::string sig;
    if (c.params.is_array() && c.params.as_array().size() > 1 && c.params.as_array()[1].is_string())
      sig = c.params.as_array()[1].as_string();
    out[sig].push_back(c.at);
  }
  return out;
}

std::size_t Nodes::submission_count() const { return quorix.calls(kSubmit).size(); }

Workdir::Workdir() : path(fs::temp_directory_path() / ostrel_test::unique_name("ostrel-fault")) {
  fs::create_directories(path);
}

Workdir::~Workdir() {
  std::error_code ec;
  fs::remove_all(path, ec);
}

std::vector<std::string> Workdir::cores() const {
  std::vector<std::string> found;
  for (const auto& e : fs::directory_iterator(path))
    if (e.path().filename().string().rfind("core", 0) == 0) found.push_back(e.path().string());
  return found;
}

pid_t worker_pid() {
  std::error_code ec;
  const fs::path binary = fs::canonical(OSTREL_BINARY, ec);
  for (const auto& e : fs::directory_iterator("/proc", ec)) {
    const std::string n = e.path().filename().string();
    if (n.empty() || n.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream stat(e.path() / "stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    const auto close = text.rfind(')');  // the command name may hold spaces
    if (close == std::string::npos || close + 2 > text.size()) continue;
    std::istringstream rest(text.substr(close + 2));
    char state = 0;
    pid_t ppid = 0;
    rest >> state >> ppid;
    if (ppid != getpid()) continue;
    if (fs::read_symlink(e.path() / "exe", ec) == binary) return static_cast<pid_t>(std::stoi(n));
  }
  return -1;
}

long rss_kib(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);)
    if (line.rfind("VmRSS:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
  return 0;
}

Rig::Rig(int slot)
    : name(ostrel_test::unique_name("fault")),
      queue(name + "_" + std::to_string(kChain)),
      events(name + "-events"),
      rt_(platform::runtime::Runtime::create({.worker_threads = 2}).value()) {
  const int base = 12000 + slot * 1000 + static_cast<int>(getpid() % 300) * 3;
  broker_ = ostrel_test::start_private_broker(base, 1, start_output_);
  if (!broker_) return;
  auto events_side = common::AmqpConnection::create(rt_->executor(), broker_->url(), events, events).value();
  declared_ = rt_->block_on(declare_all(publisher(), std::move(events_side)));
  if (!declared_) start_output_ += "declaring the topology failed";
}

// The publisher and the runtime go before the node.
Rig::~Rig() {
  publisher_.reset();
  rt_.reset();
}

std::map<std::string, std::string> Rig::env(const Nodes& nodes, int prefetch) const {
  return {{"PATH", "/usr/bin:/bin"},
          {"NO_COLOR", "1"},
          {"CHAIN_ID", std::to_string(kChain)},
          {"AMQP_URL", broker_->url()},
          {"QUEUE_NAME", name},
          {"EXCHANGE_NAME", name},
          {"EVENT_EXCHANGE", events},
          {"EVENT_QUEUE", events},
          {"PREFETCH_COUNT", std::to_string(prefetch)},
          {"QUORIX_RPC_URLS", nodes.quorix.url()},
          {"QUORIX_RPC_RETRY_MAX_ATTEMPTS", "1"},
          {"EXTERNAL_RPC_URL", nodes.solana.url("/")},
          {"EXTERNAL_RPC_RETRY_INITIAL_DELAY", "1"}};
}

bool Rig::publish(const Nodes& nodes, int first, int count) {
  return publish(nodes, first, count, name, std::to_string(kChain));
}

bool Rig::publish(const Nodes& nodes, int first, int count, const std::string& exchange,
                  const std::string& routing_key) {
  return publish_bodies(swap_messages(nodes.account, first, count), exchange, routing_key, true);
}

bool Rig::preload(const Nodes& nodes, int count) {
  const long before = row().ready;
  for (int first = 0; first < count; first += 1000) {
    const int n = std::min(1000, count - first);
    if (!publish_bodies(swap_messages(nodes.account, first, n), name, std::to_string(kChain), false)) return false;
  }
  return ostrel_test::eventually([&] { return row().ready >= before + count; }, 30s);
}

QueueRow Rig::row(const std::string& which) const {
  const std::string q = which.empty() ? queue : which;
  for (auto& r : broker_->ctl_rows({"list_queues", "name", "messages_ready", "messages_unacknowledged", "consumers"}))
    if (r.size() == 4 && r[0] == q) return {std::stol(r[1]), std::stol(r[2]), std::stol(r[3])};
  return {};
}

bool Rig::delete_request_exchange() { return rt_->block_on(delete_exchange(publisher())); }
bool Rig::restore_request_exchange() { return rt_->block_on(declare_exchange(publisher())); }
void Rig::close_publisher() { publisher_.reset(); }

common::AmqpConnection& Rig::publisher() {
  if (!publisher_)
    publisher_ = std::make_unique<common::AmqpConnection>(
        common::AmqpConnection::create(rt_->executor(), broker_->url(), name, queue).value());
  return *publisher_;
}

bool Rig::publish_bodies(std::vector<std::string> bodies, const std::string& exchange, const std::string& key,
                         bool confirm) {
  return rt_->block_on(publish_all(publisher(), std::move(bodies), exchange, key, confirm));
}

}  // namespace fault
