/*
 * Maps RPC methods to their names and builds the JSON-RPC request envelope. A method's ordinal
 * selects its entry in two parallel constant tables, one for the wire and one for debug text.
 * Ordinal 0 is Custom, which has no table entry and takes its wire name from the request itself.
 * build_request_json gets the name through name(), so custom and listed methods follow the same
 * path into the envelope.
 */
#include "rpc_client_api/request.hpp"

#include <array>

#include "platform/core/debug.hpp"

namespace rpc_client_api {
namespace {

using platform::json::Member;
using platform::json::Object;
using platform::json::Value;

// Wire names by ordinal, from 1; Custom has none of its own.
constexpr std::array<std::string_view, RpcRequest::kCount - 1> kWireNames = {
    "deregisterNode",
    "getAccountInfo",
    "getBalance",
    "getBlock",
    "getBlockHeight",
    "getBlockProduction",
    "getBlocks",
    "getBlocksWithLimit",
    "getBlockTime",
    "getClusterNodes",
    "getEpochInfo",
    "getEpochSchedule",
    "getFeeForMessage",
    "getFirstAvailableBlock",
    "getGenesisHash",
    "getHealth",
    "getIdentity",
    "getInflationGovernor",
    "getInflationRate",
    "getInflationReward",
    "getLargestAccounts",
    "getLatestBlockhash",
    "getLeaderSchedule",
    "getMaxRetransmitSlot",
    "getMaxShredInsertSlot",
    "getMinimumBalanceForRentExemption",
    "getMultipleAccounts",
    "getProgramAccounts",
    "getRecentPerformanceSamples",
    "getRecentPrioritizationFees",
    "getHighestSnapshotSlot",
    "getSignaturesForAddress",
    "getSignatureStatuses",
    "getSlot",
    "getSlotLeader",
    "getSlotLeaders",
    "getStorageTurn",
    "getStorageTurnRate",
    "getSlotsPerSegment",
    "getStakeMinimumDelegation",
    "getStoragePubkeysForSlot",
    "getSupply",
    "getTokenAccountBalance",
    "getTokenAccountsByDelegate",
    "getTokenAccountsByOwner",
    "getTokenLargestAccounts",
    "getTokenSupply",
    "getTransaction",
    "getTransactionCount",
    "getVersion",
    "getVoteAccounts",
    "isBlockhashValid",
    "minimumLedgerSlot",
    "registerNode",
    "requestAirdrop",
    "sendTransaction",
    "simulateTransaction",
    "signVote",
    "submitCrossChainDeposit",
    "submitCrossChainCompleteSwap",
    "submitCrossChainCompleteWithdrawal",
    "submitCrossChainClaim",
    "submitCrossChainMessage",
    "SignCrossChainSwap",
    "SignCrossChainWithdrawal",
    "getCrossChainMessageSignatures",
    "signCrossChainInvalidation",
    "getCrossChainSwapSignatures",
    "getCrossChainWithdrawalSignatures",
    "getInvalidateSignatures",
    "getBlsMerkleRootSignatures",
    "getBlsMerkleRoot",
    "getBlsMerkleProof",
    "getCrossChainInfo",
    "getEpochValidators",
};

// Variant names: the wire name with a capital first letter.
constexpr std::array<std::string_view, RpcRequest::kCount - 1> kVariantNames = {
    "DeregisterNode",
    "GetAccountInfo",
    "GetBalance",
    "GetBlock",
    "GetBlockHeight",
    "GetBlockProduction",
    "GetBlocks",
    "GetBlocksWithLimit",
    "GetBlockTime",
    "GetClusterNodes",
    "GetEpochInfo",
    "GetEpochSchedule",
    "GetFeeForMessage",
    "GetFirstAvailableBlock",
    "GetGenesisHash",
    "GetHealth",
    "GetIdentity",
    "GetInflationGovernor",
    "GetInflationRate",
    "GetInflationReward",
    "GetLargestAccounts",
    "GetLatestBlockhash",
    "GetLeaderSchedule",
    "GetMaxRetransmitSlot",
    "GetMaxShredInsertSlot",
    "GetMinimumBalanceForRentExemption",
    "GetMultipleAccounts",
    "GetProgramAccounts",
    "GetRecentPerformanceSamples",
    "GetRecentPrioritizationFees",
    "GetHighestSnapshotSlot",
    "GetSignaturesForAddress",
    "GetSignatureStatuses",
    "GetSlot",
    "GetSlotLeader",
    "GetSlotLeaders",
    "GetStorageTurn",
    "GetStorageTurnRate",
    "GetSlotsPerSegment",
    "GetStakeMinimumDelegation",
    "GetStoragePubkeysForSlot",
    "GetSupply",
    "GetTokenAccountBalance",
    "GetTokenAccountsByDelegate",
    "GetTokenAccountsByOwner",
    "GetTokenLargestAccounts",
    "GetTokenSupply",
    "GetTransaction",
    "GetTransactionCount",
    "GetVersion",
    "GetVoteAccounts",
    "IsBlockhashValid",
    "MinimumLedgerSlot",
    "RegisterNode",
    "RequestAirdrop",
    "SendTransaction",
    "SimulateTransaction",
    "SignVote",
    "SubmitCrossChainDeposit",
    "SubmitCrossChainCompleteSwap",
    "SubmitCrossChainCompleteWithdrawal",
    "SubmitCrossChainClaim",
    "SubmitCrossChainMessage",
    "SignCrossChainSwap",
    "SignCrossChainWithdrawal",
    "GetCrossChainMessageSignatures",
    "SignCrossChainInvalidation",
    "GetCrossChainSwapSignatures",
    "GetCrossChainWithdrawalSignatures",
    "GetInvalidateSignatures",
    "GetBlsMerkleRootSignatures",
    "GetBlsMerkleRoot",
    "GetBlsMerkleProof",
    "GetCrossChainInfo",
    "GetEpochValidators",
};

// Fails the build if a method is added after GetEpochValidators, or if kCount no longer matches.
// It cannot see the order or completeness of the tables: std::array accepts too few initializers
// and leaves the last entries empty. A new method therefore needs its name at the same position in
// the enumeration and in both tables.
static_assert(static_cast<std::size_t>(RpcRequest::GetEpochValidators) + 1 == RpcRequest::kCount);

}  // namespace

// Gives an empty view for Custom and for an ordinal out of range; the text of a custom request is
// reachable only through RpcRequest::name().
std::string_view method_name(RpcRequest::Method method) {
  const auto i = static_cast<std::size_t>(method);
  // Zero has to be excluded before the subtraction, since 0 - 1 wraps to the largest size_t and
  // would index far outside the table. The tables hold kCount - 1 names, so ordinal 1 reads entry
  // 0, "deregisterNode", and ordinal kCount - 1 reads the last one.
  if (i == 0 || i >= RpcRequest::kCount) return {};
  return kWireNames[i - 1];
}

// Differs from method_name at ordinal 0, which has a variant name although it has no wire name.
// The rest use the same shift by one, so ordinal 2 reads entry 1, "GetAccountInfo".
std::string_view variant_name(RpcRequest::Method method) {
  const auto i = static_cast<std::size_t>(method);
  if (i == 0) return "Custom";
  if (i >= RpcRequest::kCount) return {};
  return kVariantNames[i - 1];
}

// For Custom the view refers to custom_, so do not keep it longer than this request; otherwise it
// points at constant text. The custom name is returned unchecked, even when empty.
std::string_view RpcRequest::name() const {
  if (method_ == Custom) return custom_;
  return method_name(method_);
}

// Only Custom shows a field, with its name quoted, because the variant name alone would not tell
// one custom method from another. Listed methods print just their variant name.
std::string RpcRequest::debug() const {
  if (method_ == Custom) {
    return platform::debug::Struct("Custom").field("method", platform::debug::quote(custom_)).finish();
  }
  return std::string(variant_name(method_));
}

// Takes params by value and moves it into the envelope, so a large array need not be copied if the
// caller moves it in. The id is written as given; keeping ids distinct is up to the caller. For id
// 7, GetSlot and null params the result is
// {"jsonrpc":"2.0","id":7,"method":"getSlot","params":null}.
Value RpcRequest::build_request_json(uint64_t id, Value params) const {
  Object members;
  members.reserve(4);
  members.push_back(Member{"jsonrpc", Value("2.0")});
  members.push_back(Member{"id", Value(id)});
  members.push_back(Member{"method", Value(name())});
  // Added even when params is null, so the envelope has the same four keys for every call, as
  // reserved above.
  members.push_back(Member{"params", std::move(params)});
  return Value(std::move(members));
}

}  // namespace rpc_client_api
