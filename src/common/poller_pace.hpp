#pragma once
// EventPace: the consume loop's pacing by the event publisher.
//
// A request produces its events faster than the broker takes them (one
// channel per publish), so a loop that takes deliveries as fast as the
// prefetch allows runs ahead of its events and the backlog grows with the
// length of the run until its hard bound drops events. Before it takes the
// next delivery the loop asks `should_wait` and, while told so, sleeps for
// kPacePoll and asks again. The requests already handed to their tasks go on
// unchanged; only the hand-off of the next one waits, holding no permit, so
// the request rate settles at what the publisher sustains.
//
// The rule: wait while the backlog is above its soft bound (in events or in
// bytes) and the publisher has made progress (some event was published)
// within kPaceProgressWindow. The soft bound is about kPaceBacklogTarget of
// the publish rate measured over the last windows of kPaceRateWindow, at least
// kPaceMinEvents and at most a 1/kPaceHardBoundShare share of the backlog's
// hard bound. Above the soft bound the publisher always has work, so the
// pacing costs no event throughput, and since a publisher kept busy measures
// its full rate, the bound settles within a few windows. A publisher that
// has stalled (a blocked or unreachable broker) is never waited for beyond
// kPaceProgressWindow: the loop then takes deliveries unpaced, the requests
// go on completing and the hard bound drops the events, as without the gate.
// Failed publishes are no progress and no rate: a broker that refuses every
// event, however fast or slowly, leaves the loop unpaced, as with events off.
//
// No broker, no network, no log line; the caller owns the clock and the
// sleeping. One instance per consume loop, used from that loop only.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>

#include "common/event_wrapper.hpp"

namespace common {

// The least soft bound: a full batch for the publisher (its batches take at
// most 100 events), so it is never starved while the rate is being measured.
// Kept low because the requests in flight add their events on top of it.
inline constexpr std::size_t kPaceMinEvents = 100;
// The backlog the gate aims at, as time of publishing: enough that the
// publisher never runs dry between two polls, and short because the requests
// in flight add their events on top (up to a prefetch's worth of requests,
// tenths of a second at the publisher's pace), so the whole stays well under
// a second of events.
inline constexpr std::chrono::milliseconds kPaceBacklogTarget{300};
// The publish rate: the events published per window this long, averaged
// with the rate before it so that one slow window moves the bound by half.
inline constexpr std::chrono::milliseconds kPaceRateWindow{250};
// Progress older than this means the publisher is stalled: no more waiting.
inline constexpr std::chrono::seconds kPaceProgressWindow{1};
// The soft bound stays below this share of the hard bound, so the events of
// the requests in flight still fit above it.
inline constexpr std::size_t kPaceHardBoundShare = 4;
// How often a waiting loop reads the backlog again: a few events' worth at
// the publisher's pace, and no wake-up per event.
inline constexpr std::chrono::milliseconds kPacePoll{5};

class EventPace {
 public:
  using Clock = std::chrono::steady_clock;

  explicit EventPace(EventBacklogLimits limits);

  // Takes the backlog's reading at `now` (the rate and progress come from its
  // `published` count) and says whether the next delivery should wait.
  bool should_wait(Clock::time_point now, const EventBacklogStatus& backlog);

  // The soft bound as of the last reading.
  std::size_t soft_bound_events() const;
  std::size_t soft_bound_bytes() const { return cap_bytes_; }
  // Events per second published, as measured so far (0 before a full window).
  double publish_rate() const { return rate_; }

 private:
  const std::size_t cap_events_;
  const std::size_t cap_bytes_;
  double rate_ = 0;
  bool measured_ = false;
  std::optional<Clock::time_point> window_start_;
  uint64_t window_published_ = 0;
  std::optional<Clock::time_point> last_progress_;
  uint64_t last_published_ = 0;
};

}  // namespace common
