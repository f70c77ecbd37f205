// Child events, ending and the channel's closed state, on a real channel.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <sys/wait.h>
#include <unistd.h>

#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "common/event_wrapper.hpp"
#include "events_fixtures.hpp"

namespace common {
namespace {

using events_test::drain;

// The fixed span id lets a child's parent id be checked literally. The terminating flag is set so
// that a test can tell a value inherited from the root from one given at the end of a child.
GenericOtelEventPayload root_payload() {
  GenericOtelEventPayload p;
  p.span_id = "AccountAddr1swap";
  p.started_at_ms = 1700000000000;
  p.name = "Swap Requested";
  p.is_trace_terminating = true;
  platform::json::Value attrs = platform::json::Value::object();
  attrs.insert("request_account_address", "AccountAddr1");
  attrs.insert("external_chain_id", 900);
  p.attributes = attrs;
  return p;
}

// The third group must start with 4, the version, and the fourth with 8, 9, a or b, the variant.
// Upper-case digits do not match.
const std::regex kUuidV4("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");

TEST(SpanId, RandomVersion4LowerCaseText) {
  std::set<std::string> seen;
  for (int i = 0; i < 2000; ++i) {
    std::string id = new_span_id();
    ASSERT_TRUE(std::regex_match(id, kUuidV4)) << id;
    seen.insert(id);
  }
  EXPECT_EQ(seen.size(), 2000u);
}

// Ids come from a per-thread block of random bytes: threads never share one,
// and a forked child does not hand out what its parent still holds.
TEST(SpanId, NoRepeatAcrossThreadsOrAFork) {
  // Each thread fills a list of its own, so no lock is needed; the lists are read only after the
  // joins.
  std::vector<std::string> ids[4];
  std::vector<std::thread> threads;
  for (auto& out : ids) {
    threads.emplace_back([&out] {
      for (int i = 0; i < 1000; ++i) out.push_back(new_span_id());
    });
  }
  for (auto& t : threads) t.join();
  std::set<std::string> seen;
  for (const auto& list : ids) seen.insert(list.begin(), list.end());
  // Four threads with 1000 ids each: one id shared between two threads would make the set smaller
  // than 4000.
  EXPECT_EQ(seen.size(), 4000u);

  (void)new_span_id();  // this thread's block is filled and mostly unused
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  // The worker threads are joined by now. The child starts with a copy of this thread's memory,
  // including the partly used block of random bytes.
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    const std::string id = new_span_id();
    // _exit skips the exit handlers and stream flushing inherited from the test process, which
    // would otherwise run a second time in the child.
    _exit(write(fds[1], id.data(), id.size()) == static_cast<ssize_t>(id.size()) ? 0 : 1);
  }
  // With the parent's write end closed, a child that dies before writing gives the read an end of
  // file instead of blocking it for ever.
  close(fds[1]);
  // The text of an id is 32 hex digits and 4 dashes.
  std::string from_child(36, '\0');
  ASSERT_EQ(read(fds[0], from_child.data(), from_child.size()), 36);
  close(fds[0]);
  int status = 0;
  waitpid(child, &status, 0);
  // Had both processes gone on from the same place in the copied block, the child's first id and
  // the parent's next one would be equal.
  EXPECT_NE(from_child, new_span_id());
}

TEST(EventWrapper, ChildOfChildChainsParentsAndKeepsRootAttributes) {
  auto [tx, rx] = make_event_channel();
  EventWrapper root(root_payload(), tx);
  // The two clock readings enclose both creations, so each child's start time can be checked as a
  // range without a fixed clock.
  const int64_t before = now_ms();
  EventWrapper check = root.create_child_event(EventName::CheckAndCompleteRequest);
  EventWrapper status = check.create_child_event(EventName::CheckTransactionStatus);
  const int64_t after = now_ms();

  EXPECT_EQ(check.payload().parent_span_id, std::optional<std::string>("AccountAddr1swap"));
  EXPECT_TRUE(std::regex_match(check.payload().span_id, kUuidV4));
  EXPECT_EQ(status.payload().parent_span_id, std::optional<std::string>(check.payload().span_id));
  EXPECT_NE(status.payload().span_id, check.payload().span_id);
  EXPECT_EQ(check.payload().name, "Check and complete request");
  EXPECT_EQ(status.payload().name, "Check transaction status");
  for (const EventWrapper* w : {&check, &status}) {
    const auto& p = w->payload();
    EXPECT_EQ(p.attributes, root.payload().attributes);
    EXPECT_GE(p.started_at_ms, before);
    EXPECT_LE(p.started_at_ms, after);
    EXPECT_EQ(p.ended_at_ms, 0);
    EXPECT_EQ(p.error, std::nullopt);
    EXPECT_EQ(p.event_payload_publishing_source, PublishingSource::IntentEngine);
  }
  // The parent is untouched and nothing was sent.
  EXPECT_EQ(root.payload().span_id, "AccountAddr1swap");
  EXPECT_EQ(root.payload().parent_span_id, std::nullopt);
  EXPECT_EQ(rx.pending(), 0u);
}

// Ending does not use a wrapper up: each call sends another event with the same span id but its
// own error, flag and end time.
TEST(EventWrapper, EndingTwiceSendsTwoEventsOfOneSpan) {
  auto [tx, rx] = make_event_channel();
  EventWrapper root(root_payload(), tx);
  EventWrapper child = root.create_child_event(EventName::FillCompleteData);
  ASSERT_TRUE(child.end_and_send_event(std::string("first \"failure\"\n"), false).ok());
  ASSERT_TRUE(child.end_and_send_event(std::nullopt, true).ok());

  auto sent = drain(rx);
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].span_id, child.payload().span_id);
  EXPECT_EQ(sent[1].span_id, child.payload().span_id);
  EXPECT_EQ(sent[0].error, std::optional<std::string>("first \"failure\"\n"));
  EXPECT_FALSE(sent[0].is_trace_terminating);
  EXPECT_EQ(sent[1].error, std::nullopt);
  EXPECT_TRUE(sent[1].is_trace_terminating);
  EXPECT_GE(sent[0].ended_at_ms, child.payload().started_at_ms);
  // Both ends can fall in the same millisecond, so equal times are accepted.
  EXPECT_GE(sent[1].ended_at_ms, sent[0].ended_at_ms);
  // Ending works on a copy: the wrapper still reads as in progress.
  EXPECT_EQ(child.payload().ended_at_ms, 0);
  EXPECT_EQ(child.payload().error, std::nullopt);
}

