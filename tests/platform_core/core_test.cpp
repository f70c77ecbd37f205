#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "platform/core/codecs.hpp"
#include "platform/core/debug.hpp"
#include "platform/core/error.hpp"
#include "platform/core/log.hpp"
#include "platform/core/redact.hpp"
#include "platform/core/result.hpp"

using namespace platform;

TEST(Error, DisplayAndDebug) {
  Error e = Error("inner").context("middle").context("outer");
  EXPECT_EQ(e.display(), "outer");
  EXPECT_EQ(e.debug(), "outer\n\nCaused by:\n    middle\n    inner");
  EXPECT_EQ(Error("alone").debug(), "alone");
}

TEST(Error, PayloadSurvivesContext) {
  Error e = Error::with_payload("x", 42).context("y");
  ASSERT_NE(e.payload<int>(), nullptr);
  EXPECT_EQ(*e.payload<int>(), 42);
  EXPECT_EQ(e.payload<std::string>(), nullptr);
}

TEST(Result, ValueAndError) {
  Result<int> a = 5;
  Result<int> b = Error("bad");
  ASSERT_TRUE(a.ok());
  EXPECT_EQ(*a, 5);
  ASSERT_FALSE(b.ok());
  EXPECT_EQ(b.error().display(), "bad");
  Status s = Error("no");
  EXPECT_FALSE(s.ok());
}

TEST(Debug, QuoteEscapes) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"plain", "\"plain\""},
      {"a\"b\\c", "\"a\\\"b\\\\c\""},
      {"\n\r\t", "\"\\n\\r\\t\""},
      {std::string("a\0b", 3), "\"a\\0b\""},
      {"\x01\x1f\x7f", "\"\\u{1}\\u{1f}\\u{7f}\""},
      {"caf\xc3\xa9", "\"caf\xc3\xa9\""},
      {"\xc2\x85", "\"\\u{85}\""},
      {"'", "\"'\""},
  };
  for (const auto& c : cases) EXPECT_EQ(debug::quote(c.in), c.out) << c.in;
}

TEST(Debug, Builders) {
  EXPECT_EQ(debug::Struct("P").field("a", "1").field("b", debug::quote("x")).finish(), "P { a: 1, b: \"x\" }");
  EXPECT_EQ(debug::Struct("Unit").finish(), "Unit");
  EXPECT_EQ(debug::tuple("Some", {"3"}), "Some(3)");
  EXPECT_EQ(debug::option_quoted(std::nullopt), "None");
  EXPECT_EQ(debug::option_quoted(std::string("q")), "Some(\"q\")");
  EXPECT_EQ(debug::list({"1", "2"}), "[1, 2]");
}

TEST(Log, LineFormat) {
  // 2021-01-01T00:00:00.000042Z
  long long t = 1609459200LL * 1000000 + 42;
  EXPECT_EQ(log::format_line(t, log::Level::Info, "common::poller",
                             {log::message("Poller Started"), log::text("k", "v\"")}, false),
            "2021-01-01T00:00:00.000042Z  INFO common::poller: Poller Started k=\"v\\\"\"");
  EXPECT_EQ(log::format_line(t, log::Level::Error, "ostrel", {log::raw("n", "3")}, false),
            "2021-01-01T00:00:00.000042Z ERROR ostrel: n=3");
  EXPECT_EQ(log::format_line(t, log::Level::Warn, "t", {log::message("m")}, true),
            "\x1b[2m2021-01-01T00:00:00.000042Z\x1b[0m \x1b[33m WARN\x1b[0m \x1b[2mt\x1b[0m\x1b[2m:\x1b[0m m");
}

