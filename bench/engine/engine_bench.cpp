// The whole worker under load: the real `ostrel` binary consumes N queued
// swap requests from the broker while fast stub nodes answer its Quorix and
// chain calls, and a bare rabbitmq-c loop doing the same broker work per
// message runs beside it in the same run. The worker and the baseline reach
// the broker through a counting relay that sees every ack and publish.
//
//   bench_engine [--quick] [--messages N] [--cases zero,slow,three,blackhole,refused,rss] ...
//
// Each case prints one line of figures, and the end one line per target with
// its ratio. Throughput counts a message once it is acknowledged and its
// events are published, the work the baseline does for it; the ack rate and
// the events still unpublished at the last ack are printed beside it. It is a benchmark, not a test: it exits 0
// whatever the figures, non-zero only when a case could not be run.

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "amqp_relay.hpp"
#include "bare_amqp.hpp"
#include "proc_info.hpp"
#include "stub_node.hpp"
#include "support/broker_fixture.hpp"
#include "support/stub_h2.hpp"
#include "support/stub_http.hpp"
#include "swap_fixture.hpp"
#include "worker_process.hpp"

namespace {

using namespace std::chrono_literals;

// Set by SIGINT/SIGTERM: the case under way stops and cleans up, no other starts.
volatile sig_atomic_t g_interrupted = 0;
void on_signal(int) { g_interrupted = 1; }

using bench_engine::AmqpRelay;
using bench_engine::BareConnection;
using bench_engine::BrokerAddress;
using bench_engine::EndpointCounts;
using bench_engine::EndpointMode;
using bench_engine::load_average;
using bench_engine::newest_child;
using bench_engine::StubNodes;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

using bench_engine::Fixture;
using bench_engine::kChain;
using bench_engine::kEventsPerRequest;

// ---------------------------------------------------------------------------
// The worker process as /proc shows it.

struct ProcSample {
  double cpu_ms = 0;          // utime + stime
  std::uint64_t rss_kb = 0;   // VmRSS
  std::uint64_t peak_kb = 0;  // VmHWM
  int threads = 0;
  // utime + stime of the live threads, summed by thread name (the worker
  // names its threads by role); threads that have ended are not in it.
  std::map<std::string, double> cpu_ms_by_name;
};

struct StatLine {
  std::string name;
  std::vector<std::string> fields;  // from the state on: field 3 is fields[0]
};

// A /proc file whole, or what was read of it before the process or thread
// went (a read then fails with ESRCH, which an ifstream throws).
std::string read_proc(const std::string& path) {
  std::string text;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return text;
  char buf[4096];
  for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) text.append(buf, static_cast<std::size_t>(n));
  ::close(fd);
  return text;
}

// /proc/<pid>/stat or /proc/<pid>/task/<tid>/stat; the name may hold spaces
// and parentheses, so it ends at the last ')'.
std::optional<StatLine> read_stat(const std::string& path) {
  const std::string text = read_proc(path);
  const auto open = text.find('(');
  const auto close = text.rfind(')');
  if (open == std::string::npos || close == std::string::npos || close < open) return std::nullopt;
  StatLine line;
  line.name = text.substr(open + 1, close - open - 1);
  std::istringstream in(text.substr(close + 1));
  for (std::string w; in >> w;) line.fields.push_back(w);
  return line;
}

// utime (field 14) + stime (field 15), in ms.
double cpu_ms_of(const StatLine& line) {
  if (line.fields.size() <= 12) return 0;
  const double tick = static_cast<double>(sysconf(_SC_CLK_TCK));
  return (std::stod(line.fields[11]) + std::stod(line.fields[12])) * 1000.0 / tick;
}

ProcSample sample(pid_t pid) {
  ProcSample s;
  const std::string proc = "/proc/" + std::to_string(pid);
  if (auto line = read_stat(proc + "/stat"); line && line->fields.size() > 17) {
    s.cpu_ms = cpu_ms_of(*line);
    s.threads = std::stoi(line->fields[17]);  // field 20
  }
  std::error_code ec;
  for (const auto& task : fs::directory_iterator(proc + "/task", ec)) {
    if (auto line = read_stat((task.path() / "stat").string())) s.cpu_ms_by_name[line->name] += cpu_ms_of(*line);
  }
  std::istringstream status(read_proc(proc + "/status"));
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmRSS:", 0) == 0) s.rss_kb = std::stoull(line.substr(6));
    if (line.rfind("VmHWM:", 0) == 0) s.peak_kb = std::stoull(line.substr(6));
  }
  return s;
}

// ---------------------------------------------------------------------------
// Options.

struct Options {
  std::uint64_t messages = 5000;
  std::uint64_t rss_small = 10000;
  std::uint64_t rss_large = 50000;
  std::uint16_t prefetch = 100;
  int latency_ms = 20;
  double timeout_s = 60;
  double drain_s = 60;
  std::size_t stub_threads = 4;
  std::vector<std::string> cases{"zero", "slow", "three", "blackhole", "refused", "tls", "tlsblackhole", "rss"};
  std::string amqp_url;
  std::string worker = OSTREL_BINARY;
  bool keep = false;             // keep the worker's output directories
  bool direct_baseline = false;  // the baseline once more, straight to the broker
  int rounds = 1;
  bool fresh_broker = false;  // restart the project's broker node before each case
};

