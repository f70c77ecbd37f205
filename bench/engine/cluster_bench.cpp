// Several workers on one request queue, against one broker node or a cluster
// of nodes that scripts/broker.sh started (a second one with --join): each
// worker connects to the node its case names, and all of them consume the
// queue that lives on the first node (it is declared there). The stub nodes
// of bench_engine answer at once. Figures per case: the rate against the
// first case of the same round, the CPU each broker node spends per request
// message (its beam.smp in /proc) and the workers' CPU per message.
//
//   bench_cluster --amqp-urls U0,U1 --broker-dirs D0,D1 --case one:0 --case spread:0,1 [--rounds R]
//   bench_cluster ... --loss S     one case; node 0 is stopped for S s once a third is acked, then
//                                  started again: log lines, time to resume, lost and doubled requests
//   bench_cluster ... --quorum S   the worker's queue exists as a quorum queue; one worker runs S s
//
// A benchmark, not a test: it exits 0 whatever the figures.

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "amqp_relay.hpp"
#include "bare_amqp.hpp"
#include "platform/core/codecs.hpp"
#include "proc_info.hpp"
#include "stub_node.hpp"
#include "support/broker_fixture.hpp"
#include "swap_fixture.hpp"
#include "worker_process.hpp"

namespace {

using namespace std::chrono_literals;
using bench_engine::AmqpRelay;
using bench_engine::BareConnection;
using bench_engine::BrokerAddress;
using bench_engine::EndpointMode;
using bench_engine::Fixture;
using bench_engine::kChain;
using bench_engine::kEventsPerRequest;
using bench_engine::load_average;
using bench_engine::newest_child;
using bench_engine::StubNodes;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

// The handler does nothing but set this flag, which is all a signal handler may do without care.
// The waiting loops poll it, so an interrupted case still falls through to stopping its workers
// and deleting its queues.
volatile sig_atomic_t g_interrupted = 0;
void on_signal(int) { g_interrupted = 1; }

double seconds_between(Clock::time_point a, Clock::time_point b) {
  return std::chrono::duration<double>(b - a).count();
}

// A file that cannot be opened gives an empty string, not an error. cpu_ms, BrokerNode::beam and
// the check for a "join" file all rely on that to mean "not there".
std::string read_file(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// utime + stime of a process, in ms; 0 when it is gone.
double cpu_ms(pid_t pid) {
  const std::string text = read_file("/proc/" + std::to_string(pid) + "/stat");
  // The second field of the stat line is the program name in parentheses, which may itself hold
  // spaces or a ')'. Splitting only after the last ')' keeps the field positions fixed.
  const auto close = text.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream in(text.substr(close + 1));
  std::vector<std::string> f;
  for (std::string w; in >> w;) f.push_back(w);
  if (f.size() <= 12) return 0;
  // Counted from the state field as f[0], utime is f[11] and stime is f[12], both in clock ticks.
  // With 100 ticks a second, 250 + 50 ticks give 3000 ms.
  return (std::stod(f[11]) + std::stod(f[12])) * 1000.0 / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// Empty parts are dropped, so a list cannot leave a position blank: "a,,b" gives two parts, and b
// has index 1.
std::vector<std::string> split(const std::string& s, char by = ',') {
  std::vector<std::string> out;
  std::stringstream in(s);
  for (std::string part; std::getline(in, part, by);)
    if (!part.empty()) out.push_back(part);
  return out;
}

// Takes its own copy because it sorts. An even count averages the two middle values, so {1, 3, 5,
// 7} gives 4; an empty list gives 0.
double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const std::size_t k = v.size();
  return k % 2 ? v[k / 2] : (v[k / 2 - 1] + v[k / 2]) / 2;
}

// A broker node: where to reach it and, from the directory broker.sh gave
// it, its beam.smp (the PID file changes when the node restarts).
struct BrokerNode {
  std::string url;
  BrokerAddress address;
  std::string dir;
  std::string cpus;  // taskset's CPU list for a restarted node; empty: unpinned
  // Read from the file on every call and never cached, since a restart changes the PID. Without a
  // directory or a PID file the result is -1, for which cpu_ms finds no /proc entry and returns 0.
  pid_t beam() const {
    if (dir.empty()) return -1;
    const std::string text = read_file(fs::path(dir) / "beam.pid");
    return text.empty() ? -1 : static_cast<pid_t>(std::atoi(text.c_str()));
  }
};

struct Case {
  std::string name;
  // A node may appear more than once: {0, 0} is two workers on node 0, {0, 1} one on each of two
  // nodes.
  std::vector<std::size_t> nodes;  // one entry per worker: the node it connects to
};

struct Options {
  std::vector<BrokerNode> nodes;
  std::vector<Case> cases;
  std::uint64_t messages = 5000;
  std::uint16_t prefetch = 100;
  int rounds = 1;
  double timeout_s = 120;
  // Zero leaves the mode off. A positive quorum_s wins over loss_s, because main tests it first.
  double loss_s = 0;
  double quorum_s = 0;
  std::size_t stub_threads = 4;
  std::string worker = OSTREL_BINARY;
  bool keep = false;
  bool fresh = false;  // restart every node before each case
};

void usage() {
  std::puts(
      "bench_cluster: N ostrel workers on one queue, on one broker node or a cluster (0 ms stub peers)\n"
      "  --amqp-urls U0,U1,...  the nodes (default $OSTREL_TEST_AMQP_URL); the queue lives on node 0\n"
      "  --broker-dirs D0,...   their broker.sh directories: broker CPU from DIR/beam.pid; --loss needs D0\n"
      "  --case NAME:N,N,...    a case: one worker per entry, on that node (repeatable; default one:0)\n"
      "  --messages M           request messages per case (default 5000)\n"
      "  --prefetch P           each worker's prefetch (default 100)\n"
      "  --rounds R             run every case R times, in turn (default 1)\n"
      "  --timeout-s S          a case stops after S s (default 120)\n"
      "  --loss S               the first case once: node 0 stopped for S s after a third is acked\n"
      "  --quorum S             the queue declared as a quorum queue; one worker on node 0 for S s\n"
      "  --stub-threads T       threads of the stub nodes (default 4)\n"
      "  --worker PATH          the ostrel binary (default the one built beside this)\n"
      "  --fresh                stop and start every node (broker.sh, in reverse order, then in order) before\n"
      "                         each case: a node slows as the channels it opened and closed pile up\n"
      "  --node-cpus L0:L1:...  a restarted node runs under taskset -c Li (e.g. 0,1:2,3)\n"
      "  --keep                 keep the workers' directories");
}

// Returns nothing for unusable options, upon which main prints the usage and exits with 2. Help
// and an option without its value end the process right here.
std::optional<Options> parse(int argc, char** argv) {
  Options o;
  std::vector<std::string> urls, dirs, cpus;
  // The environment only supplies defaults: --amqp-urls and --broker-dirs replace these lists and
  // do not add to them. Each variable is taken whole as one entry, not split at commas.
  if (const char* url = std::getenv("OSTREL_TEST_AMQP_URL")) urls = {url};
  if (const char* dir = std::getenv("OSTREL_BROKER_DIR")) dirs = {dir};
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    // Moves `i` on to the value, so the loop's own increment then steps past it to the next
    // option.
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) {
        std::fprintf(stderr, "%s needs a value\n", a.c_str());
        std::exit(2);
      }
      return argv[++i];
    };
    if (a == "-h" || a == "--help") {
      usage();
      std::exit(0);
    } else if (a == "--amqp-urls") {
      urls = split(value());
    } else if (a == "--broker-dirs") {
      dirs = split(value());
    } else if (a == "--case") {
      const std::string v = value();
      // "spread:0,1" becomes the name "spread" and the nodes {0, 1}. A case without a colon or
      // without a single node is refused, since it would start no worker. The node numbers are
      // checked later, once the number of nodes is known.
      const auto colon = v.find(':');
      if (colon == std::string::npos) return std::nullopt;
      Case c{v.substr(0, colon), {}};
      for (const auto& n : split(v.substr(colon + 1))) c.nodes.push_back(std::stoul(n));
      if (c.nodes.empty()) return std::nullopt;
      o.cases.push_back(c);
    } else if (a == "--messages") {
      o.messages = std::stoull(value());
    } else if (a == "--prefetch") {
      o.prefetch = static_cast<std::uint16_t>(std::stoul(value()));
    } else if (a == "--rounds") {
      o.rounds = std::max(1, std::stoi(value()));
    } else if (a == "--timeout-s") {
      o.timeout_s = std::stod(value());
    } else if (a == "--loss") {
      o.loss_s = std::stod(value());
    } else if (a == "--quorum") {
      o.quorum_s = std::stod(value());
    } else if (a == "--stub-threads") {
      o.stub_threads = std::stoul(value());
    } else if (a == "--worker") {
      o.worker = fs::absolute(value()).string();
    } else if (a == "--keep") {
      o.keep = true;
    } else if (a == "--fresh") {
      o.fresh = true;
    } else if (a == "--node-cpus") {
      // Split at ':' because each node's CPU list has commas of its own: "0,1:2,3" gives node 0
      // the list "0,1" and node 1 the list "2,3".
      cpus = split(value(), ':');
    } else {
      std::fprintf(stderr, "unknown option %s\n", a.c_str());
      return std::nullopt;
    }
  }
  // The per-message figures divide by `messages`, so it must not be 0. A prefetch of 0 means "no
  // limit" in AMQP, which would let one worker take the whole queue.
  if (urls.empty() || o.messages == 0 || o.prefetch == 0) return std::nullopt;
  // The nodes are put together only after all options are read, as these may come in any order.
  // URLs, directories and CPU lists are matched by position; a node beyond the end of the shorter
  // lists gets an empty string, and surplus entries are ignored.
  for (std::size_t i = 0; i < urls.size(); ++i) {
    auto address = BrokerAddress::parse(urls[i]);
    if (!address) {
      std::fprintf(stderr, "cannot use %s (plain amqp:// only)\n", urls[i].c_str());
      return std::nullopt;
    }
    o.nodes.push_back(
        {urls[i], *address, i < dirs.size() ? fs::absolute(dirs[i]).string() : "", i < cpus.size() ? cpus[i] : ""});
  }
  if (o.cases.empty()) o.cases.push_back({"one", {0}});
  // run_case indexes the nodes with these numbers unchecked, so this is the one place that keeps
  // them in range.
  for (const Case& c : o.cases)
    for (std::size_t n : c.nodes)
      if (n >= o.nodes.size()) {
        std::fprintf(stderr, "case %s names node %zu; there are %zu\n", c.name.c_str(), n, o.nodes.size());
        return std::nullopt;
      }
  // restart_nodes stops and starts a node by its directory, and reads the port and any join target
  // from there.
  if (o.fresh)
    for (const BrokerNode& n : o.nodes)
      if (n.dir.empty()) {
        std::fprintf(stderr, "--fresh needs every node's directory (--broker-dirs)\n");
        return std::nullopt;
      }
  if (o.loss_s > 0 && o.nodes[0].dir.empty()) {
    std::fprintf(stderr, "--loss needs node 0's directory (--broker-dirs)\n");
    return std::nullopt;
  }
  return o;
}

