// The connection pool and the consumer's side of deliveries. Lambdas handed
// to coroutines are named locals first (see connection.cpp on GCC 12).

#include <deque>
#include <mutex>

#include "platform/amqp/connection.hpp"
#include "platform/core/redact.hpp"

namespace platform::amqp {
namespace asio = boost::asio;

namespace detail {

void DeliverySink::push(Delivery delivery) {
  std::lock_guard lock(mutex_);
  if (waiter_) {
    waiter_.complete(std::move(delivery));
    waiter_ = {};
    return;
  }
  queue_.push_back(std::move(delivery));
}

void DeliverySink::end(Error error) {
  std::lock_guard lock(mutex_);
  if (ended_) return;
  ended_ = std::move(error);
  if (waiter_) {
    waiter_.complete(*ended_);
    waiter_ = {};
  }
}

void DeliverySink::wait(Completion<Result<Delivery>> done) {
  std::lock_guard lock(mutex_);
  if (!queue_.empty()) {
    Delivery d = std::move(queue_.front());
    queue_.pop_front();
    done.complete(std::move(d));
  } else if (ended_) {
    done.complete(*ended_);
  } else if (waiter_) {
    done.complete(Error("the consumer is already waiting for a delivery"));
  } else {
    waiter_ = std::move(done);
  }
}

// Connections in use are counted like permits of a semaphore; waiters are
// served in arrival order. Idle connections wait in a queue whose lock is
// never held across network I/O.
struct PoolState {
  std::string url;
  asio::any_io_executor executor;
  PoolOptions options;
  std::size_t max_size = 0;

  std::mutex mutex;
  std::deque<std::shared_ptr<ConnectionOwner>> idle;
  std::deque<Completion<int>> waiters;
  std::size_t in_use = 0;
  std::size_t opened = 0;

