#pragma once
// RpcRequest: the JSON-RPC method of one call to a Quorix RPC endpoint, a
// small copyable value. 76 methods in a fixed order: `Custom` (a method the
// table lacks, naming a text it does not own), the public SVM methods and the
// Quorix network's own cross-chain and signing methods. Each has the exact,
// case-sensitive wire name; the variant name is that name with a capital
// first letter ("getAccountInfo" is `GetAccountInfo`).
//
//   RpcRequest r = RpcRequest::GetLatestBlockhash;
//   json::Value body = r.build_request_json(0, json::Value::array());
//   // {"jsonrpc":"2.0","id":0,"method":"getLatestBlockhash","params":[]}

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/json/value.hpp"

namespace rpc_client_api {

class RpcRequest {
 public:
  enum class Method : uint8_t {
    Custom = 0,
    DeregisterNode,
    GetAccountInfo,
    GetBalance,
    GetBlock,
    GetBlockHeight,
    GetBlockProduction,
    GetBlocks,
    GetBlocksWithLimit,
    GetBlockTime,
    GetClusterNodes,
    GetEpochInfo,
    GetEpochSchedule,
    GetFeeForMessage,
    GetFirstAvailableBlock,
    GetGenesisHash,
    GetHealth,
    GetIdentity,
    GetInflationGovernor,
    GetInflationRate,
    GetInflationReward,
    GetLargestAccounts,
    GetLatestBlockhash,
    GetLeaderSchedule,
    GetMaxRetransmitSlot,
    GetMaxShredInsertSlot,
    GetMinimumBalanceForRentExemption,
    GetMultipleAccounts,
    GetProgramAccounts,
    GetRecentPerformanceSamples,
    GetRecentPrioritizationFees,
    GetHighestSnapshotSlot,
    GetSignaturesForAddress,
    GetSignatureStatuses,
    GetSlot,
    GetSlotLeader,
    GetSlotLeaders,
    GetStorageTurn,
    GetStorageTurnRate,
    GetSlotsPerSegment,
    GetStakeMinimumDelegation,
    GetStoragePubkeysForSlot,
    GetSupply,
    GetTokenAccountBalance,
    GetTokenAccountsByDelegate,
    GetTokenAccountsByOwner,
    GetTokenLargestAccounts,
    GetTokenSupply,
    GetTransaction,
    GetTransactionCount,
    GetVersion,
    GetVoteAccounts,
    IsBlockhashValid,
    MinimumLedgerSlot,
    RegisterNode,
    RequestAirdrop,
    SendTransaction,
    SimulateTransaction,
    SignVote,
    SubmitCrossChainDeposit,
    SubmitCrossChainCompleteSwap,
    SubmitCrossChainCompleteWithdrawal,
    SubmitCrossChainClaim,
    SubmitCrossChainMessage,
    SignCrossChainSwap,
    SignCrossChainWithdrawal,
    GetCrossChainMessageSignatures,
    SignCrossChainInvalidation,
    GetCrossChainSwapSignatures,
    GetCrossChainWithdrawalSignatures,
    GetInvalidateSignatures,
    GetBlsMerkleRootSignatures,
    GetBlsMerkleRoot,
    GetBlsMerkleProof,
    GetCrossChainInfo,
    GetEpochValidators,
  };
  using enum Method;
  static constexpr std::size_t kCount = 76;

  constexpr RpcRequest(Method method) : method_(method) {}
  // A method the table lacks. `name` is not copied: it must outlive the value
  // (a literal, as a constant method name is).
  static constexpr RpcRequest custom(std::string_view name) {
    RpcRequest r(Custom);
    r.custom_ = name;
    return r;
  }

  constexpr Method method() const { return method_; }
  constexpr std::size_t ordinal() const { return static_cast<std::size_t>(method_); }

  // The wire name, unquoted; for Custom its text.
  std::string_view name() const;
  std::string display() const { return std::string(name()); }
  // `GetLatestBlockhash`; `Custom { method: "text" }`.
  std::string debug() const;

  // {"jsonrpc":"2.0","id":id,"method":name,"params":params}, members in this
  // order; params are taken unchecked.
  platform::json::Value build_request_json(uint64_t id, platform::json::Value params) const;

  friend bool operator==(const RpcRequest& a, const RpcRequest& b) {
    return a.method_ == b.method_ && (a.method_ != Custom || a.custom_ == b.custom_);
  }

 private:
  Method method_;
  std::string_view custom_{};
};

// The wire name of a table method (Custom gives "").
std::string_view method_name(RpcRequest::Method method);
// The variant name of a table method.
std::string_view variant_name(RpcRequest::Method method);

}  // namespace rpc_client_api
