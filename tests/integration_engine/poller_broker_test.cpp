// The Poller against the real broker: topology, one request consumed,
// processed, completed and acknowledged; failures requeued with a raised
// retry count up to the limit; unreadable bodies acknowledged with their
// error line; state checks on the current account; copies the request
// exchange cannot route go to the queue by name, and refused ones send the
// delivery back to the queue; the relayer path.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "engine_harness.hpp"
#include "platform/core/debug.hpp"

namespace engine_test {
namespace {

using platform::debug::quote;
using ::testing::HasSubstr;

// Matches by prefix: a row counts when its first columns equal want, and further columns are
// ignored. The size check comes first because std::equal takes its length from want alone and
// would read past the end of a shorter row. So {h.name + "_902"} matches a one-column row, while
// {h.name, "direct", "true"} needs all three in that order.
bool has_row(const std::vector<std::vector<std::string>>& rows, const std::vector<std::string>& want) {
  return std::any_of(rows.begin(), rows.end(), [&](const auto& r) {
    return r.size() >= want.size() && std::equal(want.begin(), want.end(), r.begin());
  });
}

// Reads the topology back through rabbitmqctl, so the checks rest on what the broker holds and not
// on what the Poller believes it declared. Taking the topology away afterwards is also how the
// test gets the loop to end.
TEST(PollerBrokerTest, DeclaresTheTopologyAndStartsTheConsumer) {
  ENGINE_HARNESS(h);
  h.start();
  ASSERT_FALSE(h.poll_error()) << h.poll_error()->debug();
  EXPECT_EQ(h.logs.messages("common::poller", "initialized"),
            std::vector<std::string>{"solana-poller-service initialized"});
  // The rabbitmqctl queries below are each made once, without polling, so the consumer has to be
  // running before the consumer count and the prefetch are read.
  ASSERT_TRUE(h.wait_log("Poller Started"));

  auto exchanges = ostrel_test::rabbitmqctl_rows({"list_exchanges", "name", "type", "durable"});
  EXPECT_TRUE(has_row(exchanges, {h.name, "direct", "true"}));
  EXPECT_TRUE(has_row(exchanges, {h.config.event_exchange, "fanout", "true"}));
  auto queues = ostrel_test::rabbitmqctl_rows({"list_queues", "name", "durable", "consumers"});
  EXPECT_TRUE(has_row(queues, {h.name + "_900", "true", "1"}));
  auto bindings = ostrel_test::rabbitmqctl_rows({"list_bindings", "source_name", "destination_name", "routing_key"});
  EXPECT_TRUE(has_row(bindings, {h.name, h.name + "_900", "900"}));
  // "true" means that deliveries stay unacknowledged until the Poller acknowledges them, which the
  // requeue tests depend on. The test does not set prefetch_count, so 10 is the value in force
  // when nothing overrides it.
  auto consumers = ostrel_test::rabbitmqctl_rows({"list_consumers", "queue_name", "ack_required", "prefetch_count"});
  EXPECT_TRUE(has_row(consumers, {h.name + "_900", "true", "10"}));

  // The loop ends only with an error: here the broker cancels the consumer,
  // which ends the delivery stream.
  h.cleanup();
  // The join returns only once the loop has ended, so the checks below read the final error of the
  // run. The message is the same for each way the stream can end here; the debug text tells a
  // cancelled consumer from a closed connection.
  h.poll_thread.join();
  ASSERT_TRUE(h.poll_error());
  EXPECT_EQ(h.poll_error()->message(), "Connection closed");
  EXPECT_THAT(h.poll_error()->debug(), HasSubstr("consumer cancelled"));
  EXPECT_EQ(h.logs.messages("common::poller", "Connection closed"), std::vector<std::string>{"Connection closed"});
}

TEST(PollerBrokerTest, ForcedCloseOfTheConnectionEndsTheRunWithConnectionClosed) {
  ENGINE_HARNESS(h);
  h.start();
  ASSERT_FALSE(h.poll_error()) << h.poll_error()->debug();
  // Only the consumer's own connection: the broker is shared.
  std::string connection;
  // The consumer row may not be listed at once, so the lookup is repeated. It takes two steps
  // because list_consumers gives only the channel's pid: that pid is then searched in
  // list_channels, whose second column is the pid of the connection. While no channel is found the
  // second loop matches nothing, and the next try starts with an empty channel again.
  ASSERT_TRUE(ostrel_test::eventually([&] {
    std::string channel;
    for (auto& r : ostrel_test::rabbitmqctl_rows({"list_consumers", "queue_name", "channel_pid"}))
      if (r.size() >= 2 && r[0] == h.request_queue()) channel = r[1];
    for (auto& r : ostrel_test::rabbitmqctl_rows({"list_channels", "pid", "connection"}))
      if (r.size() >= 2 && !channel.empty() && r[0] == channel) connection = r[1];
    return !connection.empty();
  }));
  // The pid names one connection, and the last argument is the reason the broker gives for closing
  // it. The status is asserted before the join, since a connection that was not closed would leave
  // the loop running.
  auto closed = ostrel_test::rabbitmqctl({"close_connection", connection, "test closes it"});
  ASSERT_EQ(closed.status, 0) << closed.out;

  h.poll_thread.join();
  ASSERT_TRUE(h.poll_error());
  EXPECT_EQ(h.poll_error()->message(), "Connection closed");
  ASSERT_FALSE(h.poll_error()->causes().empty());
  // Reply code 320 is AMQP's connection-forced, sent by the broker. It shows that the error keeps
  // the broker's own reason as a cause under the general "Connection closed", which a cancelled
  // consumer produces as well.
  EXPECT_THAT(h.poll_error()->causes()[0], HasSubstr("320 CONNECTION_FORCED"));
  EXPECT_EQ(h.logs.messages("common::poller", "Connection closed"), std::vector<std::string>{"Connection closed"});
}

TEST(PollerBrokerTest, ChainWithoutServiceFailsAfterTheTopology) {
  ENGINE_HARNESS(h);
  // The chain id is part of the queue's name, so this run declares a queue ending in _902. Finding
  // that queue after the failure proves the order: the topology is declared first, and only then
  // is the service for the chain looked up.
  h.config.chain_id = 902;
  h.start();
  ASSERT_TRUE(h.poll_error());
  EXPECT_EQ(h.poll_error()->message(), "Unknown chain id: 902");
  auto queues = ostrel_test::rabbitmqctl_rows({"list_queues", "name"});
  EXPECT_TRUE(has_row(queues, {h.name + "_902"}));
}

// The full course of one good request, checked from four sides: the queue's counts, the call
// submitted to Quorix, the log lines and the tree of trace events.
TEST(PollerBrokerTest, RequestIsProcessedCompletedAndAcknowledged) {
  ENGINE_HARNESS(h);
  h.set_account(kAddress, swap_account());
  h.start();
  h.publish(swap_message().to_json());

  ASSERT_TRUE(h.wait_log("Message processed successfully"));
  EXPECT_TRUE(h.wait_queue({0, 0}));

  // The submission carries the record filled from the account read from Quorix.
  auto calls = h.quorix.calls("submitCrossChainCompleteSwap");
  ASSERT_EQ(calls.size(), 1u);
  // The expected user is decoded from the same account bytes that the stub serves, so it follows
  // the fixture. The message's own fields alone would not show that the record was filled from the
  // account.
  const std::string user = sdk::write_as_base58(decode(swap_account()).as_swap()->user().as_span());
  // The id is a fixed 32-byte field: "req-1" takes 5 bytes and 27 zero bytes fill the rest. The
  // zeros are kept when it is submitted, and JSON has to escape them, so the expected text is
  // built with the JSON writer and not by hand.
  std::string request_id = "req-1" + std::string(27, '\0');
  std::string params;
  platform::json::write_string(params, request_id);
  // The serialized text is compared as a whole, so the order of the parameters counts, and so does
  // the form of the numbers: the chain id and the amount go out as the strings "900" and "777".
  EXPECT_EQ(platform::json::to_string(calls[0].params), "[\"900\",\"" + std::string(kHash) + "\"," + params + ",\"" +
                                                            user + "\",\"" + kSolanaUsdc +
                                                            "\",\"TokenMint1\",\"777\"]");

  const std::string received =
      "Recieve request account address " + quote(kAddress) + " with transaction hash: " + quote(kHash);
  // The search text has to keep the spelling of the log line, or nothing is found. One pass of a
  // request writes two lines with this start; only the first is compared in full.
  EXPECT_EQ(h.logs.messages("common::poller", "Recieve request").size(), 2u);
  EXPECT_EQ(h.logs.messages("common::poller", "Recieve request")[0], received);

  // Every event of the trace, the root last and trace-terminating.
  ASSERT_TRUE(h.wait_events("Swap Requested", 1));
  auto root = h.events_named("Swap Requested")[0];
  EXPECT_TRUE(root.terminating);
  EXPECT_FALSE(root.error);
  // The root's id is built from the account address and the word "swap", not drawn at random. The
  // relayer test below expects the same id in the posted body, which lets the other side continue
  // this trace.
  EXPECT_EQ(root.span_id, std::string(kAddress) + "swap");
  auto cc = h.events_named("Check and complete request");
  ASSERT_EQ(cc.size(), 1u);
  // The events form three levels: the root, the check-and-complete span under it, and the four
  // steps under that span. A step attached straight to the root would fail here.
  EXPECT_EQ(cc[0].parent_span_id, root.span_id);
  for (const char* step : {"Get request data from Quorix", "Check transaction status", "Fill complete data",
                           "Send complete data to Quorix"}) {
    auto e = h.events_named(step);
    ASSERT_EQ(e.size(), 1u) << step;
    EXPECT_EQ(e[0].parent_span_id, cc[0].span_id) << step;
    // The error is an optional, and the streamed part runs only when the expectation fails, which
    // is just when the optional has a value. It is therefore not dereferenced while empty.
    EXPECT_FALSE(e[0].error) << step << ": " << *e[0].error;
    EXPECT_FALSE(e[0].terminating) << step;
  }
}

// The lookup runs in the task: the loop takes the next delivery at once, so
// slow Quorix answers overlap up to the prefetch, and no further.
TEST(PollerBrokerTest, LookupsOfDeliveriesInFlightOverlapUpToThePrefetch) {
  ENGINE_HARNESS(h);
  // The first four answers are slow enough that every check below falls
  // inside them, even on a loaded machine; the rest come at once.
  auto answered = std::make_shared<std::atomic<int>>(0);
  h.quorix.on("getAccountInfo", [answered](const pool_test::Call& c) {
    // fetch_add returns the value before the increment, so the calls numbered 0 to 3 wait 15 s and
    // the calls from 4 on are answered at once.
    std::chrono::milliseconds delay = answered->fetch_add(1) < 4 ? 15s : 0s;
    return pool_test::rpc_result(c, pool_test::account_result(5, pool_test::zstd_data(swap_account())), delay);
  });
  h.config.prefetch_count = 4;
  h.start();
  constexpr size_t kMessages = 8;
  for (size_t i = 0; i < kMessages; ++i) h.publish(swap_message().to_json());

  // The 10 s limit has to stay below the 15 s delay. If the loop waited for each lookup before
  // taking the next delivery, only one call would have been seen by then; four calls inside the
  // limit prove the overlap.
  ASSERT_TRUE(ostrel_test::eventually([&] { return h.quorix.calls("getAccountInfo").size() >= 4; }, 10s))
      << h.quorix.calls("getAccountInfo").size();
  // That a fifth lookup does not come can only be shown by waiting a while. The pause still ends
  // well inside the 15 s, so none of the first four can have been acknowledged and made room for
  // another delivery.
  std::this_thread::sleep_for(1s);
  EXPECT_EQ(h.quorix.calls("getAccountInfo").size(), 4u);  // the prefetch holds the rest back
  EXPECT_TRUE(h.logs.lines("Message processed successfully").empty());

  ASSERT_TRUE(h.wait_log("Message processed successfully", kMessages, 60s));
  EXPECT_TRUE(h.wait_queue({0, 0}));
  EXPECT_EQ(h.quorix.calls("getAccountInfo").size(), kMessages);
  EXPECT_EQ(h.logs.lines("Recieve request account address").size(), 2 * kMessages);
}

TEST(PollerBrokerTest, FailuresAreRequeuedWithARaisedCountUntilTheLimit) {
  ENGINE_HARNESS(h);
  h.set_account(kAddress, swap_account());
  // With a limit of 2 the logic sees the counts 0, 1 and 2. Each failure publishes a copy with the
  // count raised, to 1, 2 and 3; the copy with 3 is over the limit and ends there without reaching
  // the logic. Hence three passes, three requeues and one "exceeded" line.
  h.config.fetch_tx_max_retry_count = 2;
  h.logic->answer = [](const common::PollerMessage&) -> platform::Result<common::CompleteData> {
    return platform::Error("Transaction not found");
  };
  h.start();
  // An extra key is dropped by the republished copy; everything else stays.
  std::string body = swap_message().to_json();
  // Position 1 is just behind the opening brace, and the trailing comma joins the new member to
  // the old ones, so the body stays valid JSON. The value nests an object and an array, so the
  // reader has to skip more than a plain value.
  body.insert(1, "\"extra\":{\"a\":[1,2]},");
  h.publish(body);

  ASSERT_TRUE(h.wait_log("Message retry count exceeded"));
  EXPECT_TRUE(h.wait_queue({0, 0}));
  auto seen = h.logic->messages();
  ASSERT_EQ(seen.size(), 3u);
  for (uint32_t i = 0; i < seen.size(); ++i) {
    auto expected = swap_message();
    expected.retry_count = i;
    EXPECT_EQ(seen[i], expected) << i;
  }
  // 3 is in the list although it is over the limit, because the limit is checked when a copy is
  // taken from the queue and not before it is published.
  for (int n : {1, 2, 3}) {
    std::string text = "Message requeued with retry count: " + std::to_string(n) +
                       " for account address: " + quote(kAddress) + " and transaction hash: " + quote(kHash);
    EXPECT_EQ(h.logs.messages("common::poller", "requeued with retry count: " + std::to_string(n)),
              std::vector<std::string>{"error_message=" + quote(text)});
  }
  auto p1 = h.logs.messages("common::poller", "Error processing message");
  ASSERT_EQ(p1.size(), 3u);
  EXPECT_EQ(p1[0], "error_message=" + quote("Error processing message: Transaction not found for account address: " +
                                            quote(kAddress) + " and transaction hash: " + quote(kHash)));

  // Three requeue events, and the root sent once, at the limit.
  ASSERT_TRUE(h.wait_events("Swap Requested", 1));
  ASSERT_TRUE(h.wait_events("Requeue poller message", 3));
  std::vector<std::string> requeue_errors;
  for (auto& e : h.events_named("Requeue poller message")) requeue_errors.push_back(e.error.value_or(""));
  std::sort(requeue_errors.begin(), requeue_errors.end());  // batches may arrive in any order
  for (int n : {1, 2, 3}) EXPECT_THAT(requeue_errors[n - 1], HasSubstr("retry count: " + std::to_string(n)));
  auto roots = h.events_named("Swap Requested");
  ASSERT_EQ(roots.size(), 1u);
  EXPECT_EQ(roots[0].error, "Message retry count exceeded");
  EXPECT_TRUE(roots[0].terminating);
  EXPECT_EQ(h.logs.messages("common::poller", "Recieve request").size(), 6u);  // twice per pass, none over the limit
}

TEST(PollerBrokerTest, SwapOnAWithdrawalAccountFailsFillingAndIsRequeuedToTheLimit) {
  ENGINE_HARNESS(h);
  h.set_account(kAddress, account(common::RequestData::Kind::Withdrawal, 0, 900));
  // With a limit of 0 the request still gets its first pass with count 0. The filling fails, the
  // copy goes out with count 1, and that copy is over the limit, so one pass and one requeue line
  // are enough for the test.
  h.config.fetch_tx_max_retry_count = 0;
  h.start();
  h.publish(swap_message().to_json());

  ASSERT_TRUE(h.wait_log("Message retry count exceeded"));
  EXPECT_TRUE(h.wait_queue({0, 0}));
  EXPECT_EQ(h.logs.messages("common::poller", "Error filling complete data"),
            std::vector<std::string>{"error_message=" +
                                     quote("Error filling complete data: Cannot fill a swap completion from a "
                                           "withdrawal request account for account address: " +
                                           quote(kAddress) + " and transaction hash: " + quote(kHash))});
  EXPECT_EQ(h.logs.lines("Message requeued with retry count: 1").size(), 1u);
  EXPECT_TRUE(h.quorix.calls("submitCrossChainCompleteSwap").empty());
}

// The four bad bodies fail at two stages. The first two are not readable as a message at all; the
// next two are well-formed messages whose account data cannot be decoded. The good message comes
// last, so its success shows that the loop outlived all four, and the logic sees that one alone.
TEST(PollerBrokerTest, UnreadableBodiesAreAcknowledgedAndTheLoopGoesOn) {
  ENGINE_HARNESS(h);
  h.set_account(kAddress, swap_account());
  h.start();
  auto no_data = swap_message("11111111111111111111111111111112");
  no_data.request_account_data = {};
  auto bad_kind = swap_message("11111111111111111111111111111113");
  bad_kind.request_account_data = {7, 1, 2};
  h.publish("\xff");
  h.publish("{\"transaction_hash\":\"x\"}");
  h.publish(no_data.to_json());
  h.publish(bad_kind.to_json());
  h.publish(swap_message().to_json());

  ASSERT_TRUE(h.wait_log("Message processed successfully"));
  EXPECT_TRUE(h.wait_queue({0, 0}));
  EXPECT_EQ(h.logic->messages().size(), 1u);
  EXPECT_FALSE(h.poll_error());
  auto errors = h.logs.messages("common::poller", "Error parsing message");
  ASSERT_EQ(errors.size(), 2u);
  // The byte 0xff (255) cannot start a UTF-8 sequence, so no byte before it is valid (valid_up_to
  // 0) and the bad sequence is one byte long.
  EXPECT_EQ(errors[0],
            "Error parsing message: Some(FromUtf8Error { bytes: [255], error: Utf8Error { valid_up_to: 0, "
            "error_len: Some(1) } })");
  // Column 24 is the closing brace: 1 for the opening brace, 18 for the quoted key, 1 for the
  // colon and 3 for "x" make 23. Only at the end of the object is it certain that `type` is
  // missing.
  EXPECT_EQ(errors[1], "Error parsing message: Some(Error(\"missing field `type`\", line: 1, column: 24))");
  auto undecodable = h.logs.messages("common::poller", "Error deserializing request account data");
  ASSERT_EQ(undecodable.size(), 2u);
  EXPECT_EQ(undecodable[0], "error_message=" + quote("Error deserializing request account data: InvalidAccountData "
                                                     "for account address: " +
                                                     quote("11111111111111111111111111111112")));
  EXPECT_THAT(undecodable[1], HasSubstr("No matching bytes"));
  EXPECT_EQ(h.logs.messages("common::poller", "First byte"), std::vector<std::string>{"First byte has no match: 7"});
}

TEST(PollerBrokerTest, StateChecksUseTheCurrentAccountAndALookupFailureUsesTheSnapshot) {
  ENGINE_HARNESS(h);
  const std::string closed = "11111111111111111111111111111114";
  const std::string unknown = "11111111111111111111111111111115";
  h.set_account(closed, swap_account(2));  // the snapshot in the message says 0
  h.start();
  h.publish(swap_message(closed).to_json());
  // No account is set for this address, so its lookup fails. The failure is logged, and the
  // request goes on with the account data carried in the message, whereas the closed one is turned
  // away by its current state although its message still looks open.
  h.publish(swap_message(unknown).to_json());

  ASSERT_TRUE(h.wait_log("Message processed successfully"));
  EXPECT_TRUE(h.wait_queue({0, 0}));
  auto seen = h.logic->messages();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].request_account_address, unknown);
  EXPECT_EQ(h.logs.messages("common::poller", "already been claimed"),
            std::vector<std::string>{
                "error_message=\"Swap request has already been claimed or swapped for account address\""});
  auto lookup = h.logs.messages("common::poller", "Error getting request data");
  ASSERT_EQ(lookup.size(), 1u);
  EXPECT_EQ(lookup[0],
            "error_message=" + quote("Error getting request data from Quorix: Account " + unknown +
                                     " not found on any RPC endpoint for account address: " + quote(unknown)));
  // The rejected request sends only its lookup event.
  ASSERT_TRUE(h.wait_events("Swap Requested", 1));
  EXPECT_EQ(h.events_named("Get request data from Quorix").size(), 2u);
  EXPECT_EQ(h.events_named("Check and complete request").size(), 1u);
}