// The transaction hash of request `i`: 64 bytes, so each request is one the
// stub can tell from the others when it is submitted.
std::string hash_of(std::uint64_t i) {
  // The number goes into the first eight bytes, lowest byte first, and the other 56 stay 0x5A.
  // Request 258 (0x0102) starts with the bytes 2, 1, 0, 0, 0, 0, 0, 0. Different numbers therefore
  // always give different hashes.
  std::vector<std::uint8_t> b(64, 0x5A);
  for (int k = 0; k < 8; ++k) b[k] = static_cast<std::uint8_t>(i >> (8 * k));
  return platform::codecs::base58_encode(b);
}

// A submission with its JSON-RPC id taken out: the same request submitted
// twice gives the same key.
std::string submission_key(const std::string& body) {
  // Matches an id that is a quoted string or a whole number, with the comma after it:
  // {"id":7,"method":"x"} becomes {"method":"x"}. The result is only compared as text, so it need
  // not stay valid JSON. The pattern is static because it is costly to compile and is used once
  // per submission.
  static const std::regex id(R"("id"\s*:\s*("[^"]*"|[0-9]+)\s*,?)");
  return std::regex_replace(body, id, "");
}

// Members are destroyed in reverse order, so the process object goes before the relay it connects
// through. Keep the relay declared first.
struct Worker {
  std::size_t node = 0;
  std::unique_ptr<AmqpRelay> relay;
  std::unique_ptr<e2e::WorkerProcess> process;
  pid_t pid = -1;
  fs::path dir;
  // The default value stands for "no ack yet". It is set once, when the relay's ack count first
  // exceeds acks_at_up.
  Clock::time_point resumed{};  // first ack after the node came back (--loss)
  std::uint64_t acks_at_up = 0;
};

