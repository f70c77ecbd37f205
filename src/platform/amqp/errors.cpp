/*
 * Builds the AMQP layer's errors as message text, with the caller's detail after a fixed prefix
 * where there is one, and works out the pool size that `Pool::create` uses when its options give
 * zero.
 */
#include <sched.h>

#include <algorithm>
#include <string>
#include <thread>

#include "platform/amqp/amqp.hpp"

namespace platform::amqp {

Error io_error(std::string_view text) { return Error("IO error: " + std::string(text)); }
Error protocol_error(std::string_view text) { return Error("protocol error: " + std::string(text)); }
Error parse_error(std::string_view text) { return Error("failed to parse: " + std::string(text)); }
Error serialise_error(std::string_view text) { return Error("failed to serialise: " + std::string(text)); }
Error heartbeat_error() { return Error("no heartbeat received from server for too long"); }
Error channels_exhausted_error() {
  return Error("the maximum number of channels for this connection has been reached");
}
Error invalid_channel_error(uint16_t channel) { return Error("invalid channel: " + std::to_string(channel)); }
Error invalid_connection_state_error(std::string_view state) {
  return Error("invalid connection state: " + std::string(state));
}
Error invalid_channel_state_error(std::string_view state) {
  return Error("invalid channel state: " + std::string(state));
}

std::size_t default_pool_size() {
  // Counted once: the CPUs this process may run on, not the machine's.
  static const std::size_t size = [] {
    std::size_t cpus = 0;
    cpu_set_t set;
    CPU_ZERO(&set);
    // A failed call, as when the kernel's CPU mask does not fit `cpu_set_t`, leaves zero here and
    // so falls through to the standard library's count.
    if (sched_getaffinity(0, sizeof(set), &set) == 0) cpus = static_cast<std::size_t>(CPU_COUNT(&set));
    if (cpus == 0) cpus = std::thread::hardware_concurrency();
    // That count may be zero too, so the floor of one keeps the result at two or more; four usable
    // CPUs give 8.
    return std::max<std::size_t>(cpus, 1) * 2;
  }();
  return size;
}

}  // namespace platform::amqp
