// Sweep transactions end to end against stub Quorix endpoints: the stub takes
// the sent transaction apart, checks its Ed25519 signature with OpenSSL on its
// own, and answers the status polls; the step events come out as a tree under
// the caller's event.
#include <gtest/gtest.h>

#include <array>
#include <mutex>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <openssl/evp.h>

#include "common/event_wrapper.hpp"
#include "common/quorix_rpc_pool.hpp"
#include "platform/core/codecs.hpp"
#include "pool_support.hpp"
#include "sdk/pubkey.hpp"

namespace {

using namespace pool_test;
using common::EventWrapper;
using common::GenericOtelEventPayload;
using common::QuorixRpcPool;
using platform::runtime::Runtime;

// The fixture captures every target at every level, so the tests pick out the pool's warnings by
// this name and " WARN ".
constexpr std::string_view kPoolTarget = "common::quorix_rpc_pool";
// Built from bytes that differ from each other, so a blockhash copied in the wrong order or from
// the wrong place would not compare equal after parsing.
const std::string kBlockhash = sdk::Hash(std::array<uint8_t, 32>{9, 8, 7, 6, 5, 4, 3, 2, 1}).display();
// Three letters only, so that the length and the text are easy to find in the instruction data.
constexpr std::string_view kHash = "abc";

// A fresh Ed25519 key pair: its 64-byte base58 text (secret then public) and
// the public half.
struct TestKey {
  std::string text;
  std::array<uint8_t, 32> pub{};
};

TestKey make_key() {
  EVP_PKEY* k = EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519");
  // The secret half fills bytes 0 to 31 and the public half bytes 32 to 63. The keypair test
  // relies on this layout when it replaces one half.
  std::vector<uint8_t> bytes(64);
  size_t n = 32;
  EVP_PKEY_get_raw_private_key(k, bytes.data(), &n);
  // OpenSSL takes the buffer size in through n and writes the length back, so n is set again
  // before the second call.
  n = 32;
  EVP_PKEY_get_raw_public_key(k, bytes.data() + 32, &n);
  EVP_PKEY_free(k);
  TestKey out;
  std::copy(bytes.begin() + 32, bytes.end(), out.pub.begin());
  out.text = platform::codecs::base58_encode(bytes);
  return out;
}

// The wire form of a legacy transaction, read by hand.
struct WireTx {
  std::vector<std::vector<uint8_t>> signatures;  // typed: type byte, then the signature
  std::vector<uint8_t> message;                  // the signed bytes
  std::array<uint8_t, 3> header{};
  std::vector<std::array<uint8_t, 32>> keys;
  std::array<uint8_t, 32> blockhash{};
  // The program and the accounts are positions in `keys`, not keys themselves.
  struct Ix {
    uint8_t program = 0;
    std::vector<uint8_t> accounts;
    std::vector<uint8_t> data;
  };
  std::vector<Ix> instructions;
  // True only when each read stayed inside the input and no byte was left over, so it must be
  // checked before the other fields are relied on.
  bool complete = false;
};

// A cursor over bytes it does not own; the vector must outlive it. The first read past the end
// clears `ok`, which is never set again, and later reads give 0. So the parser can read straight
// on and look at `ok` in its loops and at the end.
struct Reader {
  const std::vector<uint8_t>& b;
  size_t at = 0;
  bool ok = true;
  uint8_t byte() {
    if (at >= b.size()) {
      ok = false;
      return 0;
    }
    return b[at++];
  }
  // Seven bits per byte, lowest group first, with the high bit meaning that another byte follows,
  // and three bytes at most. Bytes 0x80 0x01 give 0 + (1 << 7) = 128, while a single 0x03 gives 3.
  size_t compact_u16() {
    size_t v = 0;
    for (int i = 0; i < 3; ++i) {
      const uint8_t x = byte();
      v |= size_t(x & 0x7f) << (7 * i);
      if (!(x & 0x80)) break;
    }
    return v;
  }
  std::vector<uint8_t> bytes(size_t n) {
    std::vector<uint8_t> out;
    // Testing `ok` on each round stops a length that is larger than the input at the first failed
    // read, instead of running through the whole count.
    for (size_t i = 0; i < n && ok; ++i) out.push_back(byte());
    return out;
  }
  template <size_t N>
  std::array<uint8_t, N> fixed() {
    std::array<uint8_t, N> out{};
    // Fills all N places in any case. After the end of the input they are zeros, so a zero key
    // means nothing unless `ok` still holds.
    for (auto& x : out) x = byte();
    return out;
  }
};

// Reads in wire order: signatures, header, keys, blockhash, instructions. Every list starts with
// its count, and each signature also carries its own length, which has to be read before its
// bytes.
WireTx parse_wire(const std::vector<uint8_t>& raw) {
  WireTx tx;
  Reader r{raw};
  const size_t nsig = r.compact_u16();
  for (size_t i = 0; i < nsig && r.ok; ++i) tx.signatures.push_back(r.bytes(r.compact_u16()));
  // The signed message begins right after the last signature. The position is kept because the
  // signature check needs these exact bytes, not a rebuilt copy.
  const size_t message_start = r.at;
  tx.header = r.fixed<3>();
  const size_t nkeys = r.compact_u16();
  for (size_t i = 0; i < nkeys && r.ok; ++i) tx.keys.push_back(r.fixed<32>());
  tx.blockhash = r.fixed<32>();
  const size_t nix = r.compact_u16();
  for (size_t i = 0; i < nix && r.ok; ++i) {
    WireTx::Ix ix;
    ix.program = r.byte();
    ix.accounts = r.bytes(r.compact_u16());
    ix.data = r.bytes(r.compact_u16());
    tx.instructions.push_back(std::move(ix));
  }
  // Truncated input leaves the message empty, so a partial one can't be taken for the signed
  // bytes.
  if (r.ok) tx.message.assign(raw.begin() + static_cast<std::ptrdiff_t>(message_start), raw.end());
  tx.complete = r.ok && r.at == raw.size();
  return tx;
}

// Ed25519 verification by OpenSSL alone.
bool verify_ed25519(const std::array<uint8_t, 32>& pub, const uint8_t* sig, const std::vector<uint8_t>& msg) {
  EVP_PKEY* key = EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, pub.data(), pub.size());
  if (!key) return false;
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  // Ed25519 does its own hashing, so no digest is named and the message is passed in a single
  // call. Only a result of 1 means valid: 0 is a mismatch and a negative value an error. If the
  // setup fails, the second call is skipped. `sig` must point at 64 readable bytes.
  bool ok = EVP_DigestVerifyInit(ctx, nullptr, nullptr, nullptr, key) == 1 &&
            EVP_DigestVerify(ctx, sig, 64, msg.data(), msg.size()) == 1;
  EVP_MD_CTX_free(ctx);
  EVP_PKEY_free(key);
  return ok;
}

