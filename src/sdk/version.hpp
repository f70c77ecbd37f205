#pragma once
// The SDK's own version record, whose text ends the client-identification
// header of RPC requests, and the feature-set table with its identifier.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>

#include "sdk/hash.hpp"
#include "sdk/pubkey.hpp"

namespace sdk {

namespace quorix_feature_set {

// Feature id -> description; 51 entries, built once on first use.
const std::unordered_map<Pubkey, std::string_view>& feature_names();
// SHA-256 over the table's ids in ascending byte order; built once.
const Hash& id();
// The identifier of any set of ids (sorted here, so input order is irrelevant).
Hash compute_id(std::span<const Pubkey> ids);

}  // namespace quorix_feature_set

struct Version {
  uint16_t major = 0;
  uint16_t minor = 0;
  uint16_t patch = 0;
  uint32_t commit = 0;
  uint32_t feature_set = 0;
  uint16_t client = 0;

  // 2.1.6, commit 0, client 3, feature_set = the first four bytes of the
  // feature-set id, little-endian.
  static Version default_version();

  // "major.minor.patch" only.
  std::string display() const;
};

}  // namespace sdk