// While `ran` is false only `error` has a meaning, and main keeps such a result out of the
// medians. A case that timed out did run, and its figures count.
struct Result {
  bool ran = false;
  std::string error;
  std::uint64_t acked = 0;
  double seconds = 0;
  double rate = 0;
  // Has one entry for every broker node, also for those without a directory (0), so main can index
  // it by node number.
  std::vector<double> broker_ms_per_msg;  // per node
  double broker_total = 0;
  double worker_ms_per_msg = 0;
  bool timed_out = false;
};

// Gives names such as bench-cluster-4242-1-one. The PID keeps simultaneous runs apart and the
// counter keeps the cases and rounds of one run apart, so no case meets another's queues,
// exchanges or directory.
std::string unique(const std::string& label) {
  static int counter = 0;
  return "bench-cluster-" + std::to_string(getpid()) + "-" + std::to_string(++counter) + "-" + label;
}

// These names must agree with those that run_case and run_quorum declare and delete. The caller
// picks the broker URL: run_case passes the relay's address so that traffic is counted, run_quorum
// the node's own.
std::map<std::string, std::string> worker_env(const Options& o, const std::string& name, const std::string& amqp_url,
                                              const std::string& quorix, const std::string& chain) {
  return {
      {"PATH", "/usr/bin:/bin"},
      {"NO_COLOR", "1"},
      {"CHAIN_ID", std::to_string(kChain)},
      {"AMQP_URL", amqp_url},
      {"EXCHANGE_NAME", name},
      {"QUEUE_NAME", name},
      {"EVENT_EXCHANGE", name + "-events"},
      {"EVENT_QUEUE", name + "-worker-events"},
      {"PREFETCH_COUNT", std::to_string(o.prefetch)},
      {"QUORIX_RPC_URLS", quorix},
      {"EXTERNAL_RPC_URL", chain},
  };
}

void cleanup(const BrokerNode& home, const std::string& name, std::size_t nodes) {
  BareConnection c;
  // open returns an error text, so a true condition means failure: with node 0 unreachable, the
  // cleanup is given up quietly. A connection of its own lets it work after a setup whose channel
  // the broker has closed on an error.
  if (c.open(home.address.host, home.address.port, home.address)) return;
  c.delete_queue(name + "_" + std::to_string(kChain));
  c.delete_queue(name + "-worker-events");
  for (std::size_t i = 0; i < nodes; ++i) c.delete_queue(name + "-sink-" + std::to_string(i));
  c.delete_exchange(name);
  c.delete_exchange(name + "-events");
}

