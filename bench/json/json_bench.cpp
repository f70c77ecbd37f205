// Typed reading of the two documents the worker reads most, against
// boost::json::parse of the same bytes in the same run:
//  - a request message carrying a 592-byte swap request account;
//  - a getTransaction answer of about 4 KB.
// Compare the bytes_per_second columns: typed reading should keep at least
// half the throughput of boost::json::parse.
// BM_LargestMessage_* read the largest request messages the body bound lets
// through (41 MiB: a 10 MiB account as "255" bytes, and one of an unknown
// member of empty objects): time, and peak_MiB, the resident memory's growth
// during one read (peak_per_text: against the text's size), beside the
// value-tree reading the consume loop used before (_ValueTree, one read).

#include <benchmark/benchmark.h>

#include <boost/json.hpp>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "common/poller_steps.hpp"
#include "common/shared_struct.hpp"
#include "platform/json/json.hpp"
#include "support/proc_status.hpp"

namespace json = platform::json;

namespace doc {

// ---- Request message -------------------------------------------------------

// The worker's own request message, read and written by its own code.
std::string request_message() {
  // Builds the message through PollerMessage and to_json, so the benchmark text follows the
  // worker's own field names and number formats instead of a hand-written copy that could drift.
  common::PollerMessage m;
  m.transaction_hash = "4vJ9JU1bJJE96FWSJKvHsmmFADCg4gpZQff4P3bkLKi2ShLa8AVjHtj3pSbqRwjz5xVhTB3brGm6dKpk8GuoLMbh";
  m.quorix_transaction_hash = "2nBhEBYYvfaAe16UMNqRHre4YNSskvuYgx3M6E4JP1oDYvZEJHvoPzyUidNgNX5r9sTyN1J1UxtbCXy";
  m.type = common::TransactionExecutionRequestType::Swap;
  m.request_account_address = "9xQeWvG816bUx9EPjHmaT23yvVM2ZWbrrpZb9PusVFin";
  m.request_account_data.resize(592);
  for (std::size_t i = 0; i < m.request_account_data.size(); ++i) {
    // The pattern makes the account bytes vary in decimal width: i = 0 gives 11, i = 1 gives 48, i
    // = 3 gives 122, and i = 7 gives 270 % 256 = 14. As 37 is odd, each run of 256 positions
    // covers every byte value once, so the digits are neither all short nor all long.
    m.request_account_data[i] = static_cast<std::uint8_t>((i * 37 + 11) % 256);
  }
  // Overwrites the 11 the loop put at index 0, so this has to come after the loop.
  m.request_account_data[0] = 1;
  m.retry_count = 2;
  m.absolute_start_time_ms = 1735689600123;
  return m.to_json();
}

// ---- getTransaction answer -------------------------------------------------------

struct UiTokenAmount {
  std::optional<double> ui_amount;
  std::uint8_t decimals = 0;
  std::string amount;
  std::string ui_amount_string;
};

// Found through its argument type: TokenBalance names only a UiTokenAmount member, and this
// overload reads it. It therefore has to stay in namespace doc beside its struct, as do the other
// read_json overloads here.
platform::Status read_json(const json::Value& v, UiTokenAmount& t) {
  return json::read_record(v, "UiTokenAmount", json::field("uiAmount", t.ui_amount),
                           json::field("decimals", t.decimals), json::field("amount", t.amount),
                           json::field("uiAmountString", t.ui_amount_string));
}

struct TokenBalance {
  std::uint8_t account_index = 0;
  std::string mint;
  UiTokenAmount ui_token_amount;
  std::optional<std::string> owner;
  std::optional<std::string> program_id;
};

platform::Status read_json(const json::Value& v, TokenBalance& t) {
  return json::read_record(v, "UiTransactionTokenBalance", json::field("accountIndex", t.account_index),
                           json::field("mint", t.mint), json::field("uiTokenAmount", t.ui_token_amount),
                           json::field_default("owner", t.owner), json::field_default("programId", t.program_id));
}

// The accounts arrive as a JSON array of small numbers, such as [1,4,3,0], and each element lands
// in one byte; data stays the encoded text it came as.
struct CompiledInstruction {
  std::uint8_t program_id_index = 0;
  std::vector<std::uint8_t> accounts;
  std::string data;
  std::optional<std::uint32_t> stack_height;
};

platform::Status read_json(const json::Value& v, CompiledInstruction& c) {
  return json::read_record(v, "UiCompiledInstruction", json::field("programIdIndex", c.program_id_index),
                           json::field("accounts", c.accounts), json::field("data", c.data),
                           json::field_default("stackHeight", c.stack_height));
}

struct InnerInstructions {
  std::uint8_t index = 0;
  std::vector<CompiledInstruction> instructions;
};

platform::Status read_json(const json::Value& v, InnerInstructions& i) {
  return json::read_record(v, "UiInnerInstructions", json::field("index", i.index),
                           json::field("instructions", i.instructions));
}

// Inside namespace doc the bare name Status means this struct, which is why the readers spell out
// platform::Status for their return type.
struct Status {
  bool ok = false;
};

platform::Status read_json(const json::Value& v, Status& s) {
  // The order carries meaning: the reader compares the matched index with 0, so "Ok" has to stay
  // first.
  static constexpr std::string_view kNames[] = {"Ok", "Err"};
  auto variant = json::read_variant(v, kNames);
  if (!variant) return std::move(variant).error();
  // Only the variant's name counts here. {"Ok":null} matches index 0 and sets ok to true; "Err"
  // gives index 1 and false, and its payload is not stored in this struct.
  s.ok = variant->index == 0;
  return {};
}

struct Meta {
  // Kept as an untyped value, so a transaction error of whatever shape is carried along without a
  // type of its own. The elements of rewards are handled the same way.
  std::optional<json::Value> err;
  Status status;
  std::uint64_t fee = 0;
  std::vector<std::uint64_t> pre_balances;
  std::vector<std::uint64_t> post_balances;
  std::optional<std::vector<InnerInstructions>> inner_instructions;
  std::optional<std::vector<std::string>> log_messages;
  std::optional<std::vector<TokenBalance>> pre_token_balances;
  std::optional<std::vector<TokenBalance>> post_token_balances;
  std::optional<std::vector<json::Value>> rewards;
  std::optional<std::uint64_t> compute_units_consumed;
};

// Members are matched by key, so their order in the text is free. The sample's loadedAddresses has
// no field here, which makes this record also exercise passing over an unknown member.
platform::Status read_json(const json::Value& v, Meta& m) {
  return json::read_record(
      v, "UiTransactionStatusMeta", json::field("err", m.err), json::field("status", m.status),
      json::field("fee", m.fee), json::field("preBalances", m.pre_balances),
      json::field("postBalances", m.post_balances), json::field_default("innerInstructions", m.inner_instructions),
      json::field_default("logMessages", m.log_messages), json::field_default("preTokenBalances", m.pre_token_balances),
      json::field_default("postTokenBalances", m.post_token_balances), json::field_default("rewards", m.rewards),
      json::field_default("computeUnitsConsumed", m.compute_units_consumed));
}

struct EncodedTransaction {
  std::string blob;
  std::string encoding;
};

platform::Status read_json(const json::Value& v, EncodedTransaction& t) {
  static constexpr std::string_view kEncodings[] = {"base58", "base64"};
  // There is a single alternative, the [blob, encoding] pair. Its lambda writes straight into t,
  // so if the encoding is refused, blob has already been replaced while encoding keeps its former
  // value.
  return json::read_untagged(v, "EncodedTransaction", [&]() -> platform::Status {
    // The array test runs before the size test, and both come before the indexing below, so
    // elements 0 and 1 exist by the time they are read.
    if (!v.is_array() || v.size() != 2) return json::invalid_type(v, "a tuple of size 2");
    auto st = json::read_json(v.as_array()[0], t.blob);
    if (!st) return st;
    auto enc = json::read_unit_variant(v.as_array()[1], kEncodings);
    if (!enc) return std::move(enc).error();
    // Turns the matched index back into its name: "base64" is entry 1, so encoding becomes
    // "base64". The blob itself is kept as encoded text and not decoded.
    t.encoding = kEncodings[*enc];
    return {};
  });
}

// For a legacy transaction number keeps its default 0, the same as for version 0, so legacy has to
// be checked before number is used.
struct Version {
  bool legacy = false;
  std::uint8_t number = 0;
};

platform::Status read_json(const json::Value& v, Version& out) {
  static constexpr std::string_view kLegacy[] = {"legacy"};
  return json::read_untagged(
      v, "TransactionVersion",
      [&]() -> platform::Status {
        auto r = json::read_unit_variant(v, kLegacy);
        if (!r) return std::move(r).error();
        // Set only after the name matched, so a failed first alternative leaves out untouched for
        // the second. With the sample's "version":0, the text alternative does not match and the
        // number is read, leaving legacy false.
        out.legacy = true;
        return {};
      },
      [&] { return json::read_json(v, out.number); });
}

struct ConfirmedTransaction {
  std::uint64_t slot = 0;
  std::optional<std::int64_t> block_time;
  EncodedTransaction transaction;
  std::optional<Meta> meta;
  std::optional<Version> version;
};

platform::Status read_json(const json::Value& v, ConfirmedTransaction& c) {
  return json::read_record(v, json::Record("EncodedConfirmedTransactionWithStatusMeta", false),
                           json::field("slot", c.slot), json::field("blockTime", c.block_time),
                           json::field("transaction", c.transaction), json::field("meta", c.meta),
                           json::field("version", c.version));
}

struct Answer {
  std::string jsonrpc;
  std::uint64_t id = 0;
  std::optional<ConfirmedTransaction> result;
};

platform::Status read_json(const json::Value& v, Answer& a) {
  return json::read_record(v, "Response", json::field("jsonrpc", a.jsonrpc), json::field("id", a.id),
                           json::field("result", a.result));
}

// The arguments are pasted in without escaping, so they must hold no quotes or backslashes. ui is
// used twice, bare as a number and quoted as a string, so it must be a valid JSON number. Callers
// keep it in step with amount: with 6 decimals, 1250000 goes with 1.25.
std::string token_balance(int index, const char* owner, const char* amount, const char* ui) {
  return std::string(R"({"accountIndex":)") + std::to_string(index) +
         R"(,"mint":"EPjFWdd5AufqSSqeM2qN1xzybapC8G4wEGGkZwyTDt1v","owner":")" + owner +
         R"(","programId":"TokenkegQfeZyiNwAJbNbGKPFXCWuBvf9Ss623VQ5DA","uiTokenAmount":{"amount":")" + amount +
         R"(","decimals":6,"uiAmount":)" + ui + R"(,"uiAmountString":")" + ui + R"("}})";
}

