// Chain ids, the cross-chain error, U256 and the update-deposit-request bytes.

#include <sys/mman.h>

#include <gtest/gtest.h>

#include "cross_chain_primitives/chain.hpp"
#include "cross_chain_primitives/cross_chain_response.hpp"
#include "cross_chain_primitives/error.hpp"
#include "cross_chain_primitives/u256.hpp"
#include "cross_chain_primitives/update_deposit_request.hpp"

namespace ccp = cross_chain_primitives;
using ccp::ChainId;
using ccp::U256;

namespace {

TEST(ChainIdTest, ConvertsEveryMemberAndRefusesOtherNumbers) {
  struct Case {
    uint32_t value;
    ChainId id;
    const char* name;
  };
  const Case cases[] = {{101, ChainId::Sui, "Sui"},
                        {900, ChainId::Solana, "Solana"},
                        {902, ChainId::SolanaTestnet, "SolanaTestnet"},
                        {8453, ChainId::Base, "Base"},
                        {42161, ChainId::Arbitrum, "Arbitrum"},
                        {84532, ChainId::BaseTestnet, "BaseTestnet"}};
  for (const auto& c : cases) {
    auto r = ccp::chain_id_from_u32(c.value);
    ASSERT_TRUE(r.ok()) << c.value;
    EXPECT_EQ(*r, c.id);
    EXPECT_EQ(ccp::to_u32(*r), c.value);
    EXPECT_EQ(ccp::debug(*r), c.name);
  }
  for (uint32_t bad : {0u, 1u, 8452u, 903u, 0xFFFFFFFFu}) {
    auto r = ccp::chain_id_from_u32(bad);
    ASSERT_FALSE(r.ok()) << bad;
    EXPECT_EQ(r.error().display(), "Invalid chain ID");
    EXPECT_TRUE(r.error().causes().empty());
    const auto* payload = r.error().payload<ccp::Error>();
    ASSERT_NE(payload, nullptr);
    EXPECT_EQ(payload->kind(), ccp::Error::Kind::InvalidChainId);
  }
}

TEST(CrossChainErrorTest, DisplayAndDebugTexts) {
  using K = ccp::Error::Kind;
  struct Case {
    ccp::Error error;
    const char* display;
    const char* debug;
  };
  const Case cases[] = {
      {ccp::Error(K::InvalidAddressFormat), "Invalid address format", "InvalidAddressFormat"},
      {ccp::Error(K::InvalidChainId), "Invalid chain ID", "InvalidChainId"},
      {ccp::Error(K::InvalidConfigFile), "Invalid config file", "InvalidConfigFile"},
      {ccp::Error::invalid_data_format("say \"hi\"\n"), "Invalid data format: say \"hi\"\n",
       "InvalidDataFormat(\"say \\\"hi\\\"\\n\")"},
      {ccp::Error(K::InvalidProof), "Invalid proof", "InvalidProof"},
      {ccp::Error(K::EmptyMerkleRoot), "Empty merkle root in proof", "EmptyMerkleRoot"},
      {ccp::Error(K::MerkleRootMismatch), "Merkle root mismatch: proof does not match current bank state",
       "MerkleRootMismatch"},
      {ccp::Error(K::InvalidTransactionFormat), "Invalid transaction format", "InvalidTransactionFormat"},
      {ccp::Error(K::MissingBlockNumber), "The block number is missing", "MissingBlockNumber"},
      {ccp::Error(K::NotFound), "Entry not found", "NotFound"},
      {ccp::Error(K::ExternalRpcError), "External RPC error", "ExternalRpcError"},
      {ccp::Error(K::ExternalTransactionFailed), "External transaction failed", "ExternalTransactionFailed"},
      {ccp::Error::rpc_error("timeout"), "Failed to fetch from RPC: timeout", "RpcError(\"timeout\")"},
      {ccp::Error(K::UnsupportedProofType), "The proof is not supported for this chain", "UnsupportedProofType"},
  };
  ASSERT_EQ(std::size(cases), 14u);
  for (const auto& c : cases) {
    EXPECT_EQ(c.error.display(), c.display);
    EXPECT_EQ(c.error.debug(), c.debug);
    const platform::Error wrapped = c.error.to_error();
    EXPECT_EQ(wrapped.display(), c.display);
    ASSERT_NE(wrapped.payload<ccp::Error>(), nullptr);
    EXPECT_EQ(*wrapped.payload<ccp::Error>(), c.error);
  }
  // The payload survives being wrapped under a caller's context.
  const auto outer = ccp::Error(K::InvalidChainId).to_error().context("filling failed");
  ASSERT_NE(outer.payload<ccp::Error>(), nullptr);
  EXPECT_EQ(outer.payload<ccp::Error>()->kind(), K::InvalidChainId);
}

TEST(CrossChainResponseTest, NamesInOrder) {
  const char* names[] = {"Submitted", "ValidationFailed", "Duplicate", "InvalidFormat", "InternalError", "CantProcess"};
  for (size_t i = 0; i < std::size(names); ++i) {
    const auto r = static_cast<ccp::CrossChainResponse>(i);
    EXPECT_EQ(ccp::debug(r), names[i]);
    EXPECT_EQ(ccp::cross_chain_response_from_name(names[i]), r);
  }
  EXPECT_EQ(ccp::cross_chain_response_from_name("submitted"), std::nullopt);
}

constexpr const char* kMaxDecimal = "115792089237316195423570985008687907853269984665640564039457584007913129639935";
constexpr const char* kHalfMaxDecimal = "340282366920938463463374607431768211455";

TEST(U256Test, DisplayAndDebug) {
  struct Case {
    U256 value;
    std::string display;
    std::string debug;
  };
  const U256::Half two64 = U256::Half{1} << 64;
  const Case cases[] = {
      {U256(), "0", "U256([0, 0])"},
      {U256(1500), "1500", "U256([1500, 0])"},
      {U256(1500000), "1500000", "U256([1500000, 0])"},
      {U256(UINT64_MAX), "18446744073709551615", "U256([18446744073709551615, 0])"},
      {U256::from_halves(two64, 0), "18446744073709551616", "U256([18446744073709551616, 0])"},
      {U256::from_halves(0, 1), "340282366920938463463374607431768211456", "U256([0, 1])"},
      {U256::max(), kMaxDecimal, std::string("U256([") + kHalfMaxDecimal + ", " + kHalfMaxDecimal + "])"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.value.display(), c.display);
    EXPECT_EQ(ccp::to_string(c.value), c.display);
    EXPECT_EQ(c.value.debug(), c.debug);
    EXPECT_EQ(U256::from_dec_str(c.display), c.value) << c.display;
  }
  EXPECT_EQ(std::string(kMaxDecimal).size(), 78u);
}

TEST(U256Test, ParsingAndCheckedArithmetic) {
  EXPECT_EQ(U256::from_dec_str("007"), U256(7));
  for (const char* bad : {"", "-1", "+1", " 1", "1 ", "1e3", "0x10", "1.0",
                          // max + 1
                          "115792089237316195423570985008687907853269984665640564039457584007913129639936"}) {
    EXPECT_EQ(U256::from_dec_str(bad), std::nullopt) << bad;
  }
  EXPECT_EQ(U256::from_dec_str(std::string(500, '9')), std::nullopt);

  EXPECT_EQ(U256(5).checked_sub(U256(3)), U256(2));
  EXPECT_EQ(U256(3).checked_sub(U256(5)), std::nullopt);
  EXPECT_EQ(U256::max().checked_add(U256(1)), std::nullopt);
  EXPECT_EQ(U256::max().checked_add(U256()), U256::max());
  // The carry crosses the halves.
  EXPECT_EQ(U256::from_halves(~U256::Half{0}, 0).checked_add(U256(1)), U256::from_halves(0, 1));
  EXPECT_EQ(U256::from_halves(0, 1).checked_sub(U256(1)), U256::from_halves(~U256::Half{0}, 0));
  EXPECT_EQ(U256::from_halves(0, 1).checked_mul(U256::from_halves(0, 1)), std::nullopt);
  EXPECT_EQ(U256(UINT64_MAX).checked_mul(U256(UINT64_MAX))->display(), "340282366920938463426481119284349108225");

  EXPECT_LT(U256::from_halves(~U256::Half{0}, 0), U256::from_halves(0, 1));
  EXPECT_LT(U256(1), U256(2));
}

std::vector<uint8_t> bytes_of(std::initializer_list<int> v) { return std::vector<uint8_t>(v.begin(), v.end()); }

TEST(UpdateDepositRequestTest, BorshAndInstructionData) {
  // Empty text: the status byte and a zero length.
  EXPECT_EQ((ccp::UpdateDepositRequest{1, ""}.to_borsh().value()), (bytes_of({1, 0, 0, 0, 0})));
  EXPECT_EQ((ccp::UpdateDepositRequest{7, "abc"}.to_borsh().value()), (bytes_of({7, 3, 0, 0, 0, 'a', 'b', 'c'})));
  EXPECT_EQ(ccp::update_deposit_request_instruction_data({ccp::kDepositStatusCompleted, "abc"}).value(),
            bytes_of({0x04, 0x01, 0x03, 0x00, 0x00, 0x00, 0x61, 0x62, 0x63}));

  // A sweep of an 88-character signature: 94 bytes, 04 01 58 00 00 00 then the text.
  const std::string hash = "5VERv8NMvzbJMEkV8xnrLkEaWRtSz9CosKDYjCJjBRnbJLgp8uirBgmQpjKhoR4tjF3ZpRzrFmBV6UjKdiSZkQUW";
  ASSERT_EQ(hash.size(), 88u);
  const auto data = ccp::update_deposit_request_instruction_data({1, hash}).value();
  ASSERT_EQ(data.size(), 94u);
  EXPECT_EQ(std::vector<uint8_t>(data.begin(), data.begin() + 6), (bytes_of({0x04, 0x01, 0x58, 0x00, 0x00, 0x00})));
  EXPECT_EQ(std::string(data.begin() + 6, data.end()), hash);

  // Non-ASCII text: the length counts bytes, not characters.
  EXPECT_EQ((ccp::UpdateDepositRequest{1, "\xC3\xA9"}.to_borsh().value()), (bytes_of({1, 2, 0, 0, 0, 0xC3, 0xA9})));
}

TEST(UpdateDepositRequestTest, TextTooLongForALengthPrefixFails) {
  // 2^32 bytes of reserved, never-touched address space: the size check must
  // fail before any byte of the text is read.
  const size_t len = (size_t{1} << 32);
  void* p = mmap(nullptr, len, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (p == MAP_FAILED) GTEST_SKIP() << "cannot reserve 4 GiB of address space";
  platform::codecs::BorshWriter w;
  const auto st = ccp::serialize_update_deposit_request(1, std::string_view(static_cast<const char*>(p), len), w);
  munmap(p, len);
  ASSERT_FALSE(st.ok());
  EXPECT_NE(st.error().message().find("invalid input"), std::string::npos);
  EXPECT_EQ(w.bytes(), bytes_of({1}));  // nothing after the status byte
}

}  // namespace