// The hash goes into the JSON unescaped, which works because base58 text contains no quotes or
// backslashes.
std::string blockhash_result(std::string_view hash) {
  return "{\"context\":{\"slot\":1,\"apiVersion\":\"2.1.6\"},\"value\":{\"blockhash\":\"" + std::string(hash) +
         "\",\"lastValidBlockHeight\":300}}";
}

// The signature a node reports for a sent transaction: the first one's
// Ed25519 bytes in base58.
std::string first_signature(const Call& c) {
  // Any call that doesn't carry a readable transaction gives an empty string instead of a crash in
  // the stub's handler; the test then fails on its own checks.
  if (!c.params.is_array() || c.params.size() == 0 || !c.params.as_array()[0].is_string()) return "";
  auto raw = platform::codecs::base64_decode(c.params.as_array()[0].as_string());
  if (!raw) return "";
  auto tx = parse_wire(*raw);
  // 65 bytes are the type byte and the 64 bytes of the signature. The type byte is left out of the
  // base58 text below.
  if (tx.signatures.empty() || tx.signatures[0].size() != 65) return "";
  return platform::codecs::base58_encode(std::span(tx.signatures[0]).subspan(1));
}

// Answers with the signature taken from the transaction itself, so the polls can be checked
// against what was really sent.
StubAnswer accept(const Call& c) { return rpc_result(c, "\"" + first_signature(c) + "\""); }