std::string transaction_answer() {
  std::string blob;
  // Appends whole chunks until the size reaches 1100, so the result can run somewhat past it. The
  // counter at the end of each chunk keeps the chunks from being identical.
  for (int i = 0; blob.size() < 1100; ++i)
    blob += "AQAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA+/" + std::to_string(i);
  std::string logs;
  const char* lines[] = {
      "Program ComputeBudget111111111111111111111111111111 invoke [1]",
      "Program ComputeBudget111111111111111111111111111111 success",
      "Program JUP6LkbZbjS1jKKwapdHNy74zcZ3tLUZoi5QNyVTaV4 invoke [1]",
      "Program log: Instruction: Route",
      "Program TokenkegQfeZyiNwAJbNbGKPFXCWuBvf9Ss623VQ5DA invoke [2]",
      "Program log: Instruction: Transfer",
      "Program TokenkegQfeZyiNwAJbNbGKPFXCWuBvf9Ss623VQ5DA consumed 4645 of 180000 compute units",
      "Program TokenkegQfeZyiNwAJbNbGKPFXCWuBvf9Ss623VQ5DA success",
      "Program data: QMbN6CYIceLMGVG4MU+4ATrjvnYksJMPuMJ5pu6vPj8=",
      "Program JUP6LkbZbjS1jKKwapdHNy74zcZ3tLUZoi5QNyVTaV4 consumed 61378 of 199700 compute units",
      "Program JUP6LkbZbjS1jKKwapdHNy74zcZ3tLUZoi5QNyVTaV4 success",
  };
  // The comma is put before each line except the first, which is recognised by logs still being
  // empty. The log lines contain nothing that needs JSON escaping, and the enclosing brackets come
  // from the text below.
  for (const char* l : lines) logs += std::string(logs.empty() ? "" : ",") + "\"" + l + "\"";
  // Adjacent literals are joined first and the built parts are then added with +, so a comma or
  // bracket at a seam belongs to exactly one side. The token figures agree with each other:
  // account 2 goes from 1000000000 to 998750000, and account 1 gains the 1250000 difference.
  std::string text = R"({"jsonrpc":"2.0","result":{"blockTime":1735689600,"meta":{"computeUnitsConsumed":61378,)"
                     R"("err":null,"fee":5000,"innerInstructions":[{"index":2,"instructions":[)"
                     R"({"accounts":[1,4,3,0],"data":"3Bxs4Bc3VYuGVB19","programIdIndex":9,"stackHeight":2},)"
                     R"({"accounts":[5,6,1],"data":"3DdGGhkhJbjm","programIdIndex":9,"stackHeight":2}]}],)"
                     R"("loadedAddresses":{"readonly":[],"writable":[]},"logMessages":[)" +
                     logs +
                     R"(],"postBalances":[1994995000,2039280,2039280,1,934087680,1009200,1141440,0,0,934087680],)"
                     R"("postTokenBalances":[)" +
                     token_balance(1, "9xQeWvG816bUx9EPjHmaT23yvVM2ZWbrrpZb9PusVFin", "1250000", "1.25") + "," +
                     token_balance(2, "5Q544fKrFoe6tsEbD7S8EmxGTJYAKtTVhAW5Q5pge4j1", "998750000", "998.75") +
                     R"(],"preBalances":[2000000000,2039280,2039280,1,934087680,1009200,1141440,0,0,934087680],)"
                     R"("preTokenBalances":[)" +
                     token_balance(1, "9xQeWvG816bUx9EPjHmaT23yvVM2ZWbrrpZb9PusVFin", "0", "0.0") + "," +
                     token_balance(2, "5Q544fKrFoe6tsEbD7S8EmxGTJYAKtTVhAW5Q5pge4j1", "1000000000", "1000.0") +
                     R"(],"rewards":[],"status":{"Ok":null}},"slot":312345678,"transaction":[")" + blob +
                     R"(","base64"],"version":0},"id":1})";
  return text;
}

}  // namespace doc