TEST(PollerBrokerTest, ExceptionsOfTheChainLogicTakeTheFailurePath) {
  ENGINE_HARNESS(h);
  h.set_account(kAddress, swap_account());
  h.config.fetch_tx_max_retry_count = 1;
  h.logic->answer = [](const common::PollerMessage& m) -> platform::Result<common::CompleteData> {
    // The first pass throws a std::exception, whose text goes into the error line. The second,
    // with count 1, throws an int, which carries no text, so the line has only the general part.
    // Both have to be caught in the task and requeued like an ordinary error; with a limit of 1
    // that makes two passes.
    if (m.retry_count == 0) throw std::runtime_error("boom");
    throw 7;
  };
  h.start();
  h.publish(swap_message().to_json());

  ASSERT_TRUE(h.wait_log("Message retry count exceeded"));
  EXPECT_TRUE(h.wait_queue({0, 0}));
  auto p1 = h.logs.messages("common::poller", "Error processing message");
  ASSERT_EQ(p1.size(), 2u);
  EXPECT_THAT(p1[0], HasSubstr("Error processing message: chain logic failed: boom for account address"));
  EXPECT_THAT(p1[1], HasSubstr("Error processing message: chain logic failed for account address"));
  EXPECT_EQ(h.logs.lines("Message requeued with retry count").size(), 2u);
}

