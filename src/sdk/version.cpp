/*
 * Derives a fixed id for each row of a feature table and condenses the ids into one set
 * identifier, which feeds the SDK's version record. Slugs are hashed into the keys of a map on
 * first use; those keys are then sorted and hashed together, and the first four bytes of the
 * result become feature_set. The map and the identifier are built once and shared by later
 * callers, so adding, dropping or renaming a slug also changes the version record.
 */
#include "sdk/version.hpp"

#include <algorithm>
#include <array>
#include <vector>

namespace sdk {
namespace quorix_feature_set {
namespace {

// Both views refer to string literals, which live as long as the program, so feature_names() can
// hold descriptions without copying them. Row order does not affect the set identifier. The array
// size must follow the rows: too many fail to compile, too few leave rows with an empty slug that
// would be hashed like the others.
struct Feature {
  std::string_view slug;  // the id is derived from this, never from the text
  std::string_view description;
};

// The ids are ours: SHA-256 of "quorix_feature_set::" followed by the slug,
// so they are fixed, distinct, and independent of the descriptions.
constexpr std::array<Feature, 51> kFeatures = {{
    {"typed_signatures", "signatures carry a type byte"},
    {"ed25519_typed_signature_v1", "ed25519 as signature type 0"},
    {"compact_length_limits", "refuse lists longer than a compact-u16 length"},
    {"fee_payer_first", "fee payer is the first signer key"},
    {"readonly_program_ids", "program ids are read-only unless named writable"},
    {"blockhash_expiry_150", "recent blockhashes expire after 150 slots"},
    {"duplicate_instruction_check", "refuse duplicate instructions where not allowed"},
    {"rent_exempt_minimum", "accounts must stay above the rent-exempt minimum"},
    {"account_lock_limit", "cap the number of accounts one transaction locks"},
    {"loaded_data_size_cap", "cap the loaded accounts data size of a transaction"},
    {"block_cost_limit", "limit the total cost of a block"},
    {"account_cost_limit", "limit the cost per writable account within a block"},
    {"vote_cost_limit", "limit the cost of vote transactions within a block"},
    {"account_data_block_limit", "limit new account data per block"},
    {"account_data_total_limit", "limit the total account data"},
    {"program_cache_limit", "bound program cache hits per transaction"},
    {"execution_restrictions", "allow temporary restriction of program execution"},
    {"balanced_transactions", "lamport balances must match before and after a transaction"},
    {"instruction_trace_limit", "bound the instruction trace length"},
    {"builtin_compute_units", "builtin programs consume compute units"},
    {"realloc_limits", "bound account data reallocation per instruction"},
    {"seed_length_limit", "bound the seed length of derived addresses"},
    {"cpi_depth_limit", "bound cross-program invocation depth"},
    {"cpi_reentrancy_guard", "refuse reentrant cross-program invocation"},
    {"privilege_escalation_check", "refuse unauthorised signer or writable escalation"},
    {"sysvar_access_checks", "check sysvar access from programs"},
    {"arithmetic_overflow_errors", "report arithmetic overflow as its own error"},
    {"owner_checks", "refuse disallowed account owners"},
    {"executable_immutability", "executable accounts keep their data and balance"},
    {"rent_epoch_immutability", "instructions may not change the rent epoch"},
    {"borrow_tracking", "track outstanding account borrows"},
    {"cross_chain_requests", "cross-chain request accounts"},
    {"cross_chain_swap_completion", "complete swaps reported by other chains"},
    {"cross_chain_withdrawal_completion", "complete withdrawals reported by other chains"},
    {"cross_chain_claims", "claims of cross-chain deposits"},
    {"deposit_sweeps", "sweeps of deposit requests"},
    {"relayer_submissions", "completions submitted through relayers"},
    {"chain_id_checks", "check the chain id of every completion"},
    {"openid_signatures", "verify OpenID signatures"},
    {"openid_zk_signatures", "verify OpenID zero-knowledge signatures"},
    {"signature_session_keys", "signature session keys with expiry"},
    {"batched_transactions", "batched transactions"},
    {"batched_program_update_guard", "refuse program changes inside batched transactions"},
    {"large_message_headers", "16-bit counts in batched message headers"},
    {"base64_zstd_account_data", "serve account data as base64 with zstd"},
    {"return_data", "programs may return data to their caller"},
    {"inner_instruction_records", "record inner instructions in transaction status"},
    {"token_balance_records", "record token balances in transaction status"},
    {"reward_records", "record rewards in transaction status"},
    {"compute_unit_records", "record consumed compute units in transaction status"},
    {"versioned_status_meta", "transaction status carries its format version"},
}};

// Nothing separates prefix and slug in the hash, so "typed_signatures" gets the digest of
// "quorix_feature_set::typed_signatures".
Pubkey feature_id(std::string_view slug) {
  Hasher h;
  h.hash(std::string_view("quorix_feature_set::"));
  h.hash(slug);
  return Pubkey(std::move(h).result().to_bytes());
}

}  // namespace

const std::unordered_map<Pubkey, std::string_view>& feature_names() {
  static const std::unordered_map<Pubkey, std::string_view> table = [] {
    std::unordered_map<Pubkey, std::string_view> t;
    // emplace keeps the first entry for a key, so a slug listed twice would leave the table one
    // entry short without an error.
    for (const auto& f : kFeatures) t.emplace(feature_id(f.slug), f.description);
    return t;
  }();
  return table;
}

// The keys are hashed back to back from a sorted copy, so the caller's span keeps its order.
// Duplicates are not removed: a key given twice is hashed twice and changes the result.
Hash compute_id(std::span<const Pubkey> ids) {
  std::vector<Pubkey> sorted(ids.begin(), ids.end());
  std::sort(sorted.begin(), sorted.end());
  Hasher h;
  for (const auto& k : sorted) h.hash(k.as_span());
  return std::move(h).result();
}

// Building the value also builds the table, so feature_names() must not call back here:
// re-entering a static that is still being initialised is undefined.
const Hash& id() {
  // Function-local statics: exactly one thread builds, the others wait.
  static const Hash value = [] {
    std::vector<Pubkey> keys;
    keys.reserve(feature_names().size());
    // The map's iteration order is unspecified; the identifier is stable only because compute_id()
    // sorts these keys.
    for (const auto& [k, _] : feature_names()) keys.push_back(k);
    return compute_id(keys);
  }();
  return value;
}

}  // namespace quorix_feature_set

Version Version::default_version() {
  const auto& id = quorix_feature_set::id().to_bytes();
  Version v;
  v.major = 2;
  v.minor = 1;
  v.patch = 6;
  v.commit = 0;
  // Each byte is widened before its shift, because it would otherwise promote to int, where 0x80
  // or more shifted by 24 does not fit. Bytes 01 02 03 04 give 0x04030201.
  v.feature_set = static_cast<uint32_t>(id[0]) | static_cast<uint32_t>(id[1]) << 8 |
                  static_cast<uint32_t>(id[2]) << 16 | static_cast<uint32_t>(id[3]) << 24;
  v.client = 3;
  return v;
}

// Records that differ only in commit, feature_set or client print alike.
std::string Version::display() const {
  return std::to_string(major) + "." + std::to_string(minor) + "." + std::to_string(patch);
}

}  // namespace sdk
