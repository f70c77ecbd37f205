#pragma once
// A strict semantic version (major.minor.patch[-pre.release][+build]), the API
// version that a node reports in a response context.
//
// The three numbers are decimal without leading zeros and fit in 64 bits;
// pre-release and build are dot-separated non-empty identifiers of ASCII
// letters, digits and '-', and a numeric pre-release identifier has no
// leading zero. Nothing else (no blanks, no "v" prefix, no missing part) is
// accepted; a refusal says what was wrong and where.

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/core/result.hpp"

namespace rpc_client_api {

struct SemVer {
  uint64_t major = 0;
  uint64_t minor = 0;
  uint64_t patch = 0;
  std::string pre{};    // without the '-'; empty when there is none
  std::string build{};  // without the '+'; empty when there is none

  static platform::Result<SemVer> parse(std::string_view text);

  // The text it was read from, in normal form.
  std::string display() const;
  // `Version { major: 2, minor: 1, patch: 6 }`, then `pre: ".."` and
  // `build: ".."` when present.
  std::string debug() const;

  friend bool operator==(const SemVer&, const SemVer&) = default;
};

}  // namespace rpc_client_api