// The flag passed when ending decides what is sent; the root's true must not reach the child's
// event.
TEST(EventWrapper, ChildOfTerminatingRootSentWithFalseIsNotTerminating) {
  auto [tx, rx] = make_event_channel();
  EventWrapper root(root_payload(), tx);
  ASSERT_TRUE(root.payload().is_trace_terminating);
  ASSERT_TRUE(
      root.create_child_event(EventName::GetRequestDataFromQuorix).end_and_send_event(std::nullopt, false).ok());
  auto sent = drain(rx);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_FALSE(sent[0].is_trace_terminating);
  EXPECT_EQ(sent[0].name, "Get request data from Quorix");
}

// The child exists before the receiver goes and another is made afterwards, so both show that the
// closed state belongs to the shared channel and not to a wrapper.
TEST(EventWrapper, SendFailsWithChannelClosedOnceReceiverIsGone) {
  auto channel = make_event_channel();
  EventWrapper root(root_payload(), channel.sender);
  EventWrapper child = root.create_child_event(EventName::RequeuePollerMessage);
  { EventReceiver gone = std::move(channel.receiver); }
  auto status = child.end_and_send_event(std::nullopt, false);
  ASSERT_FALSE(status.ok());
  EXPECT_EQ(status.error().display(), "channel closed");
  // A wrapper made after the close fails the same way.
  EXPECT_EQ(
      root.create_child_event(EventName::SendTransaction).end_and_send_event(std::nullopt, false).error().display(),
      "channel closed");
}

TEST(EventWrapper, DroppingWrappersUnendedSendsNothingAndClosesTheChannel) {
  auto channel = make_event_channel();
  {
    // The sender is moved in, so the channel variable keeps no working sender and the wrappers in
    // this block hold the last ones.
    EventWrapper root(root_payload(), std::move(channel.sender));
    EventWrapper child = root.create_child_event(EventName::SendTransaction);
  }
  // Every sender is gone: the receive reports closed with nothing queued.
  boost::asio::io_context io;
  bool closed = false;
  // An empty result from recv_many means closed and drained. If a sender were still alive the
  // coroutine would go on waiting and the flag would not be set.
  boost::asio::co_spawn(
      io, [&]() -> boost::asio::awaitable<void> { closed = (co_await channel.receiver.recv_many(100)).empty(); },
      boost::asio::detached);
  io.run();
  EXPECT_TRUE(closed);
}