void usage() {
  std::puts(
      "bench_engine: the ostrel worker against stub nodes and the broker, beside a bare rabbitmq-c loop\n"
      "  --quick              1 000 messages, RSS 2 000 vs 10 000, 35 s per case, 10 s drain\n"
      "  --messages N         messages per case (default 5000)\n"
      "  --rss M,L            message counts of the RSS comparison (default 10000,50000)\n"
      "  --prefetch P         the worker's and the baseline's prefetch (default 100)\n"
      "  --latency-ms D       answer delay of the slow case (default 20)\n"
      "  --timeout-s S        a case stops after S seconds and reports what it got (default 60;\n"
      "                       the RSS cases get it in proportion to their message counts)\n"
      "  --drain-s S          after the last ack, wait at most S seconds for the events (default 60)\n"
      "  --stub-threads T     threads of the stub nodes (default 4)\n"
      "  --cases a,b,...      of zero, slow, three, blackhole, refused, tls, tlsblackhole, rss (default all);\n"
      "                       tls: three endpoints over TLS (HTTP/2), tlsblackhole: one of them black-holed;\n"
      "                       not by default: gzipbomb, brbomb, zstdbomb (a healthy endpoint answering 1 MiB\n"
      "                       accounts and one answering every call with a body of that encoding decoding to\n"
      "                       64 MiB; the chain node answers 1.5 MiB transactions), large (the same without\n"
      "                       the bomb endpoint)\n"
      "  --amqp-url URL       the broker (default $OSTREL_TEST_AMQP_URL)\n"
      "  --worker PATH        the ostrel binary (default the one built beside this)\n"
      "  --direct-baseline    also run the baseline straight to the broker (the relay's cost)\n"
      "  --rounds R           run every case R times, in turn, and judge each target on the median of\n"
      "                       its R figures (default 1); the RSS comparison runs once, at the end\n"
      "  --fresh-broker       stop and start the project's broker node (scripts/broker.sh, as .broker/env\n"
      "                       names it) before each case and the baseline: a node slows as its channel\n"
      "                       churn piles up, and would hold back whichever case came later\n"
      "  --keep               keep the worker's output directories");
}

std::vector<std::string> split(const std::string& s) {
  std::vector<std::string> out;
  std::stringstream in(s);
  for (std::string part; std::getline(in, part, ',');)
    if (!part.empty()) out.push_back(part);
  return out;
}

std::optional<Options> parse(int argc, char** argv) {
  Options o;
  if (const char* url = std::getenv("OSTREL_TEST_AMQP_URL")) o.amqp_url = url;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) {
        std::fprintf(stderr, "%s needs a value\n", a.c_str());
        std::exit(2);
      }
      return argv[++i];
    };
    if (a == "--help" || a == "-h") {
      usage();
      std::exit(0);
    } else if (a == "--quick") {
      o.messages = 1000;
      o.rss_small = 2000;
      o.rss_large = 10000;
      o.timeout_s = 35;  // past the worker's 30 s HTTP timeout, so a black-holed endpoint shows
      o.drain_s = 10;
    } else if (a == "--messages") {
      o.messages = std::stoull(value());
    } else if (a == "--rss") {
      auto v = split(value());
      if (v.size() != 2) return std::nullopt;
      o.rss_small = std::stoull(v[0]);
      o.rss_large = std::stoull(v[1]);
    } else if (a == "--prefetch") {
      o.prefetch = static_cast<std::uint16_t>(std::stoul(value()));
    } else if (a == "--latency-ms") {
      o.latency_ms = std::stoi(value());
    } else if (a == "--timeout-s") {
      o.timeout_s = std::stod(value());
    } else if (a == "--drain-s") {
      o.drain_s = std::stod(value());
    } else if (a == "--stub-threads") {
      o.stub_threads = std::stoul(value());
    } else if (a == "--cases") {
      o.cases = split(value());
    } else if (a == "--amqp-url") {
      o.amqp_url = value();
    } else if (a == "--worker") {
      o.worker = fs::absolute(value()).string();  // the worker runs in a directory of its own
    } else if (a == "--rounds") {
      o.rounds = std::max(1, std::stoi(value()));
    } else if (a == "--fresh-broker") {
      o.fresh_broker = true;
    } else if (a == "--direct-baseline") {
      o.direct_baseline = true;
    } else if (a == "--keep") {
      o.keep = true;
    } else {
      std::fprintf(stderr, "unknown option %s\n", a.c_str());
      return std::nullopt;
    }
  }
  if (o.messages == 0 || o.prefetch == 0) return std::nullopt;
  return o;
}

// ---------------------------------------------------------------------------
// One run of the worker.

struct CasePlan {
  std::string label;
  std::vector<EndpointMode> quorix;  // one entry per Quorix endpoint
  int latency_ms = 0;
  std::uint64_t messages = 0;
  double timeout_s = 0;
  bool drain = true;  // wait for the events after the last ack
  // Every endpoint over TLS: the serving ones speak HTTP/2, the others are the
  // same black hole or refusing port (a handshake to them never completes).
  bool tls = false;
  // The whole HTTP answer of the Bomb endpoints.
  std::string bomb{};
  // What the serving endpoints answer, when not the fixture's own answers;
  // the case then counts the calls to them that failed.
  std::optional<std::map<std::string, std::string>> answers{};
};

// Every call answered 200 with a body of `encoding` that decodes to 64 MiB,
// four times the transport's limit; a few KB on the wire. A zstd frame asks
// for the largest window the decoder takes by default.
std::string bomb_answer(test_support::Encoding encoding) {
  const std::string body = test_support::encode(encoding, std::string(std::size_t{64} << 20, ' '), 27);
  return "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Encoding: " +
         std::string(test_support::encoding_name(encoding)) + "\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\n\r\n" + body;
}