// The request exchange is deleted while the logic works, then restored.
TEST(PollerBrokerTest, CopyWithoutItsExchangeReachesTheQueueByNameAndTheExchangeCanReturn) {
  ENGINE_HARNESS(h);
  h.set_account(kAddress, swap_account());
  // The logic is held so that the exchange disappears between the taking of the delivery and the
  // requeue. Without the hold the copy could be published before the deletion, and the fallback
  // would not be reached.
  h.logic->release = false;
  h.logic->answer = [](const common::PollerMessage& m) -> platform::Result<common::CompleteData> {
    if (m.retry_count == 0) return platform::Error("Transaction not found");
    common::CompleteSwap swap;
    swap.transaction_hash = m.transaction_hash;
    swap.output_amount = cross_chain_primitives::U256(777);
    return common::CompleteData(swap);
  };
  h.start();
  h.publish(swap_message().to_json());
  ASSERT_TRUE(ostrel_test::eventually([&] { return h.logic->messages().size() == 1; }));
  auto deleted = h.on_channel([&](const platform::amqp::Channel& ch) { return ch.exchange_delete(h.name); });
  ASSERT_TRUE(deleted.ok()) << deleted.error().debug();
  h.logic->release = true;

  ASSERT_TRUE(h.wait_log("Message processed successfully"));
  EXPECT_TRUE(h.wait_queue({0, 0}));
  // The requeue's lines follow its publishes, so the copy can be done first.
  EXPECT_TRUE(h.wait_log("Error requeuing message", 2));
  EXPECT_TRUE(h.wait_log("through the default exchange"));
  // The confirmed publish failed as before; the copy went by the queue's name.
  auto failed = h.logs.messages("common::poller", "Error requeuing message");
  ASSERT_EQ(failed.size(), 2u);  // the requeue's own line, then the task's
  // In AMQP a publish to an exchange that does not exist closes the channel with this code, so the
  // failure shows up as a channel error and not as a returned message.
  EXPECT_THAT(failed[0], HasSubstr("404 NOT_FOUND"));
  EXPECT_EQ(h.logs.messages("common::poller", "through the default exchange"),
            std::vector<std::string>{"Message requeued through the default exchange to queue " +
                                     quote(h.request_queue()) + " with retry count: 1 for account address: " +
                                     quote(kAddress) + " and transaction hash: " + quote(kHash)});
  auto seen = h.logic->messages();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[1].retry_count, 1u);
  ASSERT_TRUE(h.wait_events("Requeue poller message", 1));
  EXPECT_THAT(*h.events_named("Requeue poller message")[0].error, HasSubstr("Error requeuing message"));

  // Restored, the exchange takes the copies again.
  auto restored = h.on_channel([&](const platform::amqp::Channel& ch) -> Task<platform::Status> {
    // Deleting an exchange also removes its bindings, so declaring it again is not enough: without
    // the bind, routing key 900 would lead nowhere.
    if (auto s = co_await ch.exchange_declare(h.name, "direct", {.durable = true}, {}); !s) co_return s;
    co_return co_await ch.queue_bind(h.request_queue(), h.name, "900", {});
  });
  ASSERT_TRUE(restored.ok()) << restored.error().debug();
  h.publish(swap_message().to_json());
  // The count is 2 because the first request has already completed once. The second one also fails
  // on its first pass, so its copy goes through the restored exchange, and the line for the
  // default exchange stays at one.
  ASSERT_TRUE(h.wait_log("Message processed successfully", 2));
  // The requeue's line follows its publish, so the copy can be done first.
  EXPECT_TRUE(h.wait_log("Message requeued with retry count: 1"));
  EXPECT_EQ(h.logs.lines("Message requeued with retry count: 1").size(), 1u);
  EXPECT_EQ(h.logs.lines("through the default exchange").size(), 1u);
  EXPECT_TRUE(h.wait_queue({0, 0}));
}