  void release_permit() {
    std::unique_lock lock(mutex);
    if (!waiters.empty()) {
      Completion<int> next = std::move(waiters.front());
      waiters.pop_front();
      lock.unlock();
      next.complete(0);  // the permit passes on; `in_use` stays
      return;
    }
    --in_use;
  }
};

namespace {

asio::awaitable<void> acquire_permit(std::shared_ptr<PoolState> s) {
  {
    std::lock_guard lock(s->mutex);
    if (s->in_use < s->max_size && s->waiters.empty()) {
      ++s->in_use;
      co_return;
    }
  }
  auto wait = [s](Completion<int> done) {
    std::unique_lock lock(s->mutex);
    if (s->in_use < s->max_size && s->waiters.empty()) {
      ++s->in_use;
      lock.unlock();
      done.complete(0);
      return;
    }
    s->waiters.push_back(std::move(done));
  };
  co_await await_completion<int>(std::move(wait));
}

struct PermitGuard {
  std::shared_ptr<PoolState> state;
  ~PermitGuard() { state->release_permit(); }
};

std::shared_ptr<ConnectionOwner> take_idle(PoolState& s) {
  std::lock_guard lock(s.mutex);
  while (!s.idle.empty()) {
    auto c = std::move(s.idle.front());
    s.idle.pop_front();
    // A connection the broker or the network closed is dropped quietly.
    if (c->connected()) return c;
  }
  return nullptr;
}

}  // namespace
}  // namespace detail

std::shared_ptr<Pool> Pool::create(std::string url, asio::any_io_executor executor, PoolOptions options) {
  auto state = std::make_shared<detail::PoolState>();
  state->url = std::move(url);
  state->executor = std::move(executor);
  state->options = options;
  state->max_size = options.max_size ? options.max_size : default_pool_size();
  std::shared_ptr<Pool> pool(new Pool());
  pool->state_ = std::move(state);
  return pool;
}

Pool::~Pool() = default;

namespace detail {
namespace {

// Publishes (whole batches) in flight on one connection before a publish
// would rather open another while the pool has room. Batches that share a
// connection share its thread's wake-ups: one turn reads the replies of all
// of them (and, with paced turns, of several each). On a connection of its
// own each batch costs a wake-up per reply, which made up most of the
// worker's CPU. Measured at 0 ms peers: 4-9 connections instead of 16, the
// same rate, and a fifth less CPU per message than at one batch per
// connection with the event side's paced turns (a tenth without them).
constexpr int kPublishDepth = 16;

// The idle connection with the most publishes in flight below kPublishDepth,
// left in the pool (publishes share it), so that the fewest connections carry
// them and the rest sleep; when each has kPublishDepth, none while the pool
// may still open one, else the least busy; none when none is idle.
std::shared_ptr<ConnectionOwner> pick_for_publish(PoolState& s) {
  std::lock_guard lock(s.mutex);
  std::shared_ptr<ConnectionOwner> fullest, least;
  int fullest_load = -1, least_load = 0;
  for (auto it = s.idle.begin(); it != s.idle.end();) {
    // A connection the broker or the network closed is dropped quietly.
    if (!(*it)->connected()) {
      it = s.idle.erase(it);
      continue;
    }
    const int load = (*it)->publishing.load(std::memory_order_relaxed);
    if (load < kPublishDepth && load > fullest_load) {
      fullest = *it;
      fullest_load = load;
    }
    if (!least || load < least_load) {
      least = *it;
      least_load = load;
    }
    ++it;
  }
  if (fullest) return fullest;
  if (least && s.idle.size() + s.in_use < s.max_size) return nullptr;
  return least;
}

// Steps 1 to 3 of taking a channel: a permit, then an idle connected
// connection or a new one. `prefer_new` opens a new one while the pool has
// room for it beside the idle ones (every idle one is busy publishing).
asio::awaitable<Result<std::shared_ptr<ConnectionOwner>>> checkout(std::shared_ptr<PoolState> s,
                                                                   bool prefer_new = false) {
  bool room = false;
  if (prefer_new) {
    std::lock_guard lock(s->mutex);
    room = s->idle.size() + s->in_use <= s->max_size;  // `in_use` counts this caller
  }
  auto conn = room ? nullptr : take_idle(*s);
  if (conn) co_return conn;
  auto fresh = std::make_shared<ConnectionOwner>(make_connection_impl(s->url, s->options));
  auto start = [fresh](Completion<Status> done) { fresh->start(std::move(done)); };
  Status st = co_await await_completion<Status>(std::move(start));
  if (!st) {
    const Error& cause = st.error();
    std::vector<std::string> causes{cause.message()};
    causes.insert(causes.end(), cause.causes().begin(), cause.causes().end());
    co_return Error("Error occurred while creating a new object: " + cause.message(), std::move(causes));
  }
  std::lock_guard lock(s->mutex);
  ++s->opened;
  co_return fresh;
}

// Back to the pool whatever happened; a broken one is dropped at a later
// checkout.
void give_back(PoolState& s, std::shared_ptr<ConnectionOwner> conn) {
  std::lock_guard lock(s.mutex);
  s.idle.push_back(std::move(conn));
}

}  // namespace
}  // namespace detail

asio::awaitable<Result<Channel>> Pool::get_channel() {
  auto s = state_;
  co_await detail::acquire_permit(s);
  detail::PermitGuard permit{s};
  auto conn = co_await detail::checkout(s);
  if (!conn) co_return std::move(conn).error();
  auto open = [](detail::ConnectionImpl& c, detail::ReplyDone done) { detail::op_open_channel(c, std::move(done)); };
  auto reply = co_await (*conn)->call(std::move(open));
  detail::give_back(*s, *conn);
  if (!reply) co_return std::move(reply).error();
  co_return Channel(
      std::make_shared<detail::ChannelState>(std::move(conn).value(), reply->channel, std::move(reply->channel_state)));
}

namespace detail {
namespace {

// A connection for a publish batch: the idle one with the fewest in flight,
// or one taken through a permit when none can take one more.
asio::awaitable<Result<std::shared_ptr<ConnectionOwner>>> connection_for_publish(std::shared_ptr<PoolState> s) {
  if (auto conn = pick_for_publish(*s)) co_return conn;
  co_await acquire_permit(s);
  PermitGuard permit{s};
  auto taken = co_await checkout(s, true);
  if (!taken) co_return std::move(taken).error();
  give_back(*s, *taken);
  co_return std::move(taken).value();
}

// Counted in the connection's publishes in flight while it lives.
struct InFlight {
  std::shared_ptr<ConnectionOwner> conn;
  explicit InFlight(std::shared_ptr<ConnectionOwner> c) : conn(std::move(c)) { ++conn->publishing; }
  ~InFlight() { --conn->publishing; }
};

}  // namespace
}  // namespace detail

asio::awaitable<Status> Pool::publish(std::string exchange, std::string routing_key, bool mandatory,
                                      BasicProperties properties, std::string body) {
  std::vector<std::string> bodies;
  bodies.push_back(std::move(body));
  std::vector<Status> results = co_await publish_batch(std::move(exchange), std::move(routing_key), mandatory,
                                                       std::move(properties), std::move(bodies));
  co_return std::move(results.front());
}

asio::awaitable<std::vector<Status>> Pool::publish_batch(
    std::string exchange, std::string routing_key, bool mandatory, BasicProperties properties,
    std::vector<std::string> bodies, std::function<void(std::size_t body, const Status& status)> settled) {
  std::vector<Status> out;
  const std::size_t n = bodies.size();
  out.reserve(n);
  if (n == 0) co_return out;
  auto s = state_;
  auto job = std::make_shared<detail::PublishBatch>();
  job->exchange = std::move(exchange);
  job->routing_key = std::move(routing_key);
  job->mandatory = mandatory;
  job->properties = std::move(properties);
  job->bodies = std::move(bodies);
  job->settled = std::move(settled);
  // Batches share the pooled connections, each a job of its own on the owner
  // thread, which runs several side by side. A batch whose connection goes
  // takes another for the bodies not tried yet, as single publishes would.
  while (out.size() < n) {
    auto conn = co_await detail::connection_for_publish(s);
    if (!conn) {
      out.push_back(std::move(conn).error());
      if (job->settled) job->settled(out.size() - 1, out.back());
      continue;
    }
    detail::InFlight in_flight(*conn);
    const std::size_t from = out.size();
    auto run = [job, from](detail::ConnectionImpl& c, detail::BatchDone done) {
      detail::op_publish_batch(c, job, from, std::move(done));
    };
    detail::BatchReply reply = co_await (*conn)->call_as<detail::BatchReply>(std::move(run));
    for (auto& st : reply.results) out.push_back(std::move(st));
  }
  co_return out;
}

PoolStatus Pool::status() const {
  std::lock_guard lock(state_->mutex);
  PoolStatus st;
  st.max_size = state_->max_size;
  st.idle = state_->idle.size();
  st.in_use = state_->in_use;
  st.opened = state_->opened;
  return st;
}

std::string Pool::redacted_url() const { return redact_url(state_->url); }

// ---------------------------------------------------------------------------

asio::awaitable<Result<Delivery>> Consumer::next() const {
  if (!state_) co_return invalid_channel_state_error("Initial");
  auto st = state_;
  auto sink = st->sink;
  auto wait = [sink](detail::Completion<Result<Delivery>> done) { sink->wait(std::move(done)); };
  auto r = co_await detail::await_completion<Result<Delivery>>(std::move(wait));
  if (r) r->channel_ = st->channel;
  co_return r;
}

const std::string& Consumer::tag() const {
  static const std::string empty;
  return state_ ? state_->tag : empty;
}

uint16_t Consumer::channel_id() const { return state_ ? state_->channel->id : 0; }

uint64_t Consumer::max_body_size() const { return state_ ? state_->sink->max_body() : kNoBodyBound; }

}  // namespace platform::amqp
