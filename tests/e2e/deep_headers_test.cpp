// The real `ostrel` binary given a request message whose AMQP headers nest as
// deep as a frame of the negotiated size (128 KiB) allows, published by
// rabbitmq-c itself: the message is acknowledged and the worker lives on,
// whatever stack size `ulimit -s` gives its threads.

#include <amqp.h>
#include <amqp_framing.h>
#include <amqp_tcp_socket.h>
#include <sys/resource.h>
#include <sys/time.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/amqp.hpp"
#include "platform/runtime/runtime.hpp"
#include "support/broker_fixture.hpp"
#include "worker_process.hpp"
#include "worker_topology.hpp"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// A content header frame of 131072 bytes: 8 of framing, 14 of fixed fields
// (class, weight, body size, property flags), the rest for the headers table:
// its 4-byte length, then one entry with an empty key (1 byte).
constexpr int kHeadersRoom = 131072 - 8 - 14;
// Each table: a key length, kind 'F' and its own length.
constexpr int kTableDepth = (kHeadersRoom - 4) / 6;  // 21 841
// The entry's key length, then each array: kind 'A' and its length.
constexpr int kArrayDepth = (kHeadersRoom - 4 - 1) / 5;  // 26 209

// Publishes `body` to `queue` through the default exchange, confirmed, with
// rabbitmq-c itself (the worker's own client is not the one under test), its
// headers one entry nested `depth` levels deep: tables, or arrays. The
// failure, or nothing once the broker has taken it.
std::optional<std::string> publish_nested(const std::string& url, const std::string& queue, bool arrays, int depth,
                                          const std::string& body) {
  std::string buf = url;
  amqp_connection_info info;
  if (amqp_parse_url(buf.data(), &info) != AMQP_STATUS_OK) return "invalid broker URL";
  std::unique_ptr<amqp_connection_state_t_, void (*)(amqp_connection_state_t)> c(
      amqp_new_connection(), [](amqp_connection_state_t s) {
        amqp_connection_close(s, AMQP_REPLY_SUCCESS);
        amqp_destroy_connection(s);
      });
  amqp_socket_t* socket = amqp_tcp_socket_new(c.get());
  if (!socket || amqp_socket_open(socket, info.host, info.port) != AMQP_STATUS_OK) return "could not connect";
  if (amqp_login(c.get(), info.vhost, 0, 131072, 0, AMQP_SASL_METHOD_PLAIN, info.user, info.password).reply_type !=
      AMQP_RESPONSE_NORMAL) {
    return "login refused";
  }
  if (!amqp_channel_open(c.get(), 1) || !amqp_confirm_select(c.get(), 1)) return "no confirmed channel";

  std::vector<amqp_table_entry_t> tables(static_cast<std::size_t>(depth));
  std::vector<amqp_field_value_t> lists(static_cast<std::size_t>(depth));
  for (std::size_t i = 0; i < tables.size(); ++i) {
    const bool last = i + 1 == tables.size();
    tables[i].key = amqp_empty_bytes;
    tables[i].value.kind = AMQP_FIELD_KIND_TABLE;
    tables[i].value.value.table = last ? amqp_empty_table : amqp_table_t{1, &tables[i + 1]};
    lists[i].kind = AMQP_FIELD_KIND_ARRAY;
    lists[i].value.array = last ? amqp_empty_array : amqp_array_t{1, &lists[i + 1]};
  }
  amqp_table_entry_t top{};
  top.key = amqp_empty_bytes;
  top.value = arrays ? lists[0] : tables[0].value;
  amqp_basic_properties_t props{};
  props._flags = AMQP_BASIC_HEADERS_FLAG;
  props.headers = amqp_table_t{1, &top};
  if (int rc = amqp_basic_publish(c.get(), 1, amqp_empty_bytes, amqp_cstring_bytes(queue.c_str()), 1, 0, &props,
                                  amqp_cstring_bytes(body.c_str()));
      rc != AMQP_STATUS_OK) {
    return std::string("publish failed: ") + amqp_error_string2(rc);
  }
  amqp_frame_t frame;
  struct timeval tv {
    10, 0
  };
  if (amqp_simple_wait_frame_noblock(c.get(), &frame, &tv) != AMQP_STATUS_OK) return "no confirm";
  if (frame.frame_type != AMQP_FRAME_METHOD || frame.payload.method.id != AMQP_BASIC_ACK_METHOD) {
    return "the broker did not take it";
  }
  return std::nullopt;
}

