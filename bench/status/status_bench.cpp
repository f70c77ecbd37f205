// Reading a full getTransaction answer (compact, about 4 KB) into its typed
// record, parsed the way the RPC transport parses it, against
// boost::json::parse of the same bytes in the same run. Compare the
// bytes_per_second columns: the typed read should keep at least half the
// throughput of boost::json::parse.
//
// Also: decoding a swap request account (592 bytes) from "base64+zstd", the
// account lookup's main road.
//
// And the largest account answer the worker accepts: a getAccountInfo answer
// with 1, 5 and 10 MiB of account data (incompressible, so the text is as
// long as it gets) in "base64" and in "base64+zstd", parsed, read and
// decoded. `peak_rss_growth_MiB` is the process's peak resident memory during
// the case above what it held before (the answer text itself included in the
// baseline), and `growth_per_text` that growth over the answer's length: it
// should stay a small constant at every size (measured: 3.0 for base64, 3.75
// for base64+zstd: the tree's copy of the text, the account's own copy,
// the decoded bytes and, for zstd, the compressed bytes), and the time per
// MiB should stay flat. For comparison, an answer whose result is a plain
// array of small numbers shows what the generic value tree costs per value.

#include <benchmark/benchmark.h>
#include <malloc.h>
#include <zstd.h>

#include <boost/json.hpp>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "fixtures.hpp"
#include "platform/core/codecs.hpp"
#include "platform/json/json.hpp"
#include "support/proc_status.hpp"
#include "transaction_status_client_types/account/ui_account.hpp"
#include "transaction_status_client_types/confirmed_transaction.hpp"

namespace json = platform::json;
namespace tsct = transaction_status_client_types;

namespace {

const std::string& answer_text() {
  static const std::string text = [] {
    auto v = json::parse(status_test::kGetTransactionBase64);
    std::string out;
    json::Writer(out).write_value(*v);
    return out;
  }();
  return text;
}

json::ParseOptions transport_options() {
  json::ParseOptions o;
  o.duplicate_keys = json::DuplicateKeys::last_wins;
  o.keep_positions = false;
  return o;
}

void BM_BoostJsonParse(benchmark::State& state) {
  const std::string& text = answer_text();
  for (auto _ : state) {
    boost::json::value v = boost::json::parse(text);
    benchmark::DoNotOptimize(v);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
  state.counters["answer_bytes"] = static_cast<double>(text.size());
}
BENCHMARK(BM_BoostJsonParse);

void BM_ReadGetTransactionAnswer(benchmark::State& state) {
  const std::string& text = answer_text();
  const json::ParseOptions options = transport_options();
  for (auto _ : state) {
    auto v = json::parse(text, options);
    tsct::EncodedConfirmedTransactionWithStatusMeta answer;
    auto st = read_json(*v, answer);
    if (!st) state.SkipWithError(st.error().message().c_str());
    benchmark::DoNotOptimize(answer);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_ReadGetTransactionAnswer);

void BM_DecodeZstdRequestAccount(benchmark::State& state) {
  std::vector<uint8_t> account(592);
  for (size_t i = 0; i < account.size(); ++i) account[i] = static_cast<uint8_t>(i < 300 ? (i * 37 + 11) % 256 : 0);
  std::vector<uint8_t> frame(ZSTD_compressBound(account.size()));
  frame.resize(ZSTD_compress(frame.data(), frame.size(), account.data(), account.size(), 3));
  const std::string text = R"({"lamports":4676160,"data":[")" + platform::codecs::base64_encode(frame) +
                           R"(","base64+zstd"],"owner":"FVHHvx1NFEkaxdRoSdyWiJixmQq6UUFy9VYcECx6XKnd",)"
                           R"("executable":false,"rentEpoch":18446744073709551615,"space":592})";
  const json::ParseOptions options = transport_options();
  for (auto _ : state) {
    auto v = json::parse(text, options);
    tsct::account::UiAccount ui;
    auto st = read_json(*v, ui);
    auto bytes = ui.data.decode();
    if (!st || !bytes || bytes->size() != account.size()) state.SkipWithError("account did not decode");
    benchmark::DoNotOptimize(bytes);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_DecodeZstdRequestAccount);

// ---- Largest account answer -------------------------------------------------

// Starts a fresh peak: memory the allocator keeps from earlier cases goes
// back to the system first, then the kernel sets the peak to the current size.
void reset_peak() {
  malloc_trim(0);
  ostrel_test::reset_peak_rss();
}

std::vector<uint8_t> noise(size_t n) {
  std::vector<uint8_t> out(n);
  uint64_t x = 0x9E3779B97F4A7C15ull;
  for (auto& b : out) {
    x ^= x << 13, x ^= x >> 7, x ^= x << 17;
    b = static_cast<uint8_t>(x >> 32);
  }
  return out;
}

std::string account_answer(std::string_view data_text, std::string_view encoding) {
  std::string text =
      R"({"jsonrpc":"2.0","result":{"context":{"slot":341197053,"apiVersion":"2.1.6"},"value":{"lamports":73081600,"data":[")";
  text += data_text;
  text += R"(",")";
  text += encoding;
  text +=
      R"("],"owner":"FVHHvx1NFEkaxdRoSdyWiJixmQq6UUFy9VYcECx6XKnd","executable":false,"rentEpoch":18446744073709551615,"space":10485760}},"id":1})";
  return text;
}

