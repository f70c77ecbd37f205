// Request-account decoding: layouts, length and status checks, the errors and
// the one log line.

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "common/request_data.hpp"
#include "platform/core/log.hpp"

using common::RequestData;
namespace layout = common::request_layout;

namespace {

// Builds account buffers byte by byte and checks how RequestData decodes them: byte 0 picks the
// kind, the kind fixes the length and the place of the status, and accessors then read fields at
// fixed offsets. The account helper makes mostly zero buffers for the accept and reject table,
// while the offset test fills buffers with non-zero noise. LogCapture redirects the logger for its
// lifetime so that tests can count lines; it must exist before the call whose output is checked.
class LogCapture {
 public:
  // Colour is off so that character positions in a line are predictable.
  LogCapture() {
    platform::log::set_color(false);
    platform::log::set_filter("error");
    platform::log::set_sink([this](std::string_view line) {
      std::lock_guard lock(mu_);
      // Copies the text, so the stored line does not depend on how long the view stays valid.
      lines_.emplace_back(line);
    });
  }
  // The sink holds this object's address, so it has to be removed before the members are
  // destroyed.
  ~LogCapture() { platform::log::set_sink({}); }
  std::vector<std::string> lines() {
    std::lock_guard lock(mu_);
    return lines_;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;
};

// Both writes are guarded, so lengths 0 and 1 work too. The status is written last and would
// overwrite the kind if status_at were 0.
std::vector<uint8_t> account(size_t len, uint8_t kind, size_t status_at, uint8_t status) {
  std::vector<uint8_t> a(len, 0);
  if (len > 0) a[0] = kind;
  if (status_at < len) a[status_at] = status;
  return a;
}

// Little-endian: 42161 is 0xA4B1 and becomes B1 A4 00 00. The buffer must already reach off + 4,
// as the indexing is unchecked.
void put_u32(std::vector<uint8_t>& a, size_t off, uint32_t v) {
  for (int i = 0; i < 4; ++i) a[off + i] = static_cast<uint8_t>(v >> (8 * i));
}

TEST(RequestDataTest, LengthKindAndStatusChecks) {
  struct Case {
    const char* name;
    std::vector<uint8_t> input;
    std::optional<RequestData::Kind> kind;  // nullopt: fails
    const char* error;
  };
  using K = RequestData::Kind;
  // The accepted lengths are 504 for kind 0, 592 for kind 1 and 672 for kind 2; a length that
  // suits another kind fails. A deposit keeps its status at 236, so 200 at byte 8 does no harm
  // there, while a swap with 4 at byte 8 is refused.
  const Case cases[] = {
      {"empty", {}, std::nullopt, "InvalidAccountData"},
      {"deposit status 1", account(504, 0, 236, 1), K::Deposit, nullptr},
      {"deposit status 4", account(504, 0, 236, 4), std::nullopt, "InvalidAccountData"},
      {"deposit: byte 8 is not its status", account(504, 0, 8, 200), K::Deposit, nullptr},
      {"swap status 3", account(592, 1, 8, 3), K::Swap, nullptr},
      {"swap status 4", account(592, 1, 8, 4), std::nullopt, "InvalidAccountData"},
      {"swap status 255", account(592, 1, 8, 255), std::nullopt, "InvalidAccountData"},
      {"withdrawal status 0", account(672, 2, 8, 0), K::Withdrawal, nullptr},
      {"withdrawal 671 bytes", account(671, 2, 8, 0), std::nullopt, "InvalidAccountData"},
      {"withdrawal 673 bytes", account(673, 2, 8, 0), std::nullopt, "InvalidAccountData"},
      {"592 bytes, kind 0", account(592, 0, 8, 0), std::nullopt, "InvalidAccountData"},
      {"592 bytes, kind 2", account(592, 2, 8, 0), std::nullopt, "InvalidAccountData"},
      {"one byte 1", {1}, std::nullopt, "InvalidAccountData"},
      {"one byte 0", {0}, std::nullopt, "InvalidAccountData"},
  };
  LogCapture log;
  for (const auto& c : cases) {
    auto r = RequestData::deserialize(c.input);
    if (c.kind) {
      ASSERT_TRUE(r.ok()) << c.name << ": " << r.error().message();
      EXPECT_EQ(r->kind(), *c.kind) << c.name;
      // The four-iterator form also compares the lengths.
      EXPECT_TRUE(std::equal(r->bytes().begin(), r->bytes().end(), c.input.begin(), c.input.end())) << c.name;
    } else {
      ASSERT_FALSE(r.ok()) << c.name;
      EXPECT_EQ(r.error().message(), c.error) << c.name;
      EXPECT_TRUE(r.error().causes().empty()) << c.name;
    }
  }
  // None of these writes a line: only an unknown kind byte is logged.
  EXPECT_TRUE(log.lines().empty());
}

TEST(RequestDataTest, UnknownKindLogsTheByteAndFails) {
  for (uint8_t first : {uint8_t{3}, uint8_t{255}}) {
    // Created anew in each round, so the count of one line applies to a single call.
    LogCapture log;
    // The length would fit a swap; the kind byte decides first.
    auto r = RequestData::deserialize(account(592, first, 8, 0));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), "No matching bytes");
    const auto lines = log.lines();
    ASSERT_EQ(lines.size(), 1u);
    const std::string tail = "ERROR common::poller: First byte has no match: " + std::to_string(first);
    // Guards the subtraction below, which would wrap around for a line shorter than the tail.
    ASSERT_GE(lines[0].size(), tail.size());
    EXPECT_EQ(lines[0].substr(lines[0].size() - tail.size()), tail);
    // Timestamp prefix: 2024-01-02T03:04:05.123456Z
    EXPECT_EQ(lines[0][27], ' ');
    EXPECT_EQ(lines[0][26], 'Z');
  }
}