// The names a worker runs under, and what it declares on the broker, deleted
// at the end.
struct Topology {
  std::string name = ostrel_test::unique_name("e2e-deep");
  std::unique_ptr<platform::runtime::Runtime> rt = platform::runtime::Runtime::create({.worker_threads = 1}).value();
  common::AmqpConnection connection;
  explicit Topology(const std::string& broker)
      : connection(common::AmqpConnection::create(rt->executor(), broker, name, std::nullopt).value()) {}
  ~Topology() { rt->block_on(e2e::delete_worker_topology(connection, name)); }
};

// rabbitmq-c decodes a field table recursively, and so did the worker's copy
// of it, deeper than the stack a thread gets under a small `ulimit -s`, or
// under `unlimited` (2 MiB). The body is not a request, so the worker logs it
// and acknowledges it at once.
TEST(WorkerDeepHeadersTest, AMessageWhoseHeadersNestToTheFrameLimitIsAckedWhateverTheStackLimit) {
  auto broker = ostrel_test::broker_url();
  if (!broker) GTEST_SKIP() << "OSTREL_TEST_AMQP_URL is unset";
  std::vector<rlim_t> stacks{rlim_t{256} << 10};
  // `unlimited` where the hard limit allows it.
  struct rlimit limit {};
  if (getrlimit(RLIMIT_STACK, &limit) == 0 && limit.rlim_max == RLIM_INFINITY) stacks.push_back(RLIM_INFINITY);
  for (const rlim_t stack : stacks) {
    SCOPED_TRACE(stack == RLIM_INFINITY ? "ulimit -s unlimited" : "ulimit -s 256");
    Topology topology(*broker);
    const std::string& name = topology.name;
    const e2e::ScratchDir dir(fs::temp_directory_path() / ostrel_test::unique_name("ostrel-deep"));
    std::map<std::string, std::string> env{{"PATH", "/usr/bin:/bin"},
                                           {"NO_COLOR", "1"},
                                           {"AMQP_URL", *broker},
                                           {"QUEUE_NAME", name},
                                           {"EXCHANGE_NAME", name},
                                           {"EVENT_EXCHANGE", name + "-events"},
                                           {"EVENT_QUEUE", name + "-events"},
                                           {"OSTREL_LOG", "info"}};
    e2e::WorkerProcess worker;
    worker.limit_stack(stack);
    ASSERT_TRUE(worker.start({"--chain-id", "900", "--quorix-rpc-urls", "http://127.0.0.1:1/"}, env, dir.dir));
    ASSERT_TRUE(worker.wait_output("Poller Started")) << worker.out() << worker.err();

    for (const bool arrays : {false, true}) {
      auto failed = publish_nested(*broker, name + "_900", arrays, arrays ? kArrayDepth : kTableDepth, "deep headers");
      ASSERT_FALSE(failed) << *failed;
    }
    EXPECT_TRUE(worker.wait_output("Error parsing message", 2)) << worker.out() << worker.err();
    EXPECT_TRUE(ostrel_test::eventually([&] { return e2e::queued_messages(name + "_900") == 0; }));
    const auto ended = worker.wait_exit(0ms);
    EXPECT_FALSE(ended.has_value()) << "ended with " << *ended << "\n" << worker.err();
  }
}

}  // namespace
