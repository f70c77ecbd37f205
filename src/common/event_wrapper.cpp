#include "common/event_wrapper.hpp"

#include <openssl/rand.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <random>

#include <boost/uuid/uuid.hpp>
#include <boost/uuid/uuid_io.hpp>

namespace common {

namespace {

void fill_random(std::array<uint8_t, 16>& bytes) {
  // OpenSSL keeps a DRBG per thread, seeded and reseeded from the OS.
  if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) == 1) return;
  // The DRBG failing means the OS source failed too; the kernel's device is
  // the last resort, so an event never goes without an id.
  thread_local std::random_device device;
  for (size_t i = 0; i < bytes.size(); i += 4) {
    uint32_t word = device();
    for (size_t j = 0; j < 4; ++j) bytes[i + j] = static_cast<uint8_t>(word >> (8 * j));
  }
}

}  // namespace

EventChannel make_event_channel() {
  auto [tx, rx] = platform::runtime::unbounded_channel<GenericOtelEventPayload>();
  return EventChannel{std::move(tx), std::move(rx)};
}

std::string new_span_id() {
  std::array<uint8_t, 16> b;
  fill_random(b);
  boost::uuids::uuid id;
  std::memcpy(id.data, b.data(), b.size());
  id.data[6] = static_cast<uint8_t>((id.data[6] & 0x0f) | 0x40);  // version 4
  id.data[8] = static_cast<uint8_t>((id.data[8] & 0x3f) | 0x80);  // RFC 4122 variant
  return boost::uuids::to_string(id);
}

EventWrapper EventWrapper::create_child_event(EventName name) const {
  GenericOtelEventPayload child = payload_;
  child.parent_span_id = payload_.span_id;
  child.span_id = new_span_id();
  child.name = to_string(name);
  child.started_at_ms = now_ms();
  return EventWrapper(std::move(child), sender_);
}

platform::Status EventWrapper::end_and_send_event(std::optional<std::string> error,
                                                  bool is_trace_terminating) const {
  GenericOtelEventPayload sent = payload_;
  sent.error = std::move(error);
  sent.ended_at_ms = now_ms();
  sent.is_trace_terminating = is_trace_terminating;
  return sender_.send(std::move(sent));
}

}  // namespace common