struct CaseResult {
  bool ran = false;
  std::string error;
  std::uint64_t messages = 0, acked = 0;
  double seconds = 0;     // from basic.consume to the last ack
  double msgs_per_s = 0;  // acknowledged
  double done_per_s = 0;  // acknowledged with their events published: the baseline's work
  double cpu_ms_per_msg = 0;
  double cores = 0;
  std::uint64_t peak_kb = 0, end_kb = 0;
  std::int64_t backlog = 0;          // events still to publish at the last ack (settled drain only)
  std::int64_t unpublished = 0;      // owed at the last ack and not out: backlog and drops
  std::uint64_t dropped = 0;         // never published (settled drain only)
  std::uint64_t dropped_logged = 0;  // as the worker's ERROR lines count them
  double events_per_request = 0;     // published once drained, per ack
  double drain_s = 0;                // last ack to the last event out
  bool drained = false;              // every acked request's events are out
  bool drain_waited = false;
  double event_bytes = 0;  // average event body
  std::vector<std::size_t> quorix_conns;
  std::size_t chain_conns = 0;
  // New connections beyond the most open at once: ones that replaced another.
  std::size_t most_replaced = 0;
  std::size_t amqp_conns = 0;
  std::size_t stub_requests = 0;
  int threads = 0;
  std::map<std::string, double> cpu_ms_per_msg_by_name;  // live threads at the end, by name
  bool timed_out = false;
  bool tls = false;
  // Calls to the serving endpoints that failed, as the worker's lines count
  // them, beside all the calls the stubs saw (plans with answers of their own).
  struct Failures {
    std::size_t lookups = 0, lookups_failed = 0;
    std::size_t transactions = 0, transactions_failed = 0;
  };
  std::optional<Failures> serving;
};

// One stub endpoint of a case: a port of StubNodes, or an HTTP/2 stub over TLS.
struct Node {
  std::optional<std::size_t> plain;
  std::unique_ptr<test_support::StubH2Server> h2;
};

std::string unique(const std::string& label) {
  static int counter = 0;
  return "bench-engine-" + std::to_string(getpid()) + "-" + std::to_string(++counter) + "-" + label;
}

// Declares the request exchange and queue as the worker does, the event
// exchange with a bounded sink queue, and fills the request queue.
std::optional<std::string> prepare(BareConnection& setup, const std::string& name, std::uint64_t messages,
                                   const std::string& body) {
  const std::string queue = name + "_" + std::to_string(kChain);
  if (!setup.declare_exchange(name, "direct") || !setup.declare_queue(queue, true, false) ||
      !setup.bind(queue, name, std::to_string(kChain)) || !setup.declare_exchange(name + "-events", "fanout") ||
      !setup.declare_queue(name + "-sink", false, true, 20000) || !setup.bind(name + "-sink", name + "-events", ""))
    return setup.last_error();
  for (std::uint64_t i = 0; i < messages; ++i)
    if (!setup.publish(name, std::to_string(kChain), body, true, false)) return setup.last_error();
  const auto deadline = Clock::now() + 120s;
  while (Clock::now() < deadline) {
    auto ready = setup.ready(queue);
    if (ready && *ready >= messages) return std::nullopt;
    std::this_thread::sleep_for(20ms);
  }
  return "the request queue did not fill";
}

void cleanup(BareConnection& setup, const std::string& name) {
  setup.delete_queue(name + "_" + std::to_string(kChain));
  setup.delete_queue(name + "-worker-events");
  setup.delete_queue(name + "-sink");
  setup.delete_exchange(name);
  setup.delete_exchange(name + "-events");
}