// What the account lookup does with one answer: parse it the way the
// transport does, read the account from result.value, decode its data.
size_t read_account_answer(const std::string& text) {
  auto v = json::parse(text, transport_options());
  if (!v) return 0;
  const json::Value* result = v->find("result");
  const json::Value* value = result ? result->find("value") : nullptr;
  if (!value) return 0;
  tsct::account::UiAccount ui;
  if (!read_json(*value, ui)) return 0;
  auto bytes = ui.data.decode();
  return bytes ? bytes->size() : 0;
}

// Memory is measured on one untimed read from a trimmed heap; the timed
// reads after it reuse what the allocator kept (fresh pages cost a fault
// each, which on a busy virtual machine can outweigh the work).
void run_answer_case(benchmark::State& state, const std::string& text, size_t expected) {
  reset_peak();
  const long before = ostrel_test::status_kib("VmRSS:");
  if (read_account_answer(text) != expected) state.SkipWithError("account did not decode");
  const long peak = ostrel_test::status_kib("VmHWM:");
  for (auto _ : state) {
    const size_t n = read_account_answer(text);
    if (n != expected) state.SkipWithError("account did not decode");
    benchmark::DoNotOptimize(n);
  }
  const double growth = static_cast<double>(peak - before) * 1024.0;
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
  state.counters["answer_MiB"] = static_cast<double>(text.size()) / (1 << 20);
  state.counters["peak_rss_growth_MiB"] = growth / (1 << 20);
  state.counters["growth_per_text"] = growth / static_cast<double>(text.size());
}

void BM_ReadLargestAccountAnswerBase64(benchmark::State& state) {
  const size_t n = static_cast<size_t>(state.range(0)) << 20;
  const std::string text = account_answer(platform::codecs::base64_encode(noise(n)), "base64");
  run_answer_case(state, text, n);
}
BENCHMARK(BM_ReadLargestAccountAnswerBase64)->Arg(1)->Arg(5)->Arg(10)->Unit(benchmark::kMillisecond);

void BM_ReadLargestAccountAnswerBase64Zstd(benchmark::State& state) {
  const size_t n = static_cast<size_t>(state.range(0)) << 20;
  const std::vector<uint8_t> content = noise(n);
  std::vector<uint8_t> frame(ZSTD_compressBound(n));
  frame.resize(ZSTD_compress(frame.data(), frame.size(), content.data(), n, 3));
  const std::string text = account_answer(platform::codecs::base64_encode(frame), "base64+zstd");
  run_answer_case(state, text, n);
}
BENCHMARK(BM_ReadLargestAccountAnswerBase64Zstd)->Arg(1)->Arg(5)->Arg(10)->Unit(benchmark::kMillisecond);

// The same answer sizes as a result that is an array of single-digit numbers.
void BM_ParseNumberArrayAnswer(benchmark::State& state) {
  const size_t n = static_cast<size_t>(state.range(0)) << 20;
  std::string text = R"({"jsonrpc":"2.0","result":[)";
  while (text.size() + 2 < n) text += "0,";
  text += R"(0],"id":1})";
  reset_peak();
  const long before = ostrel_test::status_kib("VmRSS:");
  for (auto _ : state) {
    auto v = json::parse(text, transport_options());
    if (!v) state.SkipWithError("did not parse");
    benchmark::DoNotOptimize(v);
  }
  // Peak of the first parse: a tree is freed before the next one is built.
  const double growth = static_cast<double>(ostrel_test::status_kib("VmHWM:") - before) * 1024.0;
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
  state.counters["answer_MiB"] = static_cast<double>(text.size()) / (1 << 20);
  state.counters["peak_rss_growth_MiB"] = growth / (1 << 20);
  state.counters["growth_per_text"] = growth / static_cast<double>(text.size());
}
BENCHMARK(BM_ParseNumberArrayAnswer)->Arg(1)->Arg(5)->Arg(10)->Unit(benchmark::kMillisecond);

}  // namespace