// A getTransaction answer; `err_json` "null" for a transaction that succeeded.
std::string transaction_result(std::string_view err_json) {
  // The error is given as raw JSON and appears twice in the answer, in `err` and in `status`. The
  // text "null" selects the Ok form, so both places always agree.
  const std::string status = err_json == "null" ? "{\"Ok\":null}" : "{\"Err\":" + std::string(err_json) + "}";
  return "{\"slot\":55,\"transaction\":[\"AQ==\",\"base64\"],\"meta\":{\"err\":" + std::string(err_json) +
         ",\"status\":" + status +
         ",\"fee\":5000,\"preBalances\":[10],\"postBalances\":[5],\"computeUnitsConsumed\":150},"
         "\"version\":\"legacy\",\"blockTime\":1733212345}";
}

// Takes everything queued on the event channel right now.
std::vector<GenericOtelEventPayload> drain(common::EventReceiver& rx) {
  std::vector<GenericOtelEventPayload> out;
  // With nothing pending, the list is returned empty without starting a receive.
  if (rx.pending() == 0) return out;
  boost::asio::io_context io;
  boost::asio::co_spawn(
      io, [&]() -> boost::asio::awaitable<void> { out = co_await rx.recv_many(1u << 20); }, boost::asio::detached);
  // Returns when the context has no work left, so `out`, which the coroutine fills by reference,
  // is complete before it is returned.
  io.run();
  return out;
}

class Sweep : public ::testing::Test {
 protected:
  std::unique_ptr<Runtime> rt = Runtime::create({.worker_threads = 4, .blocking_threads = 2}).value();
  // Captures everything, so that the test for leaked keys searches all log lines and not only the
  // warnings.
  LogCapture logs{"trace"};
  common::EventChannel channel = common::make_event_channel();
  const TestKey key = make_key();
  const sdk::Pubkey pda = sdk::Pubkey::new_unique();

  // The caller's own event. Its span id "step-span" must appear as the parent of the steps, while
  // "root-span" must not. It never shows up in the drained lists, which hold the step events
  // alone.
  EventWrapper step_event() {
    GenericOtelEventPayload p;
    p.span_id = "step-span";
    p.parent_span_id = "root-span";
    p.name = "Send complete data to Quorix";
    return EventWrapper(std::move(p), channel.sender);
  }

  // Builds a new pool for each call and blocks until the sweep has ended. The pool is destroyed on
  // return, so requests still open at that moment go on without it.
  platform::Status sweep(std::vector<std::string> urls, uint32_t retries, std::string keypair_text,
                         std::chrono::milliseconds delay = 1ms) {
    auto pool = QuorixRpcPool::create(std::move(urls), retries, delay, std::move(keypair_text));
    return run(*rt, pool.complete_sweep(
                        common::CompleteSweep{cross_chain_primitives::ChainId::Solana, std::string(kHash), pda},
                        step_event()));
  }

  // A node that serves the blockhash, accepts the transaction and knows it
  // after `unknown_polls` polls answered null.
  static void serve_healthy(RpcStub& node, int unknown_polls, std::string err_json = "null") {
    // Tests that need a failing method call this first and then register their own handler, which
    // takes the place of this one. The order matters: called afterwards, this would put the
    // healthy answers back.
    node.on("getLatestBlockhash", [](const Call& c) { return rpc_result(c, blockhash_result(kBlockhash)); });
    node.on("sendTransaction", accept);
    node.on("getTransaction", [unknown_polls, err_json](const Call& c) {
      // The index counts the calls of this method from 0. With `unknown_polls` 3, calls 0, 1 and 2
      // get null and the fourth gets the transaction.
      return static_cast<int>(c.index) < unknown_polls ? rpc_result(c, "null")
                                                       : rpc_result(c, transaction_result(err_json));
    });
  }

  void expect_event(const GenericOtelEventPayload& e, std::string_view name, const std::string& parent,
                    const std::optional<std::string>& error) {
    EXPECT_EQ(e.name, name);
    EXPECT_EQ(e.parent_span_id, parent) << name;
    EXPECT_EQ(e.error, error) << name;
    EXPECT_FALSE(e.is_trace_terminating) << name;
    // Equality is allowed, because a step against a local stub can start and end within the same
    // millisecond.
    EXPECT_GE(e.ended_at_ms, e.started_at_ms) << name;
    EXPECT_GT(e.started_at_ms, 0) << name;
  }
};