// Messages that reached the queue by its name: their routing key is the
// queue's name, which the request exchange does not route, so each copy goes
// straight back the same way, with one line. More of them than the prefetch,
// so a held delivery would stop the consumer.
TEST(PollerBrokerTest, CopiesOfMessagesSentByQueueNameGoBackTheSameWayToTheRetryLimit) {
  ENGINE_HARNESS(h);
  h.set_account(kAddress, swap_account());
  h.config.prefetch_count = 2;
  h.config.fetch_tx_max_retry_count = 2;
  h.logic->answer = [](const common::PollerMessage&) -> platform::Result<common::CompleteData> {
    return platform::Error("Transaction not found");
  };
  h.start();
  constexpr size_t kMessages = 5;
  for (size_t i = 0; i < kMessages; ++i) h.publish_to_queue(swap_message().to_json());

  ASSERT_TRUE(h.wait_log("Message retry count exceeded", kMessages, 30s));
  EXPECT_TRUE(h.wait_queue({0, 0}));
  // Five messages with three passes each give 15 calls. With a prefetch of 2, deliveries that were
  // never acknowledged would have stopped the consumer long before that.
  EXPECT_EQ(h.logic->messages().size(), kMessages * 3);  // counts 0, 1 and 2
  // No publish to the request exchange was tried, so none failed.
  EXPECT_TRUE(h.logs.lines("Error requeuing message").empty());
  EXPECT_TRUE(h.logs.lines("Error handling delivery result").empty());
  for (int n : {1, 2, 3}) {
    const std::string text = "Message requeued through the default exchange to queue " + quote(h.request_queue()) +
                             " with retry count: " + std::to_string(n) + " for account address: " + quote(kAddress) +
                             " and transaction hash: " + quote(kHash);
    // All five messages have the same address and hash, so each count must give five equal lines.
    // The " for" in the search text marks the end of the number.
    EXPECT_EQ(h.logs.messages("common::poller", "retry count: " + std::to_string(n) + " for"),
              std::vector<std::string>(kMessages, text));
  }
  EXPECT_TRUE(h.logs.lines("Message requeued with retry count").empty());
  EXPECT_TRUE(h.logs.lines("returned to the queue").empty());
  // The requeue events carry the same line.
  ASSERT_TRUE(h.wait_events("Requeue poller message", kMessages * 3));
  for (const auto& e : h.events_named("Requeue poller message"))
    EXPECT_THAT(e.error.value_or(""), HasSubstr("Message requeued through the default exchange to queue"));
}