// The workers' log lines that match, by kind: the text after the time stamp
// up to its first "\n" (its cause chain), how often, the first time, and the
// median interval of a kind that repeats.
void print_log_lines(const std::vector<Worker>& workers, const std::regex& wanted) {
  // Seconds of the day of "2026-12-17T17:54:20.822122Z ...".
  auto time_of = [](const std::string& line) {
    // Only the time of day is read, at fixed columns: 17:54:20.822122 gives 61200 + 3240 +
    // 20.822122 = 64460.822122. A line that does not have this shape gives -1, which keeps it out
    // of the intervals.
    if (line.size() < 26 || line[10] != 'T') return -1.0;
    return std::stod(line.substr(11, 2)) * 3600 + std::stod(line.substr(14, 2)) * 60 + std::stod(line.substr(17, 9));
  };
  for (std::size_t w = 0; w < workers.size(); ++w) {
    // The map sorts its keys, so this list remembers the order in which the kinds were first seen.
    // Everything in worker.out comes before worker.err.
    std::vector<std::string> order;
    std::map<std::string, std::vector<std::pair<std::string, double>>> kinds;
    for (const char* file : {"worker.out", "worker.err"}) {
      std::istringstream in(read_file(workers[w].dir / file));
      for (std::string line; std::getline(in, line);) {
        if (!std::regex_search(line, wanted)) continue;
        const auto space = line.find(' ');
        std::string kind = space == std::string::npos ? line : line.substr(space + 1);
        // Looks for a backslash followed by the letter n, two characters inside the line; real
        // line ends were already consumed by getline. Cutting there lets the same message with
        // different causes count as one kind.
        if (const auto cause = kind.find("\\n"); cause != std::string::npos) kind = kind.substr(0, cause);
        if (!kinds.count(kind)) order.push_back(kind);
        kinds[kind].emplace_back(line.substr(0, space), time_of(line));
      }
    }
    std::printf("  worker %zu (node %zu), log lines by kind:\n", w, workers[w].node);
    for (const std::string& kind : order) {
      const auto& seen = kinds[kind];
      // Intervals are taken between neighbouring sightings that both have a time. At least three
      // sightings are asked for, so that a printed interval rests on more than a single gap.
      std::vector<double> gaps;
      for (std::size_t i = 1; i < seen.size(); ++i)
        if (seen[i].second >= 0 && seen[i - 1].second >= 0) gaps.push_back(seen[i].second - seen[i - 1].second);
      char every[64] = "";
      if (seen.size() >= 3) std::snprintf(every, sizeof every, ", every %.2f s (median)", median(gaps));
      std::printf("    %5zu x from %s%s: %s\n", seen.size(), seen.front().first.c_str(), every, kind.c_str());
    }
  }
}

// Every node stopped, the last first, and started again in order (a joined
// node with its --join), each under its taskset; the error if one failed.
std::optional<std::string> restart_nodes(const Options& o) {
  // Node 0 is the peer that joined nodes are pointed at, so it is stopped last and started first.
  // Only a failed start is reported; the result of a stop is not looked at.
  const auto script = ostrel_test::env("OSTREL_BROKER_SCRIPT").value_or("scripts/broker.sh");
  // The test comes before the decrement, so the unsigned index ends cleanly at 0: with two nodes
  // it takes the values 1 and 0.
  for (std::size_t i = o.nodes.size(); i-- > 0;)
    ostrel_test::run_command({"bash", script, "stop", "--dir", o.nodes[i].dir});
  for (const BrokerNode& n : o.nodes) {
    std::vector<std::string> argv;
    if (!n.cpus.empty()) argv = {"taskset", "-c", n.cpus};
    // The node comes back on the port it had, so the URLs given on the command line stay valid.
    // atoi also drops the line end after the number.
    const std::string port = read_file(fs::path(n.dir) / "port");
    for (std::string a : {std::string("bash"), script, std::string("start"), std::string("--port"),
                          std::to_string(std::atoi(port.c_str())), std::string("--dir"), n.dir})
      argv.push_back(a);
    // A node that never joined another has no such file, or an empty one, and starts alone. The
    // trailing line end has to go, since the text is passed on as one argument.
    std::string join = read_file(fs::path(n.dir) / "join");
    if (!join.empty()) {
      join.erase(join.find_last_not_of("\n") + 1);
      for (std::string a : {std::string("--join"), join, std::string("--peer-dir"), o.nodes[0].dir}) argv.push_back(a);
    }
    auto started = ostrel_test::run_command(argv);
    if (started.status != 0) return "node " + n.dir + " did not start again: " + started.out;
  }
  return std::nullopt;
}