// The bound on what waits to be published: beyond either figure an event is
// dropped and counted, and sending still succeeds, so the request goes on.
TEST(EventBacklog, EventsBeyondEitherBoundAreDroppedAndCountedWithoutFailingTheSender) {
  const GenericOtelEventPayload event = root_payload();
  // Limits in bytes are built from the event's own size estimate, so the cases hold whatever that
  // size is.
  const size_t bytes = event.approx_json_size();
  struct Case {
    const char* name;
    EventBacklogLimits limits;
    size_t admitted;
  };
  // In the bytes case a third event would need 3 sizes where 2.5 are allowed, so two get in. The
  // exact case shows that the bound is inclusive: two events that fill it completely are both
  // admitted.
  const Case cases[] = {
      {"count", {.max_events = 3, .max_bytes = 1u << 20}, 3},
      {"bytes", {.max_events = 100, .max_bytes = 2 * bytes + bytes / 2}, 2},
      {"exact bytes", {.max_events = 100, .max_bytes = 2 * bytes}, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto channel = make_event_channel(c.limits);
    for (int i = 0; i < 5; ++i) EXPECT_TRUE(channel.sender.send(event).ok());
    EXPECT_EQ(channel.receiver.pending(), c.admitted);
    EventBacklogStatus st = channel.sender.backlog();
    EXPECT_EQ(st.events, c.admitted);
    EXPECT_EQ(st.bytes, c.admitted * bytes);
    // Five sends give 2 drops when three are admitted and 3 when two are.
    EXPECT_EQ(st.dropped, 5 - c.admitted);

    // Taken events still count until they are released (published or failed).
    auto taken = drain(channel.receiver);
    EXPECT_EQ(taken.size(), c.admitted);
    // The queue is empty here but the backlog is still full, so this sixth event is dropped too.
    EXPECT_TRUE(channel.sender.send(event).ok());
    EXPECT_EQ(channel.receiver.pending(), 0u);
    EXPECT_EQ(channel.sender.backlog().dropped, 6 - c.admitted);
    // Giving back one event's bytes frees one place, which the next send takes; the count of
    // waiting events is then at the bound again.
    channel.receiver.backlog()->release(bytes, false);
    EXPECT_TRUE(channel.sender.send(event).ok());
    EXPECT_EQ(channel.receiver.pending(), 1u);
    EXPECT_EQ(channel.sender.backlog().events, c.admitted);
    EXPECT_EQ(channel.receiver.backlog()->take_dropped(), 6 - c.admitted);
    EXPECT_EQ(channel.receiver.backlog()->take_dropped(), 0u);  // reported once
  }
}

// Being closed takes precedence over being full. Otherwise the second send would be counted as a
// drop and return ok, and the sender would never learn that the receiver is gone.
TEST(EventBacklog, FullAndClosedStillSaysChannelClosed) {
  auto channel = make_event_channel(EventBacklogLimits{.max_events = 1, .max_bytes = 1u << 20});
  ASSERT_TRUE(channel.sender.send(root_payload()).ok());
  { EventReceiver gone = std::move(channel.receiver); }
  auto status = channel.sender.send(root_payload());
  ASSERT_FALSE(status.ok());
  EXPECT_EQ(status.error().display(), "channel closed");
  EXPECT_EQ(channel.sender.backlog().dropped, 0u);
}

// Four threads send 700 events each, 2800 in all; 1000 are admitted and 1800 dropped. The exact
// figures need the check and the count to be one step: with 999 waiting, two threads could
// otherwise both pass.
TEST(EventBacklog, SendersOnManyThreadsNeverGoBeyondTheBound) {
  // The byte limit is far above what 1000 of these events need, so only the count limits them.
  auto channel = make_event_channel(EventBacklogLimits{.max_events = 1000, .max_bytes = 1u << 30});
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([sender = channel.sender] {
      EventWrapper root(root_payload(), sender);
      for (int i = 0; i < 700; ++i) EXPECT_TRUE(root.end_and_send_event(std::nullopt, false).ok());
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(channel.receiver.pending(), 1000u);
  EXPECT_EQ(channel.sender.backlog().events, 1000u);
  EXPECT_EQ(channel.sender.backlog().dropped, 1800u);
}

}  // namespace
}  // namespace common