// The broker refuses the copy itself (the queue takes no new messages): the
// delivery goes back to the queue unchanged and is tried again.
TEST(PollerBrokerTest, RefusedCopyReturnsTheDeliveryToTheQueue) {
  ENGINE_HARNESS(h);
  h.set_account(kAddress, swap_account());
  h.logic->release = false;
  h.logic->answer = [&h](const common::PollerMessage&) -> platform::Result<common::CompleteData> {
    // The answer depends on the number of calls and not on retry_count as in the other tests: the
    // delivery comes back with its count still 0, so an answer based on the count would fail every
    // time.
    if (h.logic->seen.size() == 1) return platform::Error("Transaction not found");
    common::CompleteSwap swap;
    swap.output_amount = cross_chain_primitives::U256(777);
    return common::CompleteData(swap);
  };
  h.start();
  h.publish(swap_message().to_json());
  ASSERT_TRUE(ostrel_test::eventually([&] { return h.logic->messages().size() == 1; }));
  const std::string policy = h.name + "-full";
  // The pattern is anchored at both ends so that the policy touches this queue only. With a length
  // limit of 0 and reject-publish, the broker answers a confirmed publish with a refusal. Putting
  // a delivery back is not a publish, so the limit does not stop it.
  auto set = ostrel_test::rabbitmqctl({"set_policy", "--apply-to", "queues", policy, "^" + h.request_queue() + "$",
                                       "{\"max-length\":0,\"overflow\":\"reject-publish\"}"});
  ASSERT_EQ(set.status, 0) << set.out;
  // A policy takes effect some time after the command returns. The logic is released only once the
  // queue reports it; otherwise the copy could still be accepted.
  ASSERT_TRUE(ostrel_test::eventually([&] {
    for (auto& r : ostrel_test::rabbitmqctl_rows({"list_queues", "name", "policy"}))
      if (r.size() >= 2 && r[0] == h.request_queue()) return r[1] == policy;
    return false;
  }));
  h.logic->release = true;

  ASSERT_TRUE(h.wait_log("Message returned to the queue"));
  // The policy is kept by the broker, outside the queue and the harness, so it is removed by name
  // as soon as the refusal has been seen.
  ostrel_test::rabbitmqctl({"clear_policy", policy});
  ASSERT_TRUE(h.wait_log("Message processed successfully"));
  EXPECT_TRUE(h.wait_queue({0, 0}));
  EXPECT_EQ(h.logs.messages("common::poller", "returned to the queue"),
            std::vector<std::string>{"Message returned to the queue for account address: " + quote(kAddress) +
                                     " and transaction hash: " + quote(kHash)});
  auto seen = h.logic->messages();
  ASSERT_GE(seen.size(), 2u);
  EXPECT_EQ(seen.back().retry_count, 0u);  // back unchanged, not a copy
  EXPECT_TRUE(h.logs.lines("through the default exchange").empty());
}

