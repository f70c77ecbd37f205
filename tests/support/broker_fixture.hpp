#pragma once
// The private test broker of scripts/broker.sh, as tests reach it. `start`
// writes .broker/env; the test script sources it, so these variables are set:
//   OSTREL_TEST_AMQP_URL    amqp://guest:guest@127.0.0.1:<port>/%2f
//   OSTREL_TEST_AMQPS_PORT  its TLS listener (127.0.0.1 and 127.0.0.2)
//   OSTREL_TEST_CA_FILE     the CA that signed the broker's certificate
//   OSTREL_RABBITMQCTL      rabbitmqctl bound to that node
//   OSTREL_BROKER_SCRIPT    scripts/broker.sh, to start nodes of a test's own
// Tests that need the broker skip when OSTREL_TEST_AMQP_URL is unset.

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/sanitized.hpp"

namespace ostrel_test {

// The variable's value, or nothing when it is unset or empty.
std::optional<std::string> env(const char* name);

std::optional<std::string> broker_url();

// Skips the current test when no test broker is configured.
#define OSTREL_REQUIRE_BROKER()                                                    \
  do {                                                                             \
    if (!::ostrel_test::broker_url()) {                                            \
      GTEST_SKIP() << "OSTREL_TEST_AMQP_URL is unset: start the test broker with " \
                      "scripts/broker.sh start and source .broker/env";            \
    }                                                                              \
  } while (0)

// A name no other test (or earlier run) uses: prefix, process id, counter.
std::string unique_name(const std::string& prefix);

struct CommandOutput {
  int status = -1;  // exit status, -1 when it could not run
  std::string out;  // standard output and standard error
};

// Runs a program (no shell) with arguments and collects its output.
CommandOutput run_command(const std::vector<std::string>& argv);

// rabbitmqctl against the test node, e.g. rabbitmqctl({"list_queues", "name"}).
// Adds --quiet and --no-table-headers; the rows come back split at tabs.
std::vector<std::vector<std::string>> rabbitmqctl_rows(const std::vector<std::string>& args);
CommandOutput rabbitmqctl(const std::vector<std::string>& args);

// A broker node of the test's own (its own port and directory), for tests
// that stop and restart it; stopped by the destructor.
class PrivateBroker {
 public:
  // `port` is the AMQP port; the node's other ports derive from it.
  explicit PrivateBroker(int port);
  ~PrivateBroker();
  PrivateBroker(const PrivateBroker&) = delete;
  PrivateBroker& operator=(const PrivateBroker&) = delete;

  bool start();
  bool stop();
  std::string url() const;
  int port() const { return port_; }
  const std::string& dir() const { return dir_; }
  // rabbitmqctl against this node (its wrapper in dir()), like the free
  // functions above do for the shared test node.
  CommandOutput ctl(const std::vector<std::string>& args) const;
  std::vector<std::vector<std::string>> ctl_rows(const std::vector<std::string>& args) const;
  // Output of the last start/stop, for failure messages.
  const std::string& last_output() const { return last_output_; }

 private:
  int port_;
  std::string dir_;
  std::string last_output_;
  bool started_ = false;
};

// A memory alarm on `node` while it lives (the watermark at 0, then back at
// RabbitMQ's default 0.4): the broker blocks each connection once it
// publishes. raised() says whether the node took it; lift() ends it early.
class MemoryAlarm {
 public:
  explicit MemoryAlarm(const PrivateBroker& node);
  ~MemoryAlarm() { lift(); }
  MemoryAlarm(const MemoryAlarm&) = delete;
  MemoryAlarm& operator=(const MemoryAlarm&) = delete;

  bool raised() const { return raised_.status == 0; }
  // rabbitmqctl's output when it did not take it, for failure messages.
  const std::string& output() const { return raised_.out; }
  // True when the node took it (also when it was lifted before).
  bool lift();

 private:
  const PrivateBroker& node_;
  CommandOutput raised_;
  bool lifted_ = false;
};

// A started PrivateBroker on `base`, or on `base + step`, `base + 2 * step`
// when a port is taken; nothing after three failed starts, whose output is
// appended to `output`.
std::unique_ptr<PrivateBroker> start_private_broker(int base, int step, std::string& output);

// Stops every PrivateBroker still running, for a test about to abort.
void stop_all_private_brokers();

// Polls `condition` until it holds or `timeout` (stretched by the time
// scale of a sanitized build) passes.
template <class F>
bool eventually(F condition, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
  auto deadline = std::chrono::steady_clock::now() + scaled(timeout);
  while (std::chrono::steady_clock::now() < deadline) {
    if (condition()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return condition();
}

}  // namespace ostrel_test
