// The worker's standard output is a pipe whose reader goes away while
// requests flow (a log shipper restarting): the worker goes on completing
// them instead of dying of SIGPIPE.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>

#include <mutex>
#include <thread>

#include "fault_rig.hpp"

namespace fault {
namespace {

// The read end of a FIFO, drained by a thread of its own until closed.
class PipeReader {
 public:
  explicit PipeReader(const fs::path& fifo) {
    ::mkfifo(fifo.c_str(), 0600);
    // Opened before the worker so its open for writing does not wait; never
    // inherited by other children (rabbitmqctl), or the pipe would stay open.
    fd_ = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    thread_ = std::thread([this] {
      char buf[4096];
      while (!stop_) {
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, 50) <= 0) continue;
        ssize_t n = ::read(fd_, buf, sizeof buf);
        if (n > 0) {
          std::lock_guard lock(mu_);
          text_.append(buf, static_cast<size_t>(n));
        } else if (n == 0) {
          std::this_thread::sleep_for(20ms);  // no writer yet
        }
      }
    });
  }
  ~PipeReader() { close(); }
  bool ok() const { return fd_ >= 0; }
  std::string text() const {
    std::lock_guard lock(mu_);
    return text_;
  }
  void close() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
  std::atomic<bool> stop_{false};
  mutable std::mutex mu_;
  std::string text_;
  std::thread thread_;
};

TEST(FaultClosedStdout, TheWorkerKeepsCompletingRequestsAfterItsOutputPipeCloses) {
  OSTREL_REQUIRE_BROKER();
  if (!ostrel_test::env("OSTREL_BROKER_SCRIPT")) GTEST_SKIP() << "OSTREL_BROKER_SCRIPT is unset";
  constexpr int kRequests = 200;
  Rig rig(2);
  ASSERT_TRUE(rig.ok()) << rig.why();
  Nodes nodes;
  nodes.transaction_delay_ms = 300;  // about 30 requests a second with 10 in flight
  ASSERT_TRUE(rig.publish(nodes, 0, kRequests));

  Workdir dir;
  // WorkerProcess opens `worker.out` for its standard output: a FIFO there
  // makes that output a pipe.
  PipeReader reader(dir.path / "worker.out");
  ASSERT_TRUE(reader.ok());
  auto env = rig.env(nodes, 10);
  env["OSTREL_LOG"] = "info";  // a few lines per request
  e2e::WorkerProcess worker;
  ASSERT_TRUE(worker.start({}, env, dir.path));
  ASSERT_TRUE(ostrel_test::eventually([&] { return nodes.distinct_submissions() >= 20; }, 60s)) << worker.err();
  EXPECT_NE(reader.text().find("Message processed successfully"), std::string::npos) << reader.text();

  reader.close();
  const size_t at_close = nodes.distinct_submissions();
  std::optional<int> ended;
  ostrel_test::eventually(
      [&] {
        ended = worker.wait_exit(0ms);
        return ended || nodes.distinct_submissions() >= static_cast<size_t>(kRequests);
      },
      60s);
  ASSERT_FALSE(ended.has_value()) << "the worker ended with status " << *ended << " after "
                                  << nodes.distinct_submissions() - at_close << " more completions\n"
                                  << worker.err();
  EXPECT_EQ(nodes.distinct_submissions(), static_cast<size_t>(kRequests));
  EXPECT_TRUE(ostrel_test::eventually(
      [&] {
        auto r = rig.row();
        return r.ready == 0 && r.unacked == 0;
      },
      30s));
  worker.stop();
  EXPECT_EQ(worker.wait_exit(1s), 128 + SIGTERM);
}

}  // namespace
}  // namespace fault