// With a relayer set, the completion is posted to it and not submitted to Quorix. The root's id
// and start time travel in the body, and the Poller sends its inner events but not the root.
TEST(PollerBrokerTest, RelayerCompletionCarriesTheTraceAndLeavesTheRootUnsent) {
  ENGINE_HARNESS(h);
  test_support::StubHttpServer relayer;
  h.set_account(kAddress, swap_account());
  h.config.relayer_api_url = relayer.url("/relay");
  h.start();
  h.publish(swap_message().to_json());

  ASSERT_TRUE(h.wait_log("Message processed successfully"));
  EXPECT_TRUE(h.wait_queue({0, 0}));
  auto posts = relayer.requests();
  ASSERT_EQ(posts.size(), 1u);
  EXPECT_EQ(posts[0].target, "/relay/complete-swap");
  EXPECT_THAT(posts[0].body, HasSubstr("\"spanId\":\"" + std::string(kAddress) + "swap\""));
  EXPECT_THAT(posts[0].body, HasSubstr("\"startTime\":1718000000123"));
  EXPECT_TRUE(h.quorix.calls("submitCrossChainCompleteSwap").empty());
  ASSERT_TRUE(h.wait_events("Check and complete request", 1));
  std::this_thread::sleep_for(300ms);  // the root would have been sent with it
  EXPECT_TRUE(h.events_named("Swap Requested").empty());
}

