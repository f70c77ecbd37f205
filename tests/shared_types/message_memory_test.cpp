// What a large request message costs in heap: every allocation of this test
// binary is counted, and the peak while one message is read (or its log line
// written) must stay within a small multiple of its text.

#include <gtest/gtest.h>

#include <malloc.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <new>
#include <string>

#include "common/poller_steps.hpp"
#include "common/shared_struct.hpp"
#include "platform/core/log.hpp"

namespace {

std::atomic<bool> counting{false};
std::atomic<std::int64_t> live{0};
std::atomic<std::int64_t> peak{0};

void* counted_new(std::size_t n) {
  void* p = std::malloc(n ? n : 1);
  if (!p) throw std::bad_alloc();
  if (counting.load(std::memory_order_relaxed)) {
    const std::int64_t now = live += static_cast<std::int64_t>(malloc_usable_size(p));
    std::int64_t seen = peak.load();
    while (now > seen && !peak.compare_exchange_weak(seen, now)) {
    }
  }
  return p;
}

void counted_delete(void* p) noexcept {
  if (!p) return;
  if (counting.load(std::memory_order_relaxed)) live -= static_cast<std::int64_t>(malloc_usable_size(p));
  std::free(p);
}

}  // namespace

void* operator new(std::size_t n) { return counted_new(n); }
void* operator new[](std::size_t n) { return counted_new(n); }
void operator delete(void* p) noexcept { counted_delete(p); }
void operator delete[](void* p) noexcept { counted_delete(p); }
void operator delete(void* p, std::size_t) noexcept { counted_delete(p); }
void operator delete[](void* p, std::size_t) noexcept { counted_delete(p); }

namespace {

// The heap's highest point above where it stood, while `text` is read.
std::int64_t peak_while_reading(const std::string& text, bool& ok) {
  live = 0;
  peak = 0;
  counting = true;
  {
    auto m = common::PollerMessage::from_json(text);
    ok = m.ok();
  }
  counting = false;
  return peak.load();
}

std::string message_with(std::string_view data, std::string_view extra_member) {
  return R"({"transaction_hash":"h",)" + std::string(extra_member) +
         R"("quorix_transaction_hash":null,"type":"Claim","request_account_address":"a",)"
         R"("request_account_data":)" +
         std::string(data) + R"(,"retry_count":0,"absolute_start_time_ms":1})";
}

std::string repeated(std::string_view item, std::size_t n) {
  std::string out = "[";
  out.reserve(n * (item.size() + 1) + 2);
  for (std::size_t i = 0; i < n; ++i) {
    if (i) out += ',';
    out += item;
  }
  out += ']';
  return out;
}

// A byte array of 2 Mi "255"s (8 MiB of text), and an unknown member of 2.5
// Mi empty objects: read into a value tree each took more than ten times its
// text.
TEST(PollerMessageMemoryTest, ALargeMessageCostsAtMostFourTimesItsText) {
  const std::string bytes = message_with(repeated("255", std::size_t{2} << 20), "");
  const std::string objects = message_with("[1]", R"("extra":)" + repeated("{}", std::size_t{5} << 19) + ",");
  for (const std::string* text : {&bytes, &objects}) {
    bool ok = false;
    const std::int64_t used = peak_while_reading(*text, ok);
    EXPECT_TRUE(ok);
    EXPECT_LE(used, static_cast<std::int64_t>(4 * text->size() + (1 << 20)))
        << "peak " << used << " bytes for a text of " << text->size();
  }
}

// A body that is not UTF-8 is logged with the text the line shows: 8 KiB of
// its byte list, not the 16 MiB list of all 4 MiB of it.
TEST(PollerMessageMemoryTest, TheLineOfABodyThatIsNotUtf8BuildsOnlyWhatItShows) {
  const std::string body(std::size_t{4} << 20, '\xff');
  std::size_t written = 0;
  platform::log::set_sink([&](std::string_view line) { written += line.size(); });
  live = 0;
  peak = 0;
  counting = true;
  const bool logged = common::log_if_not_utf8(body);
  counting = false;
  platform::log::set_sink({});
  EXPECT_TRUE(logged);
  EXPECT_GT(written, platform::log::kMaxFieldBytes);
  EXPECT_LE(peak.load(), 1 << 20);
}

}  // namespace
