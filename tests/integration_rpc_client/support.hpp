/*
 * Gives the loopback HTTP tests a common base: a fixture that owns a runtime and lets a plain test
 * body wait for an awaitable, and a reader for the id in a recorded request. The runtime lives as
 * long as the fixture, so members of derived fixtures can rely on it.
 */
#pragma once
// Shared pieces of the transport and client tests over loopback HTTP.

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "platform/core/log.hpp"
#include "platform/json/parse.hpp"
#include "platform/runtime/runtime.hpp"
#include "support/log_capture.hpp"
#include "support/stub_http.hpp"

namespace rpc_http_test {

using namespace std::chrono_literals;

using LogCapture = test_support::LogCapture;

// The "id" of a recorded JSON-RPC body.
inline uint64_t id_of(const test_support::StubRequest& r) {
  auto v = platform::json::parse(r.body);
  EXPECT_TRUE(v.ok()) << r.body;
  // ASSERT macros cannot be used in a function that returns a value, so a bad body is recorded as
  // a failure and UINT64_MAX is returned.
  if (!v) return UINT64_MAX;
  const auto* id = v->find("id");
  EXPECT_TRUE(id && id->kind() == platform::json::Kind::u64) << r.body;
  return id && id->kind() == platform::json::Kind::u64 ? id->as_u64() : UINT64_MAX;
}

class RuntimeTest : public ::testing::Test {
 protected:
  std::unique_ptr<platform::runtime::Runtime> rt =
      platform::runtime::Runtime::create({.worker_threads = 4, .blocking_threads = 2}).value();

  // Blocks the test thread until the task ends; the task is moved in and consumed.
  template <class T>
  T run(boost::asio::awaitable<T> task) {
    return rt->block_on(std::move(task));
  }
};

}  // namespace rpc_http_test