// Peer text in a value can neither end the line, forge one of its own, nor
// reach the terminal as an escape sequence; the writer's own format stays.
TEST(Log, ValuesAreEscapedIntoOneLine) {
  long long t = 1609459200LL * 1000000 + 42;
  const std::string prefix = "2021-01-01T00:00:00.000042Z  WARN common::relayer_helper: ";
  const std::string forged = "bad\n2021-01-01T00:00:00.000043Z  INFO common::poller: Message processed successfully";
  struct Case {
    std::string in, out;
  } cases[] = {
      {forged, "bad\\n2021-01-01T00:00:00.000043Z  INFO common::poller: Message processed successfully"},
      {"\x1b[2J\x1b]0;owned\x07", "\\u{1b}[2J\\u{1b}]0;owned\\u{7}"},
      {"a\r\tb", "a\\r\\tb"},
      {std::string("z\0\x7f", 3), "z\\0\\u{7f}"},
      {"\xc2\x9b"
       "31m",
       "\\u{9b}31m"},  // C1 CSI, as UTF-8
      {"\x9b"
       "31m \xff\xc3",
       "\\x{9b}31m \\x{ff}\\x{c3}"},                                                 // not UTF-8
      {"caf\xc3\xa9 \xe2\x9c\x93 \\n \"q\"", "caf\xc3\xa9 \xe2\x9c\x93 \\n \"q\""},  // kept as it is
  };
  for (const auto& c : cases) {
    EXPECT_EQ(log::format_line(t, log::Level::Warn, "common::relayer_helper", {log::message(c.in)}, false),
              prefix + c.out);
    EXPECT_EQ(log::format_line(t, log::Level::Warn, "common::relayer_helper", {log::raw("error", c.in)}, false),
              prefix + "error=" + c.out);
  }
  // In colour the writer's own codes stay and only the peer's are escaped.
  EXPECT_EQ(log::format_line(t, log::Level::Warn, "t", {log::message("m\x1b[31m"), log::raw("k", "\n")}, true),
            "\x1b[2m2021-01-01T00:00:00.000042Z\x1b[0m \x1b[33m WARN\x1b[0m \x1b[2mt\x1b[0m\x1b[2m:\x1b[0m "
            "m\\u{1b}[31m \x1b[3mk\x1b[0m\x1b[2m=\x1b[0m\\n");
  // A debug-quoted text is already clean and stays byte for byte.
  const std::string quoted = debug::quote("line\nbreak \x1b \xff");
  EXPECT_EQ(log::format_line(t, log::Level::Error, "x", {log::text("k", "line\nbreak \x1b \xff")}, false),
            "2021-01-01T00:00:00.000042Z ERROR x: k=" + quoted);
}

TEST(Log, OversizedValuesAreCut) {
  long long t = 0;
  const std::string head = "1970-01-01T00:00:00.000000Z ERROR x: ";
  // A 5 MB body that is not UTF-8: one line of bounded size.
  std::string body(5'000'000, 'a');
  body[10] = '\xff';
  const std::string line = log::format_line(t, log::Level::Error, "x", {log::message(body), log::raw("n", "1")}, false);
  EXPECT_LT(line.size(), head.size() + 2 * log::kMaxFieldBytes);
  EXPECT_EQ(line.find('\n'), std::string::npos);
  // Written: 10 bytes, the six of \x{ff} for one, and plain text up to the
  // cap; the marker counts the bytes of the value left out.
  const size_t tail = log::kMaxFieldBytes - 16;
  EXPECT_EQ(line, head + std::string(10, 'a') + "\\x{ff}" + std::string(tail, 'a') + " [... " +
                      std::to_string(body.size() - 11 - tail) + " more bytes] n=1");

  // Exactly at the cap nothing is cut; a multi-byte character is never split,
  // and neither is an escape.
  const std::string full(log::kMaxFieldBytes, 'b');
  EXPECT_EQ(log::format_line(t, log::Level::Error, "x", {log::message(full)}, false), head + full);
  const std::string wide = std::string(log::kMaxFieldBytes - 1, 'c') + "\xc3\xa9";
  EXPECT_EQ(log::format_line(t, log::Level::Error, "x", {log::message(wide)}, false),
            head + std::string(log::kMaxFieldBytes - 1, 'c') + " [... 2 more bytes]");
  const std::string ctl = std::string(log::kMaxFieldBytes - 2, 'd') + "\n";
  EXPECT_EQ(log::format_line(t, log::Level::Error, "x", {log::message(ctl)}, false),
            head + std::string(log::kMaxFieldBytes - 2, 'd') + "\\n");
  EXPECT_EQ(log::format_line(t, log::Level::Error, "x", {log::message(ctl + "e")}, false),
            head + std::string(log::kMaxFieldBytes - 2, 'd') + "\\n [... 1 more bytes]");
  const std::string esc = std::string(log::kMaxFieldBytes - 3, 'd') + "\x1b";
  EXPECT_EQ(log::format_line(t, log::Level::Error, "x", {log::message(esc)}, false),
            head + std::string(log::kMaxFieldBytes - 3, 'd') + " [... 1 more bytes]");
}

