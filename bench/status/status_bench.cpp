// Reading a full getTransaction answer (compact, about 4 KB) into its typed
// record, parsed the way the RPC transport parses it, against
// boost::json::parse of the same bytes in the same run. Compare the
// bytes_per_second columns: the typed read should keep at least half the
// throughput of boost::json::parse.
//
// Also: decoding a swap request account (592 bytes) from "base64+zstd", the
// account lookup's main road.

#include <benchmark/benchmark.h>
#include <zstd.h>

#include <boost/json.hpp>
#include <string>

#include "fixtures.hpp"
#include "platform/core/codecs.hpp"
#include "platform/json/json.hpp"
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

}  // namespace
