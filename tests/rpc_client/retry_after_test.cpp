// How a Retry-After value becomes the pause after a "too many requests" answer.
#include <gtest/gtest.h>

#include "rpc_client/http_sender.hpp"

namespace {

using rpc_client::parse_retry_after;

TEST(RetryAfter, OnlyPlainSecondsBelowTwoMinutesCount) {
  // A value counts when it is all digits after at most one plus sign and comes to less than 120,
  // so "000119" gives 119 and "120" gives nothing. The two twenty-digit rows are 2^64 - 1 and
  // 2^64, either side of what an unsigned 64-bit integer holds, so overflow must not wrap to a
  // small pause.
  const std::pair<std::string_view, std::optional<int>> cases[] = {
      {"7", 7},
      {"+7", 7},
      {"0", 0},
      {"119", 119},
      {"000119", 119},
      {"120", std::nullopt},
      {"18446744073709551615", std::nullopt},
      {"18446744073709551616", std::nullopt},
      {"-1", std::nullopt},
      {"+", std::nullopt},
      {"", std::nullopt},
      {" 7", std::nullopt},
      {"7 ", std::nullopt},
      {"\t7", std::nullopt},
      {"7.5", std::nullopt},
      {"++7", std::nullopt},
      {"Wed, 21 Oct 2015 07:28:00 GMT", std::nullopt},
      {"7\x7f", std::nullopt},
      {"\xc3\xa9"
       "7",
       std::nullopt},
  };
  for (const auto& [value, seconds] : cases) {
    auto got = parse_retry_after(value);
    if (seconds) {
      // Fatal, because the next line dereferences got.
      ASSERT_TRUE(got) << '"' << value << '"';
      EXPECT_EQ(got->count(), *seconds) << '"' << value << '"';
    } else {
      EXPECT_FALSE(got) << '"' << value << '"';
    }
  }
}

TEST(ClientIdentification, HeaderNamesOurImplementationAndTheSdkVersion) {
  auto headers = rpc_client::HttpSender::default_headers();
  // Fatal as well, since index 0 is read next.
  ASSERT_EQ(headers.size(), 1u);
  EXPECT_EQ(headers[0].name, "solana-client");
  EXPECT_EQ(headers[0].value, "ostrel-cpp/2.1.6");
}

}  // namespace