TEST_F(Sweep, SignedTransactionIsSentCheckedAndPolledUntilFound) {
  RpcStub node;
  serve_healthy(node, 3);
  auto st = sweep({node.url()}, 1, key.text);
  ASSERT_TRUE(st) << st.error().display();

  // What went over the wire, checked without our own SDK.
  auto sends = node.calls("sendTransaction");
  ASSERT_EQ(sends.size(), 1u);
  auto raw = platform::codecs::base64_decode(sends[0].params.as_array()[0].as_string());
  ASSERT_TRUE(raw);
  const WireTx tx = parse_wire(*raw);
  // Checked first, since the fields below mean nothing if the bytes ran out or some were left
  // over.
  ASSERT_TRUE(tx.complete);
  ASSERT_EQ(tx.signatures.size(), 1u);
  ASSERT_EQ(tx.signatures[0].size(), 65u);
  EXPECT_EQ(tx.signatures[0][0], 0) << "type byte of an Ed25519 signature";
  EXPECT_TRUE(verify_ed25519(key.pub, tx.signatures[0].data() + 1, tx.message));
  // One signer, no read-only signer and one read-only key that doesn't sign. Of the three keys,
  // the last is thus read-only and the middle one can be written.
  EXPECT_EQ(tx.header, (std::array<uint8_t, 3>{1, 0, 1}));
  ASSERT_EQ(tx.keys.size(), 3u);
  EXPECT_EQ(tx.keys[0], key.pub) << "the sweep key pays and signs";
  EXPECT_EQ(tx.keys[1], pda.to_bytes());
  EXPECT_EQ(tx.keys[2], common::kBridgeProgramId.to_bytes());
  EXPECT_EQ(sdk::Hash(tx.blockhash).display(), kBlockhash);
  ASSERT_EQ(tx.instructions.size(), 1u);
  // Index 2 points at the bridge program in the key list, and accounts 0 and 1 are the sweep key
  // and the swept address.
  EXPECT_EQ(tx.instructions[0].program, 2);
  EXPECT_EQ(tx.instructions[0].accounts, (std::vector<uint8_t>{0, 1}));
  // After the first two bytes comes the length as four bytes, lowest first, so 03 00 00 00 is 3,
  // and then the letters of "abc".
  EXPECT_EQ(tx.instructions[0].data, (std::vector<uint8_t>{0x04, 0x01, 0x03, 0x00, 0x00, 0x00, 'a', 'b', 'c'}));
  const auto& send_config = sends[0].params.as_array()[1];
  EXPECT_EQ(*send_config.find("skipPreflight"), platform::json::Value(true));
  EXPECT_EQ(*send_config.find("preflightCommitment"), platform::json::Value("processed"));

  // Polled with the accepted signature until the node knew it.
  auto polls = node.calls("getTransaction");
  // Three polls answered null and the fourth found it. A single retry is enough, because one retry
  // covers ten polls.
  ASSERT_EQ(polls.size(), 4u);
  const std::string signature = platform::codecs::base58_encode(std::span(tx.signatures[0]).subspan(1));
  // The expected signature is taken from the sent bytes, not from the stub's reply, so the poll is
  // tied to the transaction that went out.
  EXPECT_EQ(platform::json::to_string(polls[3].params),
            "[\"" + signature +
                "\",{\"encoding\":\"base64\",\"commitment\":\"confirmed\",\"maxSupportedTransactionVersion\":0}]");
  auto warns = logs.messages(kPoolTarget, " WARN ");
  // Every null answer costs one warning; the successful poll adds none.
  ASSERT_EQ(warns.size(), 3u);
  EXPECT_EQ(warns[0].rfind("Failed to get transaction status from Quorix due to: ", 0), 0u) << warns[0];
  EXPECT_TRUE(warns[0].ends_with(" for hash: " + signature)) << warns[0];

  auto events = drain(channel.receiver);
  ASSERT_EQ(events.size(), 4u);
  // Events are queued as they end, so the blockhash step comes before the crafting step that
  // contains it. Its parent id is therefore looked up in the event that follows.
  expect_event(events[0], "Get latest Quorix blockhash", events[1].span_id, std::nullopt);
  expect_event(events[1], "Craft sweep transaction", "step-span", std::nullopt);
  expect_event(events[2], "Send Quorix transaction", "step-span", std::nullopt);
  expect_event(events[3], "Get transaction status from Quorix", "step-span", std::nullopt);
}

