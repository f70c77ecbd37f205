#pragma once
// The rig of the fault suite: a RabbitMQ node of the test's own (so it can be
// stopped, alarmed or stripped of its exchange without touching anyone
// else's) with the worker's topology, a stub Quorix node and a stub Solana
// node that complete every swap they are asked about and record what they
// received, swap messages published by a real AMQP client, and the real
// `ostrel` binary as a child process (e2e::WorkerProcess).

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "e2e/worker_process.hpp"
#include "pool_support.hpp"
#include "support/broker_fixture.hpp"
#include "support/stub_http.hpp"

namespace common {
class AmqpConnection;
}
namespace platform::runtime {
class Runtime;
}

namespace fault {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

// The transaction hash of request `i`: 64 bytes that spell `i`, in base58.
std::string signature_of(int i);

// A stub Quorix node and a stub Solana node that complete every swap (an open
// swap account on chain 900; a transaction in which the vault gained 1000).
// The Solana answer can be slowed down (the worker's pace) and the Quorix
// submission made to fail (so requests go back to the queue).
struct Nodes {
  Nodes();
  std::vector<uint8_t> account;
  pool_test::RpcStub quorix;
  test_support::StubHttpServer solana;
  std::atomic<int> transaction_delay_ms{0};
  std::atomic<bool> fail_submissions{false};
  std::atomic<int> submission_delay_ms{0};

  // The times of the completion submissions, per transaction hash.
  std::map<std::string, std::vector<Clock::time_point>> submissions() const;
  std::size_t distinct_submissions() const { return submissions().size(); }
  std::size_t submission_count() const;
};

// The working directory of one worker, removed afterwards.
struct Workdir {
  fs::path path;
  Workdir();
  ~Workdir();
  // Core files the worker left (the kernel's pattern writes them here).
  std::vector<std::string> cores() const;
};

// The PID of this process's child that runs OSTREL_BINARY, or -1.
pid_t worker_pid();
// VmRSS of `pid` in KiB, 0 when it cannot be read.
long rss_kib(pid_t pid);

struct QueueRow {
  long ready = -1, unacked = -1, consumers = -1;
};

// A node of the test's own with the worker's topology (request exchange and
// queue, event exchange and a queue bound to it), declared as the worker
// declares them, and a publisher of swap messages.
class Rig {
 public:
  // Each test of the suite (`slot` 0..3) takes its ports from a range of its
  // own, apart from the other suites' nodes; the PID keeps runs apart.
  explicit Rig(int slot);
  ~Rig();

  bool ok() const { return broker_ != nullptr && declared_; }
  const std::string& why() const { return start_output_; }
  ostrel_test::PrivateBroker& broker() { return *broker_; }

  const std::string name;
  const std::string queue;   // the worker appends the chain id
  const std::string events;  // event exchange and event queue

  // The worker's environment against this node and `nodes`.
  std::map<std::string, std::string> env(const Nodes& nodes, int prefetch) const;

  // Swap messages `first` .. `first + count - 1`, persistent, each confirmed
  // by the broker; through the request exchange under the chain id, or
  // through `exchange` under `routing_key`.
  bool publish(const Nodes& nodes, int first, int count);
  bool publish(const Nodes& nodes, int first, int count, const std::string& exchange, const std::string& routing_key);
  // A large backlog for a worker not yet started: unconfirmed, then counted
  // in the queue.
  bool preload(const Nodes& nodes, int count);

  // The request queue (or `which`) as the broker sees it.
  QueueRow row(const std::string& which = {}) const;

  // The request exchange deleted, with its binding; then declared and bound
  // again as the worker does.
  bool delete_request_exchange();
  bool restore_request_exchange();

  // Drops the publisher's connection: a broker restart or an alarm would hit
  // it too.
  void close_publisher();

 private:
  common::AmqpConnection& publisher();
  bool publish_bodies(std::vector<std::string> bodies, const std::string& exchange, const std::string& key,
                      bool confirm);

  std::string start_output_;
  std::unique_ptr<ostrel_test::PrivateBroker> broker_;
  std::unique_ptr<platform::runtime::Runtime> rt_;
  std::unique_ptr<common::AmqpConnection> publisher_;
  std::vector<uint8_t> account_;
  bool declared_ = false;
};

}  // namespace fault