TEST(RequestDataTest, FieldsAtTheirOffsets) {
  // Swap: every named field distinct and every unread byte non-zero, so a
  // wrong offset shows.
  std::vector<uint8_t> swap(592);
  // Gives 0xA0 to 0xA6 in turn, so neighbouring bytes differ and a read that is off by one gets
  // another value.
  for (size_t i = 0; i < swap.size(); ++i) swap[i] = static_cast<uint8_t>(0xA0 + i % 7);
  swap[0] = 1;
  swap[8] = 2;
  // The user fills bytes 12 to 43 with 1 to 32, directly before the chain id at 44.
  for (size_t i = 0; i < 32; ++i) swap[12 + i] = static_cast<uint8_t>(i + 1);
  put_u32(swap, 44, 42161);
  const std::string rid = "request-0123456789abcdef-0123456";
  std::copy(rid.begin(), rid.end(), swap.begin() + 192);
  std::fill(swap.begin() + 416, swap.begin() + 544, 0);
  // Marks the first and last byte of the 128-byte mint field, so a wrong start or length shows at
  // one of the ends.
  swap[416] = 'M';
  swap[543] = 'Z';
  swap[544] = 2;  // any nonzero value counts as set

  auto r = RequestData::deserialize(swap);
  ASSERT_TRUE(r.ok());
  const RequestData::Swap* s = r->as_swap();
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(r->as_deposit(), nullptr);
  EXPECT_EQ(r->as_withdrawal(), nullptr);
  EXPECT_EQ(s->status(), 2);
  EXPECT_EQ(r->status(), 2);
  EXPECT_EQ(s->chain_id(), 42161u);
  EXPECT_EQ(r->chain_id(), 42161u);
  EXPECT_EQ(s->user().to_bytes()[0], 1);
  EXPECT_EQ(s->user().to_bytes()[31], 32);
  EXPECT_EQ(std::string(s->request_id().begin(), s->request_id().end()), rid);
  EXPECT_EQ(s->token_mint().front(), 'M');
  EXPECT_EQ(s->token_mint().back(), 'Z');
  EXPECT_TRUE(s->token_is_output());
  swap[544] = 0;
  // The pointer leads into a temporary result, which lives until the end of this full expression.
  EXPECT_FALSE(RequestData::deserialize(swap)->as_swap()->token_is_output());
  // Unread bytes are carried unchanged.
  EXPECT_EQ(s->bytes[1], swap[1]);
  EXPECT_EQ(s->bytes[591], swap[591]);

  // Withdrawal: status 8, chain id 44, origin mint 320..448.
  std::vector<uint8_t> wd(672, 0xEE);
  wd[0] = 2;
  wd[8] = 1;
  put_u32(wd, 44, 900);
  std::fill(wd.begin() + 320, wd.begin() + 448, 0);
  wd[320] = 'o';
  wd[447] = 'x';
  // s came from the previous value of r, so its checks have to come before this assignment.
  r = RequestData::deserialize(wd);
  ASSERT_TRUE(r.ok());
  const RequestData::Withdrawal* w = r->as_withdrawal();
  ASSERT_NE(w, nullptr);
  EXPECT_EQ(w->status(), 1);
  EXPECT_EQ(w->chain_id(), 900u);
  EXPECT_EQ(w->origin_mint().front(), 'o');
  EXPECT_EQ(w->origin_mint().back(), 'x');
  EXPECT_EQ(w->user().to_bytes()[0], 0xEE);

  // Deposit: chain id 232..236, status right after it at 236.
  std::vector<uint8_t> dep(504, 0x77);
  dep[0] = 0;
  // 84532 is 0x14A34, stored as 34 4A 01 00 in bytes 232 to 235. Decoding accepts it although the
  // USDC lookup refuses that chain.
  put_u32(dep, 232, 84532);
  dep[236] = 1;
  r = RequestData::deserialize(dep);
  ASSERT_TRUE(r.ok());
  ASSERT_NE(r->as_deposit(), nullptr);
  EXPECT_EQ(r->status(), 1);
  EXPECT_EQ(r->chain_id(), 84532u);
}

TEST(RequestDataTest, IsAFixedSizeCopyableValue) {
  // Room for the largest layout, 672 bytes, plus at most 16 more for the kind and alignment.
  static_assert(sizeof(RequestData) <= layout::kWithdrawalLen + 16);
  static_assert(std::is_trivially_copyable_v<RequestData::Swap>);
  auto r = RequestData::deserialize(account(592, 1, 8, 0));
  ASSERT_TRUE(r.ok());
  RequestData copy = *r;
  EXPECT_EQ(copy.kind(), RequestData::Kind::Swap);
  // Different addresses show that the copy owns its bytes and does not share the original's.
  EXPECT_EQ(copy.bytes().data() == r->bytes().data(), false);
}

}  // namespace
