#pragma once
// A broker that stops answering, played on a loopback port: every connection
// is relayed to the real broker until `go_silent()`; from then on not a byte
// is read or written on any of them, and new ones are taken and held without
// a word, as a stopped broker process or a route that black-holes would.
// `go_silent_after(n)` does so once n more bytes have passed from the clients
// (in the middle of a large write, say). `gather(n)` holds the next n
// connections without a word until the n-th has come, then relays them all:
// n clients that connect before any of them can finish its handshake.

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <map>
#include <set>
#include <thread>
#include <vector>

#include "support/loopback.hpp"

namespace test_support {

class SilencingRelay {
 public:
  explicit SilencingRelay(int target_port) : target_port_(target_port) {
    listener_ = bind_loopback(16, port_);
    thread_ = std::thread([this] { run(); });
  }
  ~SilencingRelay() {
    stop_ = true;
    thread_.join();
    for (int fd : held_) ::close(fd);
    for (int fd : gathered_) ::close(fd);
    for (auto& [fd, peer] : peers_) ::close(fd);
    ::close(listener_);
  }
  int port() const { return port_; }
  void go_silent() { silent_ = true; }
  void go_silent_after(long bytes) { silent_after_ = bytes; }
  void gather(int connections) { gather_ = connections; }

 private:
  void run() {
    while (!stop_) {
      const bool silent = silent_;
      std::vector<pollfd> fds{{listener_, POLLIN, 0}};
      if (!silent)
        for (auto& [fd, peer] : peers_) fds.push_back({fd, POLLIN, 0});
      if (::poll(fds.data(), fds.size(), 20) <= 0) continue;
      if (fds[0].revents & POLLIN) accept_one(silent);
      for (size_t i = 1; i < fds.size(); ++i) {
        if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
        auto it = peers_.find(fds[i].fd);
        if (it == peers_.end()) continue;
        char buf[65536];
        ssize_t n = ::read(it->first, buf, sizeof buf);
        if (n <= 0 || !write_all(it->second, buf, static_cast<size_t>(n))) {
          close_pair(it->first);
          continue;
        }
        if (clients_.count(it->first) && silent_after_ >= 0 && (silent_after_ -= n) < 0) silent_ = true;
      }
    }
  }
  void accept_one(bool silent) {
    int fd = ::accept(listener_, nullptr, nullptr);
    if (fd < 0) return;
    if (silent) {
      held_.push_back(fd);
      return;
    }
    if (gather_ > 0) {
      gathered_.push_back(fd);
      if (static_cast<int>(gathered_.size()) < gather_) return;
      gather_ = 0;
      for (int held : gathered_) relay(held);
      gathered_.clear();
      return;
    }
    relay(fd);
  }
  void relay(int fd) {
    int up = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(target_port_));
    if (::connect(up, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      ::close(up);
      ::close(fd);
      return;
    }
    peers_[fd] = up;
    peers_[up] = fd;
    clients_.insert(fd);
  }
  void close_pair(int fd) {
    auto it = peers_.find(fd);
    if (it == peers_.end()) return;
    int other = it->second;
    peers_.erase(fd);
    peers_.erase(other);
    clients_.erase(fd);
    clients_.erase(other);
    ::close(fd);
    ::close(other);
  }

  int target_port_;
  int listener_ = -1;
  int port_ = 0;
  std::atomic<bool> silent_{false};
  std::atomic<long> silent_after_{-1};
  std::atomic<bool> stop_{false};
  std::atomic<int> gather_{0};
  std::vector<int> held_;
  std::vector<int> gathered_;
  std::map<int, int> peers_;
  std::set<int> clients_;
  std::thread thread_;
};

}  // namespace test_support