CaseResult run_case(const Options& opt, const BrokerAddress& broker, const Fixture& fx, const CasePlan& plan) {
  CaseResult r;
  r.messages = plan.messages;
  const std::string name = unique(plan.label);
  BareConnection setup;
  if (auto err = setup.open(broker.host, broker.port, broker)) {
    r.error = *err;
    return r;
  }
  if (auto err = prepare(setup, name, plan.messages, fx.message())) {
    r.error = *err;
    cleanup(setup, name);
    return r;
  }

  StubNodes stub(opt.stub_threads, plan.answers ? *plan.answers : fx.answers);
  const std::chrono::milliseconds delay(plan.latency_ms);
  auto node = [&](EndpointMode m) {
    Node n;
    if (plan.tls && m == EndpointMode::Serve) {
      n.h2 = std::make_unique<test_support::StubH2Server>(
          [&answers = fx.answers, delay](const test_support::H2Request& q) {
            return test_support::H2Answer{.body = bench_engine::rpc_answer(answers, q.body), .delay = delay};
          });
    } else {
      n.plain = stub.add_endpoint(m, delay, m == EndpointMode::Bomb ? plan.bomb : std::string());
    }
    return n;
  };
  std::vector<Node> quorix;
  for (EndpointMode m : plan.quorix) quorix.push_back(node(m));
  Node chain = node(EndpointMode::Serve);
  stub.start();
  auto url_of = [&](const Node& n) {
    if (n.h2) return n.h2->url("/");
    return std::string(plan.tls ? "https" : "http") + "://127.0.0.1:" + std::to_string(stub.port(*n.plain)) + "/";
  };
  auto accepted = [&](const Node& n) { return n.h2 ? n.h2->connection_count() : stub.counts(*n.plain).accepted; };
  auto requests = [&](const Node& n) { return n.h2 ? n.h2->request_count() : stub.counts(*n.plain).requests; };

  AmqpRelay relay(broker.host, broker.port);
  e2e::WorkerProcess worker(opt.worker);
  std::optional<ProcSample> at_last_ack;
  pid_t pid = -1;
  relay.set_target(plan.messages, [&](std::uint64_t acked) {
    if (acked >= plan.messages && pid > 0) at_last_ack = sample(pid);
  });

  std::string urls;
  for (const Node& e : quorix) urls += (urls.empty() ? "" : ",") + url_of(e);
  std::map<std::string, std::string> env{
      {"PATH", "/usr/bin:/bin"},
      {"NO_COLOR", "1"},
      {"CHAIN_ID", std::to_string(kChain)},
      {"AMQP_URL", broker.url_via(relay.port())},
      {"EXCHANGE_NAME", name},
      {"QUEUE_NAME", name},
      {"EVENT_EXCHANGE", name + "-events"},
      {"EVENT_QUEUE", name + "-worker-events"},
      {"PREFETCH_COUNT", std::to_string(opt.prefetch)},
      {"QUORIX_RPC_URLS", urls},
      {"EXTERNAL_RPC_URL", url_of(chain)},
  };
  const fs::path dir = fs::temp_directory_path() / name;
  fs::create_directories(dir);
  if (plan.tls) {
    // Each stub has a CA of its own; the worker trusts them all.
    const fs::path cas = dir / "stub-cas.pem";
    std::ofstream out(cas);
    out << chain.h2->ca_pem();
    for (const Node& n : quorix)
      if (n.h2) out << n.h2->ca_pem();
    env["SSL_CERT_FILE"] = cas.string();
  }

  const auto started = Clock::now();
  if (!worker.start({}, env, dir)) {
    r.error = "cannot start " + opt.worker;
    cleanup(setup, name);
    return r;
  }
  pid = newest_child();
  const auto deadline = started + std::chrono::duration<double>(plan.timeout_s);
  while (relay.acks() < plan.messages && Clock::now() < deadline && !g_interrupted) {
    if (worker.wait_exit(0ms)) break;
    std::this_thread::sleep_for(5ms);
  }
  r.acked = std::min<std::uint64_t>(relay.acks(), plan.messages);
  r.timed_out = r.acked < plan.messages;
  const auto stopped_at = Clock::now();
  const std::uint64_t published_at_stop = relay.publishes();
  if (worker.wait_exit(0ms)) {
    r.error = "the worker ended: " + worker.out().substr(0, 2000) + worker.err().substr(0, 2000);
  }

  // Events still on their way once the last ack has gone: wait until they
  // stop coming (within the drain limit) to see what one request publishes.
  // A case that ran out of time is stopped as it is.
  std::uint64_t published = published_at_stop;
  auto last_change = Clock::now();
  const auto drain_limit = std::chrono::duration<double>(plan.drain ? opt.drain_s : 0.0);
  // A loaded broker can hold the publisher back for seconds at a time.
  while (r.error.empty() && !r.timed_out && !g_interrupted && Clock::now() - last_change < 5s &&
         Clock::now() - stopped_at < drain_limit) {
    std::this_thread::sleep_for(20ms);
    if (relay.publishes() != published) {
      published = relay.publishes();
      last_change = Clock::now();
    }
  }
  const bool quiet = Clock::now() - last_change >= 5s;
  const std::uint64_t owed = kEventsPerRequest * r.acked;
  // Settled: every event is out, or the publisher has stopped with some of
  // them dropped at its backlog bound (they never come).
  r.drained = !r.timed_out && plan.drain && (published >= owed || quiet);
  r.drain_waited = plan.drain;
  const ProcSample end = worker.wait_exit(0ms) ? ProcSample{} : sample(pid);
  const auto ended = Clock::now();
  r.drain_s = std::chrono::duration<double>((r.drained ? relay.last_publish() : ended) - stopped_at).count();
  worker.stop();

  const auto from = relay.consume_started() == Clock::time_point{} ? started : relay.consume_started();
  r.seconds = std::chrono::duration<double>((r.timed_out ? stopped_at : relay.last_ack()) - from).count();
  r.msgs_per_s = r.seconds > 0 ? static_cast<double>(r.acked) / r.seconds : 0;
  {
    // Messages whose events are out: all acked ones once drained, fewer when
    // the events did not keep up within the limit or some were dropped.
    const std::uint64_t out = r.timed_out ? published_at_stop : published;
    const double done = std::min(static_cast<double>(r.acked), static_cast<double>(out) / kEventsPerRequest);
    const auto to = r.timed_out ? stopped_at : r.drained ? std::max(relay.last_ack(), relay.last_publish()) : ended;
    const double all = std::chrono::duration<double>(to - from).count();
    r.done_per_s = all > 0 ? done / all : 0;
  }
  r.cpu_ms_per_msg = r.acked ? end.cpu_ms / static_cast<double>(r.acked) : 0;
  if (r.acked) {
    for (const auto& [thread, ms] : end.cpu_ms_by_name)
      r.cpu_ms_per_msg_by_name[thread] = ms / static_cast<double>(r.acked);
  }
  const double wall = std::chrono::duration<double>(ended - started).count();
  r.cores = wall > 0 ? end.cpu_ms / 1000.0 / wall : 0;
  r.peak_kb = std::max(end.peak_kb, at_last_ack ? at_last_ack->peak_kb : 0);
  r.end_kb = at_last_ack ? at_last_ack->rss_kb : end.rss_kb;
  r.threads = end.threads;
  // Every acked request has made all its events by its ack, and none is made
  // after the last: what is neither out at the last ack nor dropped is the
  // backlog. Without a settled drain only the unpublished total is known.
  const std::uint64_t out_at_last = relay.publishes_at_target();
  r.unpublished = static_cast<std::int64_t>(owed) - static_cast<std::int64_t>(out_at_last);
  for (const std::string& line : worker.lines("new events dropped: ")) {
    r.dropped_logged += std::strtoull(line.c_str() + line.rfind(": ") + 2, nullptr, 10);
  }
  if (r.drained) {
    r.dropped = owed > published ? owed - published : 0;
    r.backlog = static_cast<std::int64_t>(published) - static_cast<std::int64_t>(out_at_last);
  }
  r.events_per_request = r.acked ? static_cast<double>(published) / static_cast<double>(r.acked) : 0;
  r.event_bytes = relay.publishes() ? static_cast<double>(relay.published_bytes()) / relay.publishes() : 0;
  for (const Node& e : quorix) r.quorix_conns.push_back(accepted(e));
  r.chain_conns = accepted(chain);
  auto replaced = [&](const Node& n) {
    if (!n.plain) return std::size_t{0};
    const EndpointCounts c = stub.counts(*n.plain);
    return c.accepted - c.most_open;
  };
  r.most_replaced = replaced(chain);
  for (const Node& e : quorix) r.most_replaced = std::max(r.most_replaced, replaced(e));
  r.amqp_conns = relay.connections();
  for (const Node& e : quorix) r.stub_requests += requests(e);
  r.stub_requests += requests(chain);
  if (plan.answers) {
    CaseResult::Failures f;
    for (std::size_t i = 0; i < quorix.size(); ++i)
      if (quorix[i].plain && plan.quorix[i] == EndpointMode::Serve)
        f.lookups += stub.counts(*quorix[i].plain).methods["getAccountInfo"];
    f.transactions = stub.counts(*chain.plain).methods["getTransaction"];
    // The lookup fails only when every endpoint failed it; each failed
    // getTransaction attempt has one of these lines.
    f.lookups_failed = worker.lines("Error getting request data from Quorix").size();
    for (const char* line : {"Error getting tx status for tx ", "Retry attempts exceeded ", "Retry delay exceeded "})
      f.transactions_failed += worker.lines(line).size();
    r.serving = f;
  }
  r.tls = plan.tls;
  r.ran = r.error.empty();

  if (opt.keep) {
    std::printf("  (worker output kept in %s)\n", dir.c_str());
  } else {
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
  cleanup(setup, name);
  return r;
}

struct BaselineFigures {
  bool ran = false;
  std::string error;
  std::uint64_t acked = 0;
  double msgs_per_s = 0;
  double cpu_ms_per_msg = 0;
  std::size_t connections = 0;
  bool timed_out = false;
};

BaselineFigures run_baseline(const Options& opt, const BrokerAddress& broker, const Fixture& fx, std::uint64_t messages,
                             std::size_t connections, double event_bytes, bool through_relay = true) {
  BaselineFigures b;
  b.connections = connections;
  const std::string name = unique("baseline");
  BareConnection setup;
  if (auto err = setup.open(broker.host, broker.port, broker)) {
    b.error = *err;
    return b;
  }
  if (auto err = prepare(setup, name, messages, fx.message())) {
    b.error = *err;
    cleanup(setup, name);
    return b;
  }
  AmqpRelay relay(broker.host, broker.port);
  relay.set_target(messages, {});
  const std::string event_body(static_cast<std::size_t>(event_bytes > 0 ? event_bytes : 660), 'e');
  const auto began = Clock::now();
  auto result = bench_engine::run_bare_baseline(broker, through_relay ? relay.port() : broker.port,
                                                name + "_" + std::to_string(kChain), name + "-events", event_body,
                                                messages, opt.prefetch, kEventsPerRequest, connections, opt.timeout_s);
  b.acked = result.acked;
  b.error = result.error;
  const double span = through_relay ? std::chrono::duration<double>(relay.last_ack() - relay.consume_started()).count()
                                    : std::chrono::duration<double>(Clock::now() - began).count();
  b.msgs_per_s = span > 0 ? static_cast<double>(result.acked) / span : 0;
  b.cpu_ms_per_msg = result.acked ? result.cpu_ms / static_cast<double>(result.acked) : 0;
  // A loop that ran out of time still has a rate: that of what it did.
  b.ran = b.error.empty();
  b.timed_out = b.acked < messages;
  cleanup(setup, name);
  return b;
}

std::string conns_text(const CaseResult& r) {
  std::string s = "quorix[";
  for (std::size_t i = 0; i < r.quorix_conns.size(); ++i) s += (i ? " " : "") + std::to_string(r.quorix_conns[i]);
  s += "] chain " + std::to_string(r.chain_conns);
  // Beyond the most open at once, a new connection took the place of a
  // closed one: what keep-alive should spare.
  if (!r.tls) s += " (" + std::to_string(r.most_replaced) + " beyond the most open at once)";
  return s;
}

void print_case(const std::string& title, const CaseResult& r) {
  if (!r.ran) {
    std::printf("%-34s could not run: %s\n", title.c_str(), r.error.c_str());
    return;
  }
  char events[200];
  if (r.timed_out) {
    std::snprintf(events, sizeof events, "events n/a (cut short)");
  } else if (r.drained) {
    std::snprintf(events, sizeof events,
                  "events: backlog at last ack %lld, %llu dropped (%llu logged), %.2f/request out %.1f s after it",
                  static_cast<long long>(r.backlog), static_cast<unsigned long long>(r.dropped),
                  static_cast<unsigned long long>(r.dropped_logged), r.events_per_request, r.drain_s);
  } else {
    std::snprintf(events, sizeof events, "events: %lld not out at last ack (backlog + dropped; %llu dropped logged)%s",
                  static_cast<long long>(r.unpublished), static_cast<unsigned long long>(r.dropped_logged),
                  r.drain_waited ? ", still coming when the drain limit passed" : "");
  }
  // Where the CPU went, by thread name; the small ones are left out.
  std::string by_thread;
  for (const auto& [thread, ms] : r.cpu_ms_per_msg_by_name) {
    if (ms < 0.005) continue;
    char part[96];
    std::snprintf(part, sizeof part, "%s%s %.2f", by_thread.empty() ? "" : ", ", thread.c_str(), ms);
    by_thread += part;
  }
  if (!by_thread.empty()) by_thread = "; by thread: " + by_thread;
  std::string serving;
  if (r.serving) {
    serving = " | serving peers: lookups failed " + std::to_string(r.serving->lookups_failed) + " of " +
              std::to_string(r.serving->lookups) + ", getTransaction attempts failed " +
              std::to_string(r.serving->transactions_failed) + " of " + std::to_string(r.serving->transactions);
  }
  std::printf(
      "%-34s %7.1f msg/s with events out, %.1f msg/s acked (%llu/%llu in %.1f s%s) | CPU %.2f ms/msg (%.1f cores, "
      "%d threads%s) | RSS peak %.1f MB, at last ack %.1f MB | %s | new TCP connections %s, broker %zu%s\n",
      title.c_str(), r.done_per_s, r.msgs_per_s, static_cast<unsigned long long>(r.acked),
      static_cast<unsigned long long>(r.messages), r.seconds, r.timed_out ? ", TIMED OUT" : "", r.cpu_ms_per_msg,
      r.cores, r.threads, by_thread.c_str(), r.peak_kb / 1024.0, r.end_kb / 1024.0, events, conns_text(r).c_str(),
      r.amqp_conns, serving.c_str());
  std::fflush(stdout);
}

void print_target(const std::string& what, double ratio, const std::string& target, bool met,
                  const std::string& rounds) {
  std::printf("TARGET %-72s %8.2f  (target %s)  %s%s\n", what.c_str(), ratio, target.c_str(), met ? "met" : "NOT MET",
              rounds.c_str());
}

// The project's broker node stopped and started again on the same port and
// directory; the error when it could not be.
std::optional<std::string> restart_broker(const BrokerAddress& broker) {
  const auto script = ostrel_test::env("OSTREL_BROKER_SCRIPT");
  const auto dir = ostrel_test::env("OSTREL_BROKER_DIR");
  if (!script || !dir) return "OSTREL_BROKER_SCRIPT or OSTREL_BROKER_DIR is unset (source .broker/env)";
  ostrel_test::run_command({"bash", *script, "stop", "--dir", *dir});
  auto started =
      ostrel_test::run_command({"bash", *script, "start", "--port", std::to_string(broker.port), "--dir", *dir});
  if (started.status != 0) return "the broker did not start again: " + started.out;
  return std::nullopt;
}

bool wanted(const Options& o, const std::string& c) {
  return std::find(o.cases.begin(), o.cases.end(), c) != o.cases.end();
}

}  // namespace

