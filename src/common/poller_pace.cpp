/*
 * Decides whether the consume loop should hold back its next delivery, from successive readings of
 * the event backlog. The readings update the measured rate and the time of last progress, and the
 * soft bound derives from that rate.
 */
#include "common/poller_pace.hpp"

#include <algorithm>

namespace common {

EventPace::EventPace(EventBacklogLimits limits)
    : cap_events_(std::max<std::size_t>(limits.max_events / kPaceHardBoundShare, 1)),
      cap_bytes_(std::max<std::size_t>(limits.max_bytes / kPaceHardBoundShare, 1)) {}

std::size_t EventPace::soft_bound_events() const {
  // At 1000 events a second this gives 300; a hard bound of 800 caps it at 200. The cap is applied
  // last, so it can go below kPaceMinEvents.
  const auto by_rate = static_cast<std::size_t>(rate_ * std::chrono::duration<double>(kPaceBacklogTarget).count());
  return std::min(std::max(kPaceMinEvents, by_rate), cap_events_);
}

bool EventPace::should_wait(Clock::time_point now, const EventBacklogStatus& backlog) {
  if (!window_start_) {
    window_start_ = now;
    window_published_ = backlog.published;
    last_published_ = backlog.published;
  } else if (const auto span = now - *window_start_; span >= kPaceRateWindow) {
    const double window_rate =
        static_cast<double>(backlog.published - window_published_) / std::chrono::duration<double>(span).count();
    rate_ = measured_ ? (rate_ + window_rate) / 2 : window_rate;
    measured_ = true;
    window_start_ = now;
    window_published_ = backlog.published;
  }
  // The first reading only sets the baseline, so nothing waits until a later one shows a higher
  // count.
  if (backlog.published != last_published_) {
    last_published_ = backlog.published;
    last_progress_ = now;
  }
  const bool above = backlog.events > soft_bound_events() || backlog.bytes > cap_bytes_;
  return above && last_progress_ && now - *last_progress_ <= kPaceProgressWindow;
}

}  // namespace common