TEST(PollerBrokerTest, SweepGoesToTheQuorixNetworkEvenWithARelayer) {
  ENGINE_HARNESS(h);
  test_support::StubHttpServer relayer;
  auto deposit = account(common::RequestData::Kind::Deposit, 0, 900);
  h.set_account(kAddress, deposit);
  h.config.relayer_api_url = relayer.url();
  h.config.fetch_tx_max_retry_count = 0;
  h.logic->answer = [](const common::PollerMessage& m) -> platform::Result<common::CompleteData> {
    return common::CompleteData(
        common::CompleteSweep{cross_chain_primitives::ChainId::Solana, m.transaction_hash, sdk::Pubkey::new_unique()});
  };
  h.start();
  auto m = swap_message();
  m.type = common::TransactionExecutionRequestType::Sweep;
  // The snapshot in the message and the account served by the stub are the same deposit, so the
  // request passes the state checks and gets as far as completing the sweep.
  m.request_account_data = deposit;
  h.publish(m.to_json());

  // No sweep keypair is configured, so the sweep fails and is requeued once.
  ASSERT_TRUE(h.wait_log("Message retry count exceeded"));
  auto s1 = h.logs.messages("common::poller", "Error completing sweep");
  ASSERT_EQ(s1.size(), 1u);
  EXPECT_THAT(s1[0], HasSubstr("and complete data: CompleteSweep { chain_id: Solana"));
  // The failed sweep alone would not show which way it was sent. That the relayer received no
  // request, although its URL is set, proves that this kind of completion does not go there.
  EXPECT_EQ(relayer.request_count(), 0u);
  EXPECT_TRUE(h.wait_queue({0, 0}));
}

}  // namespace
}  // namespace engine_test