namespace {

// Built on the first call and kept for the whole process, so the boost and typed benchmarks read
// the very same bytes, and the returned reference stays valid.
const std::string& message_text() {
  static const std::string text = doc::request_message();
  return text;
}

const std::string& answer_text() {
  static const std::string text = doc::transaction_answer();
  return text;
}

void boost_parse(benchmark::State& state, const std::string& text) {
  for (auto _ : state) {
    boost::json::value v = boost::json::parse(text);
    // Makes the parsed value count as used, so the optimiser cannot drop the parse. The value is
    // destroyed at the end of each pass, so freeing the tree is part of the measured time.
    benchmark::DoNotOptimize(v);
  }
  // Total bytes over all iterations, from which the library derives bytes_per_second. The typed
  // benchmarks count the same text size, which is what makes the columns comparable.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

// Times two steps together: json::parse builds the value tree, then json::read<T> fills the record
// from it. The options affect only the first step.
template <class T>
void typed_read(benchmark::State& state, const std::string& text, json::ParseOptions options) {
  for (auto _ : state) {
    auto value = json::parse(text, options);
    if (!value) state.SkipWithError(value.error().message().c_str());
    auto r = json::read<T>(*value);
    if (!r) state.SkipWithError(r.error().message().c_str());
    benchmark::DoNotOptimize(r);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

void BM_Message_BoostParse(benchmark::State& state) { boost_parse(state, message_text()); }
void BM_Message_TypedRead(benchmark::State& state) {
  // As the consume loop reads it: from text, repeated keys refused, positions kept.
  for (auto _ : state) {
    // Goes from text to record in one call, with no separate json::parse step, which is why this
    // benchmark has its own loop instead of using typed_read.
    auto r = common::PollerMessage::from_json(message_text());
    if (!r) state.SkipWithError(r.error().message().c_str());
    benchmark::DoNotOptimize(r);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * message_text().size()));
}
void BM_Message_Write(benchmark::State& state) {
  // Read once before the loop, so only to_json is timed. The bytes counted are those of the text
  // the message was read from.
  auto m = common::PollerMessage::from_json(message_text());
  for (auto _ : state) {
    std::string out = m->to_json();
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * message_text().size()));
}

// ---- The largest request messages the body bound lets through ------------------

// A 10 MiB request account as "255" bytes: the message the bound is made for.
const std::string& largest_bytes_text() {
  static const std::string text = [] {
    common::PollerMessage m = common::PollerMessage::from_json(message_text()).value();
    // 10 << 20 is 10,485,760 elements. Each 255 takes three digits plus a comma, the widest a byte
    // can be in decimal, so the array alone comes to about 40 MiB of text.
    m.request_account_data.assign(std::size_t{10} << 20, 255);
    return m.to_json();
  }();
  return text;
}

// As large, made of an unknown member of empty objects.
const std::string& largest_objects_text() {
  static const std::string text = [] {
    std::string base = message_text();
    std::string extra = "\"extra\":[";
    // Each element costs three bytes, "{}" and a comma, except that the first has no comma; the
    // closing "]," adds two. The total then ends 2 to 4 bytes below the bound, depending on the
    // rounding of the division. The subtraction is unsigned, so the base message must stay well
    // under the bound.
    const std::size_t count = (common::kMaxRequestBodyBytes - base.size() - extra.size() - 3) / 3;
    for (std::size_t i = 0; i < count; ++i) extra += i ? ",{}" : "{}";
    extra += "],";
    // Position 1 is just after the opening brace. The inserted member ends in a comma, so this
    // relies on the base object having at least one member to follow it.
    base.insert(1, extra);
    return base;
  }();
  return text;
}

// Resident memory's highest point above where it stood while `read` runs
// once (the high-water mark is reset first).
template <class F>
double peak_growth_mib(F read) {
  ostrel_test::reset_peak_rss();
  // Taken after the reset and just before the read, so the difference covers the read alone. Both
  // figures are in KiB: 20480 before and 102400 at the peak give 80 MiB. Pages the allocator still
  // holds from earlier work are already in the first figure, so reusing them does not show as
  // growth.
  const long before = ostrel_test::status_kib("VmRSS:");
  read();
  return static_cast<double>(ostrel_test::status_kib("VmHWM:") - before) / 1024.0;
}

// The text is built while the caller evaluates its arguments, so its construction falls outside
// both the peak and the timing.
template <class Read>
void largest(benchmark::State& state, const std::string& text, Read read) {
  // Runs one untimed read ahead of the loop, before the timed reads can leave freed memory behind
  // that would hide growth. An error reported here makes the library skip the timed loop.
  const double peak = peak_growth_mib([&] {
    if (!read(text)) state.SkipWithError("the message did not read");
  });
  for (auto _ : state) benchmark::DoNotOptimize(read(text));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
  const double text_mib = static_cast<double>(text.size()) / (1 << 20);
  state.counters["text_MiB"] = text_mib;
  state.counters["peak_MiB"] = peak;
  // Peak growth divided by text size: 80 MiB for a 40 MiB text gives 2. This allows the two large
  // messages to be compared although their sizes differ slightly.
  state.counters["peak_per_text"] = peak / text_mib;
}

// Only success is passed on; the record is destroyed before the function returns, so its release
// is timed too. through_tree does the same, which keeps the two paths comparable.
bool from_text(const std::string& text) { return common::PollerMessage::from_json(text).ok(); }
// The way the consume loop read it before: the whole value tree, then the record.
bool through_tree(const std::string& text) { return json::parse_as<common::PollerMessage>(text).ok(); }

void BM_LargestMessage_Bytes(benchmark::State& state) { largest(state, largest_bytes_text(), from_text); }
void BM_LargestMessage_UnknownObjects(benchmark::State& state) { largest(state, largest_objects_text(), from_text); }
void BM_LargestMessage_Bytes_ValueTree(benchmark::State& state) { largest(state, largest_bytes_text(), through_tree); }
void BM_LargestMessage_UnknownObjects_ValueTree(benchmark::State& state) {
  largest(state, largest_objects_text(), through_tree);
}

void BM_Answer_BoostParse(benchmark::State& state) { boost_parse(state, answer_text()); }
void BM_Answer_TypedRead(benchmark::State& state) {
  // As the RPC transport reads it: one value per key, no positions.
  typed_read<doc::Answer>(state, answer_text(),
                          {.duplicate_keys = json::DuplicateKeys::last_wins, .keep_positions = false});
}
// This also goes through typed_read, and so through the value tree. It differs from
// BM_Answer_TypedRead only in using the default parse options.
void BM_Answer_TypedReadFromText(benchmark::State& state) { typed_read<doc::Answer>(state, answer_text(), {}); }
// Uses the same default options as BM_Answer_TypedReadFromText but stops after the parse, so the
// gap between the two is the cost of filling the Answer record.
void BM_Answer_ParseOnly(benchmark::State& state) {
  for (auto _ : state) {
    auto value = json::parse(answer_text());
    benchmark::DoNotOptimize(value);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * answer_text().size()));
}

}  // namespace

BENCHMARK(BM_Message_BoostParse);
BENCHMARK(BM_Message_TypedRead);
BENCHMARK(BM_Message_Write);
BENCHMARK(BM_Answer_BoostParse);
BENCHMARK(BM_Answer_TypedRead);
BENCHMARK(BM_Answer_TypedReadFromText);
BENCHMARK(BM_Answer_ParseOnly);
BENCHMARK(BM_LargestMessage_Bytes)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LargestMessage_UnknownObjects)->Unit(benchmark::kMillisecond);
// Fixed at one iteration, so the tree is built twice per run: once for the peak and once for the
// time.
BENCHMARK(BM_LargestMessage_Bytes_ValueTree)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_LargestMessage_UnknownObjects_ValueTree)->Unit(benchmark::kMillisecond)->Iterations(1);

// Supplies main, which also takes the library's flags; --benchmark_filter can run one large case
// in a fresh process, so that memory left by the others does not affect its peak.
BENCHMARK_MAIN();
