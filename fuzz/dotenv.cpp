// The `.env` reader (platform::dotenv::parse) over any text, with a fixed
// environment for substitution. Every entry has a well-formed key, the error
// line (if any) is a line of the text, and the entries written back as
// single-quoted lines read back unchanged.

#include <algorithm>

#include "fuzz.hpp"
#include "platform/core/dotenv.hpp"

namespace {

namespace dotenv = platform::dotenv;

std::optional<std::string> environment(const std::string& name) {
  if (name == "HOME") return std::string("/root");
  if (name == "AMQP_PASSWORD") return std::string("s3cret word");
  if (name == "EMPTY") return std::string();
  return std::nullopt;
}

bool key_ok(const std::string& key) {
  auto start = [](char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_'; };
  auto rest = [&](char c) { return start(c) || (c >= '0' && c <= '9'); };
  return !key.empty() && start(key[0]) && std::all_of(key.begin() + 1, key.end(), rest);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text = fuzz::text({data, size});
  const dotenv::Parsed parsed = dotenv::parse(text, environment);

  for (const auto& e : parsed.entries) FUZZ_CHECK(key_ok(e.key), "an entry's key is [A-Za-z_][A-Za-z0-9_]*");
  if (parsed.error_line) {
    const size_t lines = 1 + static_cast<size_t>(std::count(text.begin(), text.end(), '\n'));
    FUZZ_CHECK(*parsed.error_line >= 1 && *parsed.error_line <= lines, "the error line is a line of the text");
  }

  std::string written;
  std::vector<dotenv::Entry> expected;
  for (const auto& e : parsed.entries) {
    // setenv would cut a value at a NUL, so no form of one gets through
    // (corpus: nul_after_backslash).
    FUZZ_CHECK(e.value.find('\0') == std::string::npos, "no value holds a NUL byte");
    FUZZ_CHECK(e.value.size() <= 131072, "no value is longer than the 128 KiB bound");
    if (e.value.find('\'') != std::string::npos) continue;
    written += e.key + "='" + e.value + "'\n";
    expected.push_back(e);
  }
  const dotenv::Parsed again = dotenv::parse(written, nullptr);
  FUZZ_CHECK(!again.error_line && again.entries == expected, "entries written single-quoted read back unchanged");
  return 0;
}