TEST(Log, Filter) {
  log::set_filter("");
  EXPECT_TRUE(log::enabled(log::Level::Error, "common::poller"));
  EXPECT_FALSE(log::enabled(log::Level::Warn, "common::poller"));
  log::set_filter("warn,common::poller=debug,ostrel=off");
  EXPECT_TRUE(log::enabled(log::Level::Debug, "common::poller"));
  EXPECT_TRUE(log::enabled(log::Level::Debug, "common::poller::inner"));
  EXPECT_FALSE(log::enabled(log::Level::Debug, "common::pollerx"));
  EXPECT_TRUE(log::enabled(log::Level::Warn, "common::pollerx"));
  EXPECT_FALSE(log::enabled(log::Level::Error, "ostrel"));
  log::set_filter("nonsense=loud");
  EXPECT_FALSE(log::enabled(log::Level::Warn, "x"));
  EXPECT_TRUE(log::enabled(log::Level::Error, "x"));
  log::set_filter("");
}

TEST(Codecs, Base58) {
  struct Case {
    std::vector<uint8_t> bytes;
    std::string text;
  } cases[] = {
      {{}, ""},
      {{0}, "1"},
      {{0, 0, 1}, "112"},
      {{'h', 'e', 'l', 'l', 'o', ' ', 'w', 'o', 'r', 'l', 'd'}, "StV1DL6CwTryKyV"},
      {std::vector<uint8_t>(32, 0), "11111111111111111111111111111111"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(codecs::base58_encode(c.bytes), c.text);
    auto d = codecs::base58_decode(c.text);
    ASSERT_TRUE(d);
    EXPECT_EQ(*d, c.bytes);
  }
  EXPECT_FALSE(codecs::base58_decode("0OIl"));
  std::array<uint8_t, 3> buf{};
  EXPECT_EQ(codecs::base58_decode_into("112", buf), 3u);
  EXPECT_EQ(buf[2], 1);
  EXPECT_EQ(codecs::base58_decode_into("StV1DL6CwTryKyV", buf), 11u);
}

// The digit-at-a-time conversion, the plain form of what the codecs do in
// wide limbs: every length and every run of leading zeros must agree, both ways.
std::string base58_one_digit_at_a_time(const std::vector<uint8_t>& data) {
  static constexpr char kAlphabet[] = "123456789ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz";
  size_t zeros = 0;
  while (zeros < data.size() && data[zeros] == 0) ++zeros;
  std::vector<uint8_t> digits;
  for (size_t i = zeros; i < data.size(); ++i) {
    uint32_t carry = data[i];
    for (auto& d : digits) {
      carry += static_cast<uint32_t>(d) << 8;
      d = static_cast<uint8_t>(carry % 58);
      carry /= 58;
    }
    for (; carry; carry /= 58) digits.push_back(static_cast<uint8_t>(carry % 58));
  }
  std::string out(zeros, '1');
  for (auto it = digits.rbegin(); it != digits.rend(); ++it) out.push_back(kAlphabet[*it]);
  return out;
}

TEST(Codecs, Base58AgreesWithTheDigitAtATimeConversion) {
  std::mt19937 rng(58);
  for (size_t len = 0; len <= 80; ++len) {
    for (int round = 0; round < 20; ++round) {
      std::vector<uint8_t> bytes(len);
      for (auto& b : bytes) b = static_cast<uint8_t>(rng());
      // Leading zeros, all-0xff and single high bytes stress the limb edges.
      if (round % 5 == 1) std::fill_n(bytes.begin(), std::min<size_t>(len, round % 7), 0);
      if (round == 2) std::fill(bytes.begin(), bytes.end(), 0xff);
      if (round == 3 && len) {
        bytes.assign(len, 0);
        bytes.back() = 0x80;
      }
      SCOPED_TRACE("length " + std::to_string(len) + ", round " + std::to_string(round));
      const std::string text = codecs::base58_encode(bytes);
      ASSERT_EQ(text, base58_one_digit_at_a_time(bytes));
      auto back = codecs::base58_decode(text);
      ASSERT_TRUE(back);
      ASSERT_EQ(*back, bytes);
    }
  }
}

// The conversion is quadratic: a text past the cap is refused before any
// work (80k characters took seconds, 2 MB stalled the thread for good).
TEST(Codecs, Base58TextOverTheCapDecodesToNothing) {
  const std::string at_cap(codecs::kMaxBase58DecodeChars, 'z');
  auto decoded = codecs::base58_decode(at_cap);
  ASSERT_TRUE(decoded);
  EXPECT_EQ(codecs::base58_encode(*decoded), at_cap);
  EXPECT_FALSE(codecs::base58_decode(at_cap + "z"));
  EXPECT_FALSE(codecs::base58_decode(std::string(codecs::kMaxBase58DecodeChars + 1, '1')));
  EXPECT_FALSE(codecs::base58_decode(std::string(80000, '2')));
  EXPECT_FALSE(codecs::base58_decode(std::string(2'000'000, 'z')));
  std::array<uint8_t, 32> key{};
  EXPECT_FALSE(codecs::base58_decode_into(std::string(80000, '2'), key));
}

TEST(Codecs, Base64) {
  struct Case {
    std::string plain, text;
  } cases[] = {{"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {"foobar", "Zm9vYmFy"}};
  for (const auto& c : cases) {
    std::vector<uint8_t> b(c.plain.begin(), c.plain.end());
    EXPECT_EQ(codecs::base64_encode(b), c.text);
    auto d = codecs::base64_decode(c.text);
    ASSERT_TRUE(d) << c.text;
    EXPECT_EQ(*d, b);
  }
  for (const char* bad : {"Zg", "Zg=", "Zh==", "Zm9=", "Z===", "Zg==Zg==", "Zm9v!A==", "=Zg="})
    EXPECT_FALSE(codecs::base64_decode(bad)) << bad;
}

TEST(Codecs, CompactU16) {
  struct Case {
    uint16_t v;
    std::vector<uint8_t> bytes;
  } cases[] = {{0, {0}},
               {0x7f, {0x7f}},
               {0x80, {0x80, 0x01}},
               {0xff, {0xff, 0x01}},
               {0x100, {0x80, 0x02}},
               {0x3fff, {0xff, 0x7f}},
               {0x4000, {0x80, 0x80, 0x01}},
               {0xffff, {0xff, 0xff, 0x03}}};
  for (const auto& c : cases) {
    codecs::Bytes out;
    codecs::compact_u16_encode(c.v, out);
    EXPECT_EQ(out, c.bytes) << c.v;
    size_t pos = 0;
    EXPECT_EQ(codecs::compact_u16_decode(c.bytes, pos), c.v);
    EXPECT_EQ(pos, c.bytes.size());
  }
  for (std::vector<uint8_t> bad : {std::vector<uint8_t>{0x80}, {0x80, 0x00}, {0xff, 0xff, 0x04}, {}}) {
    size_t pos = 0;
    EXPECT_FALSE(codecs::compact_u16_decode(bad, pos));
  }
}

TEST(Codecs, Borsh) {
  codecs::BorshWriter w;
  w.u8(1);
  w.string("ab");
  w.u32(0x01020304);
  EXPECT_EQ(w.bytes(), (codecs::Bytes{1, 2, 0, 0, 0, 'a', 'b', 4, 3, 2, 1}));
}

TEST(Redact, Urls) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"amqp://user:secret@host:5672/%2f", "amqp://host:5672/..."},
      {"https://rpc.example/v1?api-key=abc", "https://rpc.example/..."},
      {"https://rpc.example/v2/k3y", "https://rpc.example/..."},
      {"https://name.provider.example/t0ken/", "https://name.provider.example/..."},
      {"https://relayer.example/v2/?api-key=K", "https://relayer.example/..."},
      {"https://rpc.example?api-key=abc", "https://rpc.example/..."},
      {"https://rpc.example#t0ken", "https://rpc.example/..."},
      {"http://127.0.0.1:8080", "http://127.0.0.1:8080"},
      {"http://127.0.0.1:8080/", "http://127.0.0.1:8080/"},
      {"http://[::1]:8080/k3y", "http://[::1]:8080/..."},
      {"https://a@b@host/p#frag", "https://host/..."},
      {"https://user:pw@host:443", "https://host:443"},
      // The user info holds a raw delimiter: nothing of it may show.
      {"amqp://user:pa/ss@host:5672/%2f", "amqp://..."},
      {"amqp://user:pa?ss@host", "amqp://..."},
      {"host:5672/vhost", "host:5672/..."},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(redact_url(c.in), c.out);
}
