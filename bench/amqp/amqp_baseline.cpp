/*
 * Publishes one body `count` times over a single blocking connection and stops at the first
 * failure with an Error. The URI is parsed, then the socket is opened and logged in, and only then
 * does the loop run, with a channel opened and closed around each publish. A unique_ptr owns the
 * connection state, so the early returns free it too.
 */
#include "amqp_baseline.hpp"

#include <amqp.h>
#include <amqp_framing.h>
#include <amqp_tcp_socket.h>

#include <memory>
#include <vector>

namespace ostrel_bench {
namespace {

platform::Error reply_error(const char* step, const amqp_rpc_reply_t& r) {
  std::string text = step;
  if (r.reply_type == AMQP_RESPONSE_LIBRARY_EXCEPTION) {
    text += ": ";
    text += amqp_error_string2(r.library_error);
  } else if (r.reply_type == AMQP_RESPONSE_SERVER_EXCEPTION) {
    text += ": refused by the broker";
  }
  return platform::Error(text);
}

}  // namespace

platform::Status bare_publish_loop(const std::string& url, const std::string& exchange, const std::string& body,
                                   std::size_t count, const std::string& routing_key) {
  // amqp_parse_url cuts the string up in place and leaves `info` pointing into it, so this
  // writable copy has to outlive the login.
  std::vector<char> buf(url.begin(), url.end());
  buf.push_back('\0');
  amqp_connection_info info;
  amqp_default_connection_info(&info);
  if (amqp_parse_url(buf.data(), &info) != AMQP_STATUS_OK) return platform::Error("invalid AMQP URI");

  std::unique_ptr<amqp_connection_state_t_, int (*)(amqp_connection_state_t)> conn(amqp_new_connection(),
                                                                                   amqp_destroy_connection);
  amqp_socket_t* socket = amqp_tcp_socket_new(conn.get());
  if (!socket || amqp_socket_open(socket, info.host, info.port) != AMQP_STATUS_OK) {
    return platform::Error("cannot connect to the broker");
  }
  auto login = amqp_login(conn.get(), info.vhost, 0, 131072, 0, AMQP_SASL_METHOD_PLAIN, info.user, info.password);
  if (login.reply_type != AMQP_RESPONSE_NORMAL) return reply_error("login", login);

  amqp_basic_properties_t props{};
  props._flags = 0;
  amqp_bytes_t payload{body.size(), const_cast<char*>(body.data())};
  for (std::size_t i = 0; i < count; ++i) {
    const amqp_channel_t ch = 1;
    amqp_channel_open(conn.get(), ch);
    if (auto r = amqp_get_rpc_reply(conn.get()); r.reply_type != AMQP_RESPONSE_NORMAL) {
      return reply_error("channel.open", r);
    }
    int rc = amqp_basic_publish(conn.get(), ch, amqp_cstring_bytes(exchange.c_str()),
                                amqp_cstring_bytes(routing_key.c_str()), 1, 0, &props, payload);
    if (rc != AMQP_STATUS_OK) return platform::Error(std::string("basic.publish: ") + amqp_error_string2(rc));
    // A publish gets no reply of its own, so a channel error such as a missing exchange comes to
    // light while this call waits for the broker. It also frees channel 1 for the next round.
    auto closed = amqp_channel_close(conn.get(), ch, AMQP_REPLY_SUCCESS);
    if (closed.reply_type != AMQP_RESPONSE_NORMAL) return reply_error("channel.close", closed);
    amqp_maybe_release_buffers(conn.get());
  }
  amqp_connection_close(conn.get(), AMQP_REPLY_SUCCESS);
  return {};
}

}  // namespace ostrel_bench