// One case: the queue filled on node 0, the workers started, run until every
// message is acked (or, with --loss, every request submitted and the queue
// empty), the events let out, the CPU read.
Result run_case(const Options& o, const Fixture& fx, const Case& c, bool loss) {
  Result r;
  const std::string name = unique(c.name);
  const BrokerNode& home = o.nodes[0];
  // The chain number is both the suffix of the queue and the routing key of its binding. cleanup
  // builds the same name again, so the two must change together.
  const std::string queue = name + "_" + std::to_string(kChain);
  {
    BareConnection setup;
    if (auto err = setup.open(home.address.host, home.address.port, home.address)) {
      r.error = *err;
      return r;
    }
    // Each step runs only if the one before it succeeded, and an exchange must exist before a
    // queue is bound to it. The queue is durable, and the requests are published as persistent, so
    // that they can outlive the stop of node 0. It is not exclusive, because other connections
    // have to consume it.
    bool fine = setup.declare_exchange(name, "direct") && setup.declare_queue(queue, true, false) &&
                setup.bind(queue, name, std::to_string(kChain)) && setup.declare_exchange(name + "-events", "fanout");
    // A sink for the events (they must go somewhere) on node 0; with --loss
    // one more on each other node, to see which node's events a restart
    // loses. A queue lives on the node that declared it.
    for (std::size_t i = 0; fine && i < (loss ? o.nodes.size() : 1); ++i) {
      BareConnection on;
      if (on.open(o.nodes[i].address.host, o.nodes[i].address.port, o.nodes[i].address)) {
        fine = false;
        break;
      }
      // The length limit of 200000 bounds what the sink can hold, with the oldest events dropped
      // beyond it. The fanout exchange copies each event to every sink bound to it.
      const std::string sink = name + "-sink-" + std::to_string(i);
      fine = on.declare_queue(sink, true, false, 200000) && on.bind(sink, name + "-events", "");
    }
    for (std::uint64_t i = 0; fine && i < o.messages; ++i)
      fine = setup.publish(name, std::to_string(kChain), fx.message(hash_of(i)), true, false);
    if (!fine) {
      r.error = setup.last_error().empty() ? "setup failed" : setup.last_error();
      cleanup(home, name, o.nodes.size());
      return r;
    }
    // The workers start only when the broker itself counts every message as ready; otherwise the
    // rate would include the filling. A failed count is treated as "not full yet" and tried again
    // until the deadline.
    const auto deadline = Clock::now() + 120s;
    for (;;) {
      auto ready = setup.ready(queue);
      if (ready && *ready >= o.messages) break;
      if (Clock::now() > deadline) {
        r.error = "the request queue did not fill";
        cleanup(home, name, o.nodes.size());
        return r;
      }
      std::this_thread::sleep_for(20ms);
    }
  }

  // The stub is set to keep the bodies of submissions, which count_submissions later uses to tell
  // lost requests from repeated ones. Its two endpoints answer without delay, which keeps waiting
  // for peers out of the measured rate.
  StubNodes stub(o.stub_threads, fx.answers);
  stub.record(bench_engine::kSubmit);
  const std::size_t quorix = stub.add_endpoint(EndpointMode::Serve, 0ms);
  const std::size_t chain = stub.add_endpoint(EndpointMode::Serve, 0ms);
  stub.start();

  // Read after the queue is filled and before any worker starts, so the cost of filling is not
  // charged to the case.
  std::vector<double> beam_before;
  for (const BrokerNode& n : o.nodes) beam_before.push_back(cpu_ms(n.beam()));
  // Sized once and never grown, so the references into it stay valid.
  std::vector<Worker> workers(c.nodes.size());
  for (std::size_t w = 0; w < workers.size(); ++w) {
    Worker& k = workers[w];
    k.node = c.nodes[w];
    const BrokerNode& n = o.nodes[k.node];
    // One relay per worker, so acks and publishes can be counted for each worker separately
    // without its help.
    k.relay = std::make_unique<AmqpRelay>(n.address.host, n.address.port);
    k.process = std::make_unique<e2e::WorkerProcess>(o.worker);
    k.dir = fs::temp_directory_path() / name / ("worker-" + std::to_string(w));
    fs::create_directories(k.dir);
    if (!k.process->start(
            {}, worker_env(o, name, n.address.url_via(k.relay->port()), stub.url(quorix), stub.url(chain)), k.dir)) {
      r.error = "cannot start " + o.worker;
      cleanup(home, name, o.nodes.size());
      return r;
    }
    // Must be read before the next worker starts, or the newest child would be a different
    // process.
    k.pid = newest_child();
  }
  auto acks = [&] {
    std::uint64_t a = 0;
    for (const Worker& k : workers) a += k.relay->acks();
    return a;
  };
  auto publishes = [&] {
    std::uint64_t p = 0;
    for (const Worker& k : workers) p += k.relay->publishes();
    return p;
  };
  // Used for the timeout and the progress lines only. The rate is taken from the relays' own times
  // further down, so the start-up of the workers does not lower it.
  const auto started = Clock::now();
  const auto deadline = started + std::chrono::duration<double>(o.timeout_s);
  Clock::time_point down_at{}, stopped_at{}, start_at{}, up_at{};
  std::uint64_t acks_at_down = 0;
  std::set<std::string> keys;
  std::size_t submissions = 0;
  // Handles only the bodies added since the last call, with `submissions` as the position reached.
  // Ten bodies with nine distinct keys mean that one request was submitted twice.
  auto count_submissions = [&] {
    const auto bodies = stub.recorded();
    for (std::size_t i = submissions; i < bodies.size(); ++i) keys.insert(submission_key(bodies[i]));
    submissions = bodies.size();
  };

  if (!loss) {
    while (acks() < o.messages && Clock::now() < deadline && !g_interrupted) std::this_thread::sleep_for(5ms);
  } else {
    const auto script = ostrel_test::env("OSTREL_BROKER_SCRIPT").value_or("scripts/broker.sh");
    while (acks() < o.messages / 3 && Clock::now() < deadline && !g_interrupted) std::this_thread::sleep_for(5ms);
    // The wait ends at a third in whole numbers, 1666 of 5000, or at the deadline. The count is
    // read again because more acks may have come in since the last poll.
    acks_at_down = acks();
    down_at = Clock::now();
    std::printf("  stopping node 0 at %.1f s (%llu acked)\n", seconds_between(started, down_at),
                static_cast<unsigned long long>(acks_at_down));
    ostrel_test::run_command({"bash", script, "stop", "--dir", home.dir});
    stopped_at = Clock::now();
    std::printf("  node 0 stopped after %.1f s; down for %.0f s\n", seconds_between(down_at, stopped_at), o.loss_s);
    std::fflush(stdout);
    // Taken after the stop has finished, so acks sent while the node was shutting down do not
    // count as sent during the outage.
    const std::uint64_t acks_while_stopped = acks();
    std::this_thread::sleep_for(std::chrono::duration<double>(o.loss_s));
    std::printf("  acks while node 0 was down: %llu\n", static_cast<unsigned long long>(acks() - acks_while_stopped));
    start_at = Clock::now();
    // The relays were built with a fixed host and port, so the node has to return on the same port
    // for the workers to reach it again.
    const std::string port = read_file(fs::path(home.dir) / "port");
    auto started_again = ostrel_test::run_command(
        {"bash", script, "start", "--port", std::to_string(std::atoi(port.c_str())), "--dir", home.dir});
    up_at = Clock::now();
    std::printf("  node 0 started again in %.1f s (status %d)\n", seconds_between(start_at, up_at),
                started_again.status);
    // The baseline for `resumed`: only an ack beyond this count shows that a worker is consuming
    // again.
    for (Worker& k : workers) k.acks_at_up = k.relay->acks();
    // Done when every request was submitted, the queue is empty and nothing
    // has moved for 5 s.
    auto last_move = Clock::now();
    std::uint64_t seen = acks();
    // The outage and the restart have used up part of the timeout, so the recovery gets 120 s
    // more.
    while (Clock::now() < deadline + 120s && !g_interrupted) {
      std::this_thread::sleep_for(5ms);
      for (Worker& k : workers)
        if (k.resumed == Clock::time_point{} && k.relay->acks() > k.acks_at_up) k.resumed = Clock::now();
      if (acks() != seen) {
        seen = acks();
        last_move = Clock::now();
      }
      // The queue is judged by the acks: 5 s without a new one count as quiet. The submissions are
      // compared only then, which spares the regex work while messages flow. If some request is
      // still unsubmitted, the loop goes on until the extended deadline.
      if (Clock::now() - last_move > 5s) {
        count_submissions();
        if (keys.size() >= o.messages) break;
      }
    }
  }
  // A message delivered again is acked again, so the sum can exceed the number of requests: 5003
  // acks for 5000 messages count as 5000.
  r.acked = std::min<std::uint64_t>(acks(), o.messages);
  r.timed_out = acks() < o.messages;
  // The span runs from the earliest consumer of any worker to the latest ack of any worker. A
  // worker that never consumed is skipped, as its default time would pull the start back to the
  // epoch. If none consumed, `first` stays above `last` and both the span and the rate are 0. As
  // an example, 5000 acks in 12.5 s give 400 msg/s.
  Clock::time_point first = Clock::time_point::max(), last{};
  for (const Worker& k : workers) {
    if (k.relay->consume_started() != Clock::time_point{}) first = std::min(first, k.relay->consume_started());
    last = std::max(last, k.relay->last_ack());
  }
  r.seconds = first < last ? seconds_between(first, last) : 0;
  r.rate = r.seconds > 0 ? static_cast<double>(r.acked) / r.seconds : 0;

  // The events of the last requests still go out after their acks: wait
  // until they stop coming, so the broker's share of them is in the figure.
  {
    // Ends as soon as every acked request has had its full number of events, or after 3 s without
    // a new one. This wait lies outside the span used for the rate.
    std::uint64_t p = publishes();
    auto moved = Clock::now();
    while (publishes() < kEventsPerRequest * acks() && Clock::now() - moved < 3s && !g_interrupted) {
      std::this_thread::sleep_for(20ms);
      if (publishes() != p) {
        p = publishes();
        moved = Clock::now();
      }
    }
  }
  // Has to come before the workers are stopped, as the /proc entry vanishes with the process. The
  // figure covers a worker's whole life, its start-up included.
  double worker_ms = 0;
  for (const Worker& k : workers) worker_ms += cpu_ms(k.pid);
  for (std::size_t i = 0; i < o.nodes.size(); ++i) {
    // With --loss node 0 comes back as a new process whose CPU time starts from zero, so a
    // difference would mean nothing and 0 is stored. Otherwise 12000 ms over 5000 messages give
    // 2.4 ms per message.
    const double ms = loss ? 0 : (cpu_ms(o.nodes[i].beam()) - beam_before[i]) / static_cast<double>(o.messages);
    r.broker_ms_per_msg.push_back(ms);
    r.broker_total += ms;
  }
  r.worker_ms_per_msg = worker_ms / static_cast<double>(o.messages);

  count_submissions();
  // With 5000 requests, 5012 submissions and 4998 distinct keys, 2 were never submitted and 14
  // were submitted again. The subtraction is signed, so it cannot wrap around.
  if (loss) {
    std::printf("  requests: %llu, submitted %zu times, %zu distinct: %lld never submitted, %zu submitted again\n",
                static_cast<unsigned long long>(o.messages), submissions, keys.size(),
                static_cast<long long>(o.messages) - static_cast<long long>(keys.size()), submissions - keys.size());
    for (std::size_t w = 0; w < workers.size(); ++w) {
      const Worker& k = workers[w];
      if (k.resumed != Clock::time_point{})
        std::printf("  worker %zu (node %zu): first ack %.1f s after node 0's start began, %.1f s after it was ready\n",
                    w, k.node, seconds_between(start_at, k.resumed), seconds_between(up_at, k.resumed));
      else std::printf("  worker %zu (node %zu): no ack after node 0 came back\n", w, k.node);
    }
    std::printf("  acks sent by the workers: %llu (to the relays; those lost with a connection included)\n",
                static_cast<unsigned long long>(acks()));
    BareConnection q;
    // open returns nothing on success, so the negation means "connected".
    if (!q.open(home.address.host, home.address.port, home.address)) {
      auto left = q.ready(queue);
      std::printf("  request queue at the end: %s ready\n", left ? std::to_string(*left).c_str() : "?");
      std::printf("  events published by the workers: %llu\n", static_cast<unsigned long long>(publishes()));
      for (std::size_t i = 0; i < o.nodes.size(); ++i) {
        BareConnection on;
        // A node that cannot be reached is left out of the report and does not end it.
        if (on.open(o.nodes[i].address.host, o.nodes[i].address.port, o.nodes[i].address)) continue;
        auto in_sink = on.ready(name + "-sink-" + std::to_string(i));
        std::printf("  events in the sink queue on node %zu: %s\n", i,
                    in_sink ? std::to_string(*in_sink).c_str() : "(queue gone)");
      }
      auto own = q.ready(name + "-worker-events");
      std::printf("  events in the workers' EVENT_QUEUE: %s\n", own ? std::to_string(*own).c_str() : "(queue gone)");
    }
    // The pattern leaves out the first letter so that it matches "Connect", "connect", "reconnect"
    // and "disconnect" alike.
    print_log_lines(workers, std::regex("WARN|ERROR|onnect"));
  } else if (keys.size() != submissions) {
    std::printf("  %zu requests were submitted more than once\n", submissions - keys.size());
  }
  // The workers stop before cleanup deletes the queues, so none is left consuming from a queue
  // that disappears. Their directories go last, since the log lines above are read from them.
  for (Worker& k : workers) k.process->stop();
  r.ran = true;
  cleanup(home, name, o.nodes.size());
  if (!o.keep) fs::remove_all(fs::temp_directory_path() / name);
  return r;
}