TEST_F(Sweep, ATransactionThatFailedOnTheLedgerFailsTheSweep) {
  RpcStub node;
  serve_healthy(node, 0, R"({"InstructionError":[0,{"Custom":6001}]})");
  auto st = sweep({node.url()}, 2, key.text);
  ASSERT_FALSE(st);
  // The custom code is printed in hexadecimal: 6001 is 0x1771.
  EXPECT_EQ(st.error().display(), "Error processing Instruction 0: custom program error: 0x1771");
  // Two retries would allow twenty polls, but an answer that holds the transaction ends the
  // polling even when the transaction failed.
  EXPECT_EQ(node.calls("getTransaction").size(), 1u) << "a landed transaction is final";

  auto events = drain(channel.receiver);
  // All four steps ran; only the last one carries the error.
  ASSERT_EQ(events.size(), 4u);
  expect_event(events[3], "Get transaction status from Quorix", "step-span",
               "Error processing Instruction 0: custom program error: 0x1771");
}

TEST_F(Sweep, AnUnreadableKeypairSendsNothingAndNeverShowsTheKey) {
  RpcStub node;
  serve_healthy(node, 0);
  const TestKey other = make_key();
  // The secret half of one key with the public half of another.
  std::vector<uint8_t> mixed = *platform::codecs::base58_decode(key.text);
  // Still 64 bytes of valid base58, so only a comparison of the two halves can reject it.
  std::copy(other.pub.begin(), other.pub.end(), mixed.begin() + 32);
  const std::string mismatched = platform::codecs::base58_encode(mixed);
  // Characters 40 to 43 are replaced by four that base58 leaves out. The first of them stands at
  // position 40, the number the error must name.
  const std::string not_base58 = key.text.substr(0, 40) + "0OIl" + key.text.substr(44);
  // Sixty base58 characters decode to about 44 bytes, fewer than the 64 of a full pair.
  const std::string truncated = key.text.substr(0, 60);
  const struct {
    std::string text;
    std::string error;
  } cases[] = {
      {"", "Invalid sweep keypair: candidate keypair byte array is too short"},
      {mismatched, "Invalid sweep keypair: keypair bytes do not specify same pubkey as derived from their secret key"},
      {not_base58, "Invalid sweep keypair: provided string contained invalid character at byte 40"},
      {truncated, "Invalid sweep keypair: candidate keypair byte array is too short"},
  };
  for (const auto& c : cases) {
    auto st = sweep({node.url()}, 3, c.text);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().display(), c.error);
    auto events = drain(channel.receiver);
    // Only the crafting event exists. The key is read before the blockhash is requested, so there
    // is no inner event.
    ASSERT_EQ(events.size(), 1u);
    expect_event(events[0], "Craft sweep transaction", "step-span", c.error);
    for (const auto& e : events) {
      const std::string json = e.serialize();
      // The 40 characters are the part that the altered texts share with the real key, so a leak
      // of a shortened or damaged key is found as well.
      for (const std::string& secret : {key.text, mismatched, not_base58.substr(0, 40)}) {
        EXPECT_EQ(json.find(secret), std::string::npos);
      }
    }
  }
  // Covers all four cases: no bad key led to any request, not even for a blockhash.
  EXPECT_EQ(node.server.request_count(), 0u);
  for (const auto& line : logs.lines()) {
    EXPECT_EQ(line.find(key.text.substr(0, 40)), std::string::npos) << line;
    EXPECT_EQ(line.find(mismatched.substr(0, 40)), std::string::npos) << line;
  }
}

TEST_F(Sweep, ZeroRetriesFailsBeforeAnythingIsSent) {
  RpcStub node;
  serve_healthy(node, 0);
  auto st = sweep({node.url()}, 0, key.text);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().display(),
            "Sweep transaction not sent for tx_request hash: \"abc\": max retries is 0, so its status could never "
            "be checked");
  // The refusal comes before the first step, so there is neither a request nor a step event. A
  // transaction that could not be followed up is not sent.
  EXPECT_EQ(node.server.request_count(), 0u);
  EXPECT_TRUE(drain(channel.receiver).empty());
}