int main(int argc, char** argv) {
  auto opt = parse(argc, argv);
  if (!opt) {
    usage();
    return 2;
  }
  if (opt->amqp_url.empty()) {
    std::fprintf(stderr, "no broker: set OSTREL_TEST_AMQP_URL (source .broker/env) or pass --amqp-url\n");
    return 2;
  }
  auto broker = BrokerAddress::parse(opt->amqp_url);
  if (!broker) {
    std::fprintf(stderr, "cannot use the broker URL (plain amqp:// only)\n");
    return 2;
  }
  signal(SIGPIPE, SIG_IGN);
  signal(SIGINT, on_signal);
  signal(SIGTERM, on_signal);
  Fixture fx;
  std::printf(
      "bench_engine: %llu messages of %zu bytes, prefetch %u, %s slow answers, %zu stub threads, %u CPUs, "
      "load %s\n",
      static_cast<unsigned long long>(opt->messages), fx.message().size(), opt->prefetch,
      (std::to_string(opt->latency_ms) + " ms").c_str(), opt->stub_threads, std::thread::hardware_concurrency(),
      load_average().c_str());

  double capacity = 0;
  {
    StubNodes cap(opt->stub_threads, fx.answers);
    const std::size_t e = cap.add_endpoint(EndpointMode::Serve, 0ms);
    cap.start();
    capacity = cap.measure_capacity(e, opt->stub_threads * 2, 1500ms);
  }
  std::printf("stub capacity (its own load loop, %zu keep-alive clients): %.0f requests/s\n", opt->stub_threads * 2,
              capacity);
  std::fflush(stdout);

  const std::uint64_t n = opt->messages;
  const auto one = std::vector<EndpointMode>{EndpointMode::Serve};
  const auto three = std::vector<EndpointMode>{EndpointMode::Serve, EndpointMode::Serve, EndpointMode::Serve};
  // Each round gives every target one figure; a target is judged on the
  // median of its rounds (this machine's figures move by a tenth from one
  // run to the next).
  struct Target {
    std::string what;
    std::string target;
    bool (*met)(double);
    std::vector<double> values;
  };
  std::vector<Target> targets;  // in the order first seen
  auto note = [&](const std::string& what, double value, const std::string& target, bool (*met)(double)) {
    auto it = std::find_if(targets.begin(), targets.end(), [&](const Target& t) { return t.what == what; });
    if (it == targets.end()) it = targets.insert(targets.end(), Target{what, target, met, {}});
    it->values.push_back(value);
  };
  double busiest = 0;
  bool failed = false;
  for (int round = 1; round <= opt->rounds && !g_interrupted; ++round) {
    if (opt->rounds > 1) std::printf("--- round %d of %d\n", round, opt->rounds);
    std::map<std::string, CaseResult> results;
    // A node slows as its channel churn piles up (a case's 40 000 channels
    // cost the next one a tenth of its rate), so each case may get a new one.
    auto fresh = [&]() -> bool {
      if (!opt->fresh_broker) return true;
      auto err = restart_broker(*broker);
      if (err) std::printf("%s\n", err->c_str());
      return !err;
    };
    auto run = [&](const std::string& key, const std::string& title, CasePlan plan) {
      if (g_interrupted) return;
      if (!fresh()) {
        results[key].error = "the broker could not be restarted";
        return;
      }
      if (plan.timeout_s == 0) plan.timeout_s = opt->timeout_s;
      std::printf("... %s (load %s)\n", title.c_str(), load_average().c_str());
      std::fflush(stdout);
      results[key] = run_case(*opt, *broker, fx, plan);
      print_case(title, results[key]);
    };
    const std::string p = "prefetch " + std::to_string(opt->prefetch);
    const bool need_zero = wanted(*opt, "zero") || wanted(*opt, "slow") || wanted(*opt, "three");
    if (need_zero) run("zero", "0 ms, 1 endpoint, " + p, {"zero", one, 0, n});

    BaselineFigures base;
    if (wanted(*opt, "zero") && results["zero"].ran) {
      const CaseResult& z = results["zero"];
      // The worker's connections less the consumer's one publish the events.
      const std::size_t publishing = z.amqp_conns > 1 ? z.amqp_conns - 1 : 1;
      if (fresh()) base = run_baseline(*opt, *broker, fx, n, publishing, z.event_bytes);
      else base.error = "the broker could not be restarted";
      if (base.ran) {
        std::printf(
            "%-34s %7.1f msg/s  consume + ack + %zu publishes, a channel per publish, over %zu+1 connections"
            " | CPU %.2f ms/msg%s\n",
            "bare rabbitmq-c baseline", base.msgs_per_s, kEventsPerRequest, base.connections, base.cpu_ms_per_msg,
            base.timed_out ? (" (TIMED OUT: " + std::to_string(base.acked) + " acked)").c_str() : "");
      } else {
        std::printf("bare rabbitmq-c baseline could not run: %s\n", base.error.c_str());
      }
      if (opt->direct_baseline) {
        auto direct = run_baseline(*opt, *broker, fx, n, publishing, z.event_bytes, false);
        std::printf("%-34s %7.1f msg/s  %s\n", "the same, not through the relay", direct.msgs_per_s,
                    direct.ran ? "" : direct.error.c_str());
      }
    }
    if (wanted(*opt, "slow"))
      run("slow", std::to_string(opt->latency_ms) + " ms, 1 endpoint, " + p, {"slow", one, opt->latency_ms, n});
    if (wanted(*opt, "three") || wanted(*opt, "blackhole") || wanted(*opt, "refused"))
      run("three", "0 ms, 3 endpoints, " + p, {"three", three, 0, n});
    if (wanted(*opt, "blackhole"))
      run("blackhole", "0 ms, 3 endpoints, 1 black-holed",
          {"blackhole", {EndpointMode::Serve, EndpointMode::BlackHole, EndpointMode::Serve}, 0, n});
    if (wanted(*opt, "refused"))
      run("refused", "0 ms, 3 endpoints, 1 refusing",
          {"refused", {EndpointMode::Serve, EndpointMode::Refuse, EndpointMode::Serve}, 0, n});
    if (wanted(*opt, "tls") || wanted(*opt, "tlsblackhole")) {
      CasePlan plan{"tls", three, 0, n};
      plan.tls = true;
      run("tls", "0 ms, 3 endpoints over TLS (HTTP/2)", plan);
    }
    if (wanted(*opt, "tlsblackhole")) {
      CasePlan plan{"tlsblackhole", {EndpointMode::Serve, EndpointMode::BlackHole, EndpointMode::Serve}, 0, n};
      plan.tls = true;
      run("tlsblackhole", "0 ms, 3 over TLS, 1 black-holed", plan);
    }
    // Healthy answers as large as a busy chain's: 1 MiB accounts, 1.5 MiB transactions.
    const auto large = fx.large_answers(std::size_t{1} << 20, std::size_t{3} << 19);
    if (wanted(*opt, "large")) {
      CasePlan plan{"large", one, 0, n};
      plan.answers = large;
      run("large", "0 ms, 1 endpoint, large answers, " + p, plan);
    }
    for (auto [key, encoding] :
         {std::pair{"gzipbomb", test_support::Encoding::Gzip}, std::pair{"brbomb", test_support::Encoding::Brotli},
          std::pair{"zstdbomb", test_support::Encoding::Zstd}}) {
      if (!wanted(*opt, key)) continue;
      CasePlan plan{key, {EndpointMode::Serve, EndpointMode::Bomb}, 0, n};
      plan.bomb = bomb_answer(encoding);
      plan.answers = large;
      run(key, "0 ms, 2 endpoints, 1 answering " + std::string(test_support::encoding_name(encoding)) + " bombs, " + p,
          plan);
    }
    // Once, after the other rounds: its 60 000 persistent messages keep the
    // broker busy for minutes after, slower for whatever would follow.
    if (wanted(*opt, "rss") && round == opt->rounds) {
      if (!(need_zero && opt->rss_small == n))
        run("rss_small", "0 ms, " + std::to_string(opt->rss_small) + " messages",
            {"rss-small", one, 0, opt->rss_small, opt->timeout_s * std::max(1.0, double(opt->rss_small) / double(n)),
             false});
      else results["rss_small"] = results["zero"];
      run("rss_large", "0 ms, " + std::to_string(opt->rss_large) + " messages",
          {"rss-large", one, 0, opt->rss_large, opt->timeout_s * std::max(1.0, double(opt->rss_large) / double(n)),
           false});
    }

    auto has = [&](const std::string& k) { return results.count(k) && results[k].ran; };
    auto ratio_of = [&](const std::string& a, const std::string& b) {
      return results[a].msgs_per_s / results[b].msgs_per_s;
    };
    if (has("zero") && base.ran) {
      note("0 ms, " + p + ": msg/s with events out / bare baseline", results["zero"].done_per_s / base.msgs_per_s,
           ">= 0.70", [](double v) { return v >= 0.7; });
      note("0 ms, " + p + ": CPU ms per message", results["zero"].cpu_ms_per_msg, "<= 0.50",
           [](double v) { return v <= 0.5; });
    }
    if (has("zero") && results["zero"].drained) {
      const CaseResult& z = results["zero"];
      const double behind = z.msgs_per_s > 0 ? z.backlog / (kEventsPerRequest * z.msgs_per_s) : 0;
      note("0 ms, " + p + ": event backlog at the last ack, seconds of events", behind, "< 1.00",
           [](double v) { return v < 1.0; });
    }
    if (has("slow") && has("zero")) {
      const double path_s = 3 * opt->latency_ms / 1000.0;  // lookup, transaction, submission
      const double bound = std::min(results["zero"].msgs_per_s, opt->prefetch / path_s);
      char what[128];
      std::snprintf(what, sizeof what, "%d ms, %s: acked/s / min(0 ms acked/s, %u / %.3f s = %.0f)", opt->latency_ms,
                    p.c_str(), opt->prefetch, path_s, opt->prefetch / path_s);
      note(what, results["slow"].msgs_per_s / bound, ">= 0.60", [](double v) { return v >= 0.6; });
    }
    if (has("three") && has("zero"))
      note("acked/s, 3 endpoints / 1 endpoint", ratio_of("three", "zero"), ">= 0.90",
           [](double v) { return v >= 0.9; });
    if (has("blackhole") && has("three"))
      note("acked/s, 1 of 3 black-holed / all healthy", ratio_of("blackhole", "three"), ">= 0.80",
           [](double v) { return v >= 0.8; });
    if (has("refused") && has("three"))
      note("acked/s, 1 of 3 refusing / all healthy", ratio_of("refused", "three"), ">= 0.80",
           [](double v) { return v >= 0.8; });
    if (has("tlsblackhole") && has("tls"))
      note("acked/s over TLS (HTTP/2), 1 of 3 black-holed / all healthy", ratio_of("tlsblackhole", "tls"), ">= 0.80",
           [](double v) { return v >= 0.8; });
    if (has("rss_small") && has("rss_large"))
      note("peak RSS " + std::to_string(opt->rss_large) + " / " + std::to_string(opt->rss_small) + " messages",
           static_cast<double>(results["rss_large"].peak_kb) / static_cast<double>(results["rss_small"].peak_kb),
           "<= 1.25", [](double v) { return v <= 1.25; });
    // Over HTTP/1.1 a request in flight holds a connection of its own, so a
    // healthy endpoint needs about the prefetch of them; HTTP/2 multiplexes.
    for (const bool tls : {false, true}) {
      std::size_t worst = 0;
      bool any = false;
      for (auto& [k, r] : results) {
        if (!r.ran || r.tls != tls) continue;
        any = true;
        for (std::size_t c : r.quorix_conns) worst = std::max(worst, c);
        worst = std::max(worst, r.chain_conns);
      }
      if (any)
        note(tls ? "most new TCP connections to one endpoint in one run, TLS (HTTP/2)"
                 : "most new TCP connections to one endpoint in one run, in the clear (HTTP/1.1)",
             static_cast<double>(worst), "<= 9", [](double v) { return v <= 9; });
    }
    for (auto& [k, r] : results) {
      failed = failed || !r.ran;
      if (r.ran && r.seconds > 0) busiest = std::max(busiest, r.stub_requests / r.seconds);
    }
  }

  std::printf("\n");
  for (const Target& t : targets) {
    std::vector<double> sorted = t.values;
    std::sort(sorted.begin(), sorted.end());
    const std::size_t k = sorted.size();
    const double median = k % 2 ? sorted[k / 2] : (sorted[k / 2 - 1] + sorted[k / 2]) / 2;
    std::string each;
    if (k > 1) {
      for (double v : t.values) {
        char one_value[32];
        std::snprintf(one_value, sizeof one_value, "%s%.2f", each.empty() ? "" : " ", v);
        each += one_value;
      }
      each = "  median of " + each;
    }
    print_target(t.what, median, t.target, t.met(median), each);
  }
  std::printf("stub capacity %.0f requests/s; busiest case asked %.0f requests/s of it\n", capacity, busiest);

  return failed ? 1 : 0;
}