// The worker's queue declared as a quorum queue before the worker starts.
int run_quorum(const Options& o, const Fixture& fx) {
  // No requests are published here: the outcome is what the worker logs when it finds the queue
  // already there with another type. The setup connection stays open throughout and does the
  // deleting at the end.
  const std::string name = unique("quorum");
  const BrokerNode& home = o.nodes[0];
  const std::string queue = name + "_" + std::to_string(kChain);
  BareConnection setup;
  if (auto err = setup.open(home.address.host, home.address.port, home.address)) {
    std::printf("no broker: %s\n", err->c_str());
    return 1;
  }
  if (!setup.declare_queue(queue, true, false, 0, "quorum")) {
    std::printf("cannot declare %s as a quorum queue: %s\n", queue.c_str(), setup.last_error().c_str());
    return 1;
  }
  std::printf("declared %s with x-queue-type quorum on node 0\n", queue.c_str());
  StubNodes stub(1, fx.answers);
  // One endpoint is enough, and its URL serves for both RPC settings.
  const std::size_t e = stub.add_endpoint(EndpointMode::Serve, 0ms);
  stub.start();
  std::vector<Worker> workers(1);
  workers[0].dir = fs::temp_directory_path() / name;
  fs::create_directories(workers[0].dir);
  workers[0].process = std::make_unique<e2e::WorkerProcess>(o.worker);
  if (!workers[0].process->start({}, worker_env(o, name, home.url, stub.url(e), stub.url(e)), workers[0].dir)) {
    std::printf("cannot start %s\n", o.worker.c_str());
    return 1;
  }
  // The full time is waited out and the worker stopped before its log is read, so that lines
  // written while it shuts down are included.
  std::this_thread::sleep_for(std::chrono::duration<double>(o.quorum_s));
  workers[0].process->stop();
  std::printf("the worker's log lines in %.0f s:\n", o.quorum_s);
  // Matches any line that is not empty, so the whole log is grouped by kind and not just its
  // warnings.
  print_log_lines(workers, std::regex("."));
  setup.delete_queue(queue);
  // This queue and the two exchanges are not declared above; they carry the names handed to the
  // worker in its environment.
  setup.delete_queue(name + "-worker-events");
  setup.delete_exchange(name);
  setup.delete_exchange(name + "-events");
  if (!o.keep) fs::remove_all(workers[0].dir);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  auto opt = parse(argc, argv);
  if (!opt) {
    usage();
    return 2;
  }
  // A write to a connection whose other end has closed then fails with an error; by default the
  // signal would end the whole benchmark, for instance when a node is stopped.
  signal(SIGPIPE, SIG_IGN);
  signal(SIGINT, on_signal);
  signal(SIGTERM, on_signal);
  Fixture fx;
  if (opt->quorum_s > 0) return run_quorum(*opt, fx);

  std::printf(
      "bench_cluster: %llu messages of %zu bytes per case, prefetch %u, 0 ms stub peers, %zu nodes, %u CPUs, "
      "load %s\n",
      static_cast<unsigned long long>(opt->messages), fx.message().size(), opt->prefetch, opt->nodes.size(),
      std::thread::hardware_concurrency(), load_average().c_str());
  for (std::size_t i = 0; i < opt->nodes.size(); ++i)
    std::printf("  node %zu: %s (%s)\n", i, opt->nodes[i].url.c_str(),
                opt->nodes[i].dir.empty() ? "no directory: no CPU figure" : opt->nodes[i].dir.c_str());
  // This mode runs the first case once and returns, so --rounds, --fresh and any further cases
  // have no effect on it.
  if (opt->loss_s > 0) {
    const Case& c = opt->cases.front();
    std::printf("--- %s, node 0 down for %.0f s\n", c.name.c_str(), opt->loss_s);
    auto r = run_case(*opt, fx, c, true);
    if (!r.ran) std::printf("could not run: %s\n", r.error.c_str());
    return r.ran ? 0 : 1;
  }

  // Results are collected under the case's name, so each case needs a name of its own.
  std::map<std::string, std::vector<Result>> results;
  std::map<std::string, std::vector<double>> ratios;
  bool failed = false;
  for (int round = 0; round < opt->rounds && !g_interrupted; ++round) {
    std::printf("--- round %d of %d\n", round + 1, opt->rounds);
    std::map<std::string, double> rate;
    // Each round starts one case later, so no case always runs first.
    const std::size_t n = opt->cases.size();
    for (std::size_t j = 0; j < n && !g_interrupted; ++j) {
      // With three cases, round 0 runs 0, 1, 2 and round 1 runs 1, 2, 0.
      const Case& c = opt->cases[(j + static_cast<std::size_t>(round)) % n];
      if (opt->fresh) {
        // A failed restart skips only this case in this round. The run goes on, and the failure
        // shows in the exit status.
        if (auto err = restart_nodes(*opt)) {
          std::printf("%s\n", err->c_str());
          failed = true;
          continue;
        }
      }
      std::printf("... %s (load %s)\n", c.name.c_str(), load_average().c_str());
      std::fflush(stdout);
      Result r = run_case(*opt, fx, c, false);
      if (!r.ran) {
        std::printf("%-12s could not run: %s\n", c.name.c_str(), r.error.c_str());
        failed = true;
        continue;
      }
      std::string per_node;
      for (std::size_t i = 0; i < r.broker_ms_per_msg.size(); ++i) {
        char part[48];
        std::snprintf(part, sizeof part, "%snode %zu %.2f", i ? ", " : "", i, r.broker_ms_per_msg[i]);
        per_node += part;
      }
      std::printf("%-12s %7.1f msg/s (%llu/%llu in %.1f s%s) | broker CPU %.2f ms/msg (%s) | workers %.2f ms/msg\n",
                  c.name.c_str(), r.rate, static_cast<unsigned long long>(r.acked),
                  static_cast<unsigned long long>(opt->messages), r.seconds, r.timed_out ? ", TIMED OUT" : "",
                  r.broker_total, per_node.c_str(), r.worker_ms_per_msg);
      std::fflush(stdout);
      rate[c.name] = r.rate;
      results[c.name].push_back(r);
    }
    // Worked out after the round, because the rotation may run the reference case last. If it did
    // not run or its rate was 0, the round adds no ratio for any case. The reference itself gets
    // 1.
    const std::string& ref = opt->cases.front().name;
    for (const Case& c : opt->cases)
      if (rate.count(c.name) && rate.count(ref) && rate[ref] > 0) ratios[c.name].push_back(rate[c.name] / rate[ref]);
  }

  std::printf("\nmedians over %d round(s); [min-max]; ratio to %s in the same round\n", opt->rounds,
              opt->cases.front().name.c_str());
  for (const Case& c : opt->cases) {
    const auto& rs = results[c.name];
    if (rs.empty()) continue;
    std::vector<double> rate, total, worker;
    // Turns the figures round from per result to per node, so that each node gets a median and a
    // range over the rounds.
    std::vector<std::vector<double>> node(opt->nodes.size());
    for (const Result& r : rs) {
      rate.push_back(r.rate);
      total.push_back(r.broker_total);
      worker.push_back(r.worker_ms_per_msg);
      for (std::size_t i = 0; i < node.size(); ++i) node[i].push_back(r.broker_ms_per_msg[i]);
    }
    // May hold fewer values than there are results, or none, when the reference case failed in a
    // round. The checks for an empty list below keep the minimum and maximum from being read out
    // of nothing; the other lists have at least one value here.
    const auto& q = ratios[c.name];
    std::string per_node;
    for (std::size_t i = 0; i < node.size(); ++i) {
      char part[64];
      std::snprintf(part, sizeof part, "%snode %zu %.2f [%.2f-%.2f]", i ? ", " : "", i, median(node[i]),
                    *std::min_element(node[i].begin(), node[i].end()),
                    *std::max_element(node[i].begin(), node[i].end()));
      per_node += part;
    }
    std::printf("%-12s %zu workers on nodes", c.name.c_str(), c.nodes.size());
    for (std::size_t nn : c.nodes) std::printf(" %zu", nn);
    std::printf(
        ": %.1f msg/s [%.1f-%.1f], ratio %.2f [%.2f-%.2f] | broker %.2f ms/msg [%.2f-%.2f] (%s) | "
        "workers %.2f ms/msg\n",
        median(rate), *std::min_element(rate.begin(), rate.end()), *std::max_element(rate.begin(), rate.end()),
        median(q), q.empty() ? 0 : *std::min_element(q.begin(), q.end()),
        q.empty() ? 0 : *std::max_element(q.begin(), q.end()), median(total),
        *std::min_element(total.begin(), total.end()), *std::max_element(total.begin(), total.end()), per_node.c_str(),
        median(worker));
  }
  // Slow or timed-out cases still give 0; 1 means that a case could not be run or a node did not
  // start again.
  return failed ? 1 : 0;
}