TEST_F(Sweep, ABlockhashFailureBeforeTheAnswerIsOneWarnLine) {
  RpcStub failing, slow_ok;
  serve_healthy(failing, 0);
  failing.on("getLatestBlockhash", [](const Call&) { return http_status(503); });
  serve_healthy(slow_ok, 0);
  // The delay lets the 503 arrive first, so it is looked at and logged. Without it the good answer
  // might win, and the expected warning would be missing.
  slow_ok.on("getLatestBlockhash", [](const Call& c) { return rpc_result(c, blockhash_result(kBlockhash), 150ms); });

  auto st = sweep({failing.url(), slow_ok.url()}, 1, key.text);
  ASSERT_TRUE(st) << st.error().display();
  auto warns = logs.messages(kPoolTarget, " WARN ");
  ASSERT_EQ(warns.size(), 1u);
  EXPECT_EQ(warns[0].rfind("Failed to get latest quorix blockhash due to: ", 0), 0u) << warns[0];
  EXPECT_NE(warns[0].find("503"), std::string::npos) << warns[0];
  auto events = drain(channel.receiver);
  ASSERT_EQ(events.size(), 4u);
  // The step succeeds as soon as one endpoint delivers, so the other's failure stays out of the
  // event.
  expect_event(events[0], "Get latest Quorix blockhash", events[1].span_id, std::nullopt);
}

TEST_F(Sweep, AnEarlyBlockhashLeavesTheSlowerRequestToFinishUnseen) {
  RpcStub fast, slow;
  serve_healthy(fast, 0);
  serve_healthy(slow, 0);
  slow.on("getLatestBlockhash", [](const Call& c) { return rpc_error(c, -32000, "late and down", 3s); });

  const auto start = Clock::now();
  // The slow endpoint is listed first, yet the sweep doesn't wait for it: the first good blockhash
  // to arrive is used, whatever the configured order.
  auto st = sweep({slow.url(), fast.url()}, 1, key.text);
  ASSERT_TRUE(st) << st.error().display();
  EXPECT_LT(Clock::now() - start, 2s);
  // Waits past the 3 s answer, so that a dropped connection or a late warning would have shown by
  // now.
  std::this_thread::sleep_for(3500ms);
  EXPECT_EQ(slow.server.aborted_count(), 0u) << "a loser runs on rather than costing its connection";
  EXPECT_TRUE(logs.messages(kPoolTarget, " WARN ").empty()) << "a loser's failure is never looked at";
}

TEST_F(Sweep, NoBlockhashEndsBothCraftEventsAndSendsNothing) {
  RpcStub a, b;
  serve_healthy(a, 0);
  serve_healthy(b, 0);
  a.on("getLatestBlockhash", [](const Call& c) { return rpc_error(c, -32000, "first down"); });
  // Answering 100 ms later makes this failure surely the last, which is the one the returned error
  // must contain.
  b.on("getLatestBlockhash", [](const Call& c) { return rpc_error(c, -32000, "second down", 100ms); });

  auto st = sweep({a.url(), b.url()}, 1, key.text);
  ASSERT_FALSE(st);
  const std::string last = st.error().display();
  EXPECT_EQ(last.rfind("Failed to get latest quorix blockhash due to: ", 0), 0u) << last;
  EXPECT_NE(last.find("second down"), std::string::npos) << "the last failure is the one kept";
  EXPECT_EQ(a.calls("sendTransaction").size() + b.calls("sendTransaction").size(), 0u);
  auto events = drain(channel.receiver);
  ASSERT_EQ(events.size(), 2u);
  // The inner and the outer event end with the same text that the caller gets.
  expect_event(events[0], "Get latest Quorix blockhash", events[1].span_id, last);
  expect_event(events[1], "Craft sweep transaction", "step-span", last);
  // One warning per endpoint, although only the last failure is returned.
  EXPECT_EQ(logs.messages(kPoolTarget, " WARN ").size(), 2u);
}

TEST_F(Sweep, ARejectedSendIsOneWarnLineWhenAnotherEndpointAccepts) {
  RpcStub rejecting, accepting;
  serve_healthy(rejecting, 0);
  serve_healthy(accepting, 0);
  rejecting.on("sendTransaction",
               [](const Call& c) { return rpc_error(c, -32003, "Transaction signature verification failure"); });

  auto st = sweep({rejecting.url(), accepting.url()}, 1, key.text);
  ASSERT_TRUE(st) << st.error().display();
  auto warns = logs.messages(kPoolTarget, " WARN ");
  ASSERT_EQ(warns.size(), 1u);
  EXPECT_EQ(warns[0].rfind("Failed to send Quorix transaction due to: ", 0), 0u) << warns[0];
  EXPECT_NE(warns[0].find("signature verification failure"), std::string::npos) << warns[0];
  const std::string signature = first_signature(accepting.calls("sendTransaction").at(0));
  // The first endpoint's answer decides the poll; the second one's request
  // may go out just after.
  ASSERT_TRUE(accepting.wait_for_calls(3));
  // The three calls waited for are blockhash, send and status, so the first poll surely exists
  // here. It must ask for the signature of the transaction that this endpoint accepted.
  EXPECT_EQ(accepting.calls("getTransaction").at(0).params.as_array()[0], platform::json::Value(signature));
}

TEST_F(Sweep, AcceptanceAndStatusFromTheFirstEndpointNeedNotWaitForALaterOne) {
  // The first endpoint in configuration order decides both steps; a slow
  // second one no longer holds the sweep.
  RpcStub quick, slow;
  serve_healthy(quick, 0);
  serve_healthy(slow, 0);
  slow.on("sendTransaction", [](const Call& c) { return rpc_error(c, -32003, "late rejection", 3s); });
  slow.on("getTransaction", [](const Call& c) { return rpc_result(c, "null", 3s); });

  const auto start = Clock::now();
  // The quick endpoint is listed first here, and for sending and polling the order of the list
  // counts, unlike for the blockhash.
  auto st = sweep({quick.url(), slow.url()}, 1, key.text);
  ASSERT_TRUE(st) << st.error().display();
  // Less than the 3 s of either late answer, so waiting for just one of them would already fail.
  EXPECT_LT(Clock::now() - start, 2500ms);
  // Long enough for both late answers to arrive, so a warning about them would be in the log by
  // the next checks.
  std::this_thread::sleep_for(3500ms);
  EXPECT_EQ(slow.calls("sendTransaction").size(), 1u) << "every endpoint still gets each request";
  EXPECT_EQ(slow.calls("getTransaction").size(), 1u);
  EXPECT_TRUE(logs.messages(kPoolTarget, " WARN ").empty()) << "answers after the deciding one stay unlogged";
  auto events = drain(channel.receiver);
  ASSERT_EQ(events.size(), 4u);
  expect_event(events[3], "Get transaction status from Quorix", "step-span", std::nullopt);
}

TEST_F(Sweep, NoEndpointAcceptingEndsTheSendEvent) {
  RpcStub node;
  serve_healthy(node, 0);
  node.on("sendTransaction", [](const Call& c) { return rpc_error(c, -32002, "Blockhash not found"); });
  auto st = sweep({node.url()}, 1, key.text);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().display().rfind("Failed to send Quorix transaction due to: ", 0), 0u);
  EXPECT_EQ(node.calls("sendTransaction").size(), 1u) << "one pass only";
  EXPECT_TRUE(node.calls("getTransaction").empty());
  auto events = drain(channel.receiver);
  // Without an accepted transaction the polling never begins, so the status event is missing and
  // the send event is last.
  ASSERT_EQ(events.size(), 3u);
  expect_event(events[2], "Send Quorix transaction", "step-span", st.error().display());
}

TEST_F(Sweep, ATransactionNeverFoundIsPolledTenTimesPerRetry) {
  RpcStub a, b;
  // More null answers than the sweep will ever ask for, so the polling has to end by its own
  // limit.
  serve_healthy(a, 1000);
  serve_healthy(b, 1000);
  auto st = sweep({a.url(), b.url()}, 1, key.text);
  ASSERT_FALSE(st);
  EXPECT_EQ(a.calls("getTransaction").size(), 10u);
  EXPECT_EQ(b.calls("getTransaction").size(), 10u);
  auto warns = logs.messages(kPoolTarget, " WARN ");
  // Ten rounds with two endpoints each. The last of these warnings is also the text of the
  // returned error and of the event.
  ASSERT_EQ(warns.size(), 20u);
  EXPECT_EQ(st.error().display(), warns.back());
  auto events = drain(channel.receiver);
  ASSERT_EQ(events.size(), 4u);
  expect_event(events[3], "Get transaction status from Quorix", "step-span", st.error().display());
}

}  // namespace
