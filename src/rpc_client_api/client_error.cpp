/*
 * Builds the client's error values and renders them as text. The factories put a value into its
 * variant alternative and, for ErrorKind, also set the tag that says what failed. A
 * platform::Error is cut down to two strings and a status on the way in, so later rendering works
 * from stored text alone. display and debug then descend through the same nesting, from ErrorKind
 * to RpcError to its detail, and each inner value renders itself.
 */
#include "rpc_client_api/client_error.hpp"

#include "platform/core/debug.hpp"
#include "platform/json/parse.hpp"

namespace rpc_client_api {
namespace {

namespace dbg = platform::debug;

// Merges several lambdas into one callable for std::visit. No lambda passed to it below is
// generic, so a variant alternative without its own lambda fails to compile instead of being
// skipped.
template <class... F>
struct Overload : F... {
  using F::operator()...;
};
template <class... F>
Overload(F...) -> Overload<F...>;

// The debug form of an error raised by the I/O, HTTP or JSON facility: a
// parse error with its position, otherwise its message.
std::string facility_debug(const platform::Error& e) {
  // The parse error has to be rendered here, because FacilityError stores strings only and the
  // payload with the position is gone afterwards.
  if (const auto* p = e.payload<platform::json::ParseError>()) return p->debug();
  return dbg::tuple("Error", {dbg::quote(e.message())});
}

}  // namespace

RpcErrorDetail RpcErrorDetail::preflight_failure(RpcSimulateTransactionResult result) {
  RpcErrorDetail d;
  d.value = SendTransactionPreflightFailure{std::move(result)};
  return d;
}

// An absent count stays distinct from zero: debug shows None for the first and Some(0) for the
// second, while display shows neither.
RpcErrorDetail RpcErrorDetail::node_unhealthy(std::optional<uint64_t> num_slots_behind) {
  RpcErrorDetail d;
  d.value = NodeUnhealthy{num_slots_behind};
  return d;
}

// Only a preflight failure with at least one log line yields text; other details, including an
// unhealthy node, give an empty string. Logs "a" and "b" give "2 log messages:\n  a\n  b\n", with
// a newline after the last line too.
std::string RpcErrorDetail::display() const {
  const auto* failure = std::get_if<SendTransactionPreflightFailure>(&value);
  if (!failure || !failure->result.logs || failure->result.logs->empty()) return {};
  const auto& logs = *failure->result.logs;
  std::string out = std::to_string(logs.size()) + " log messages:\n";
  for (const auto& line : logs) {
    out += "  ";
    out += line;
    out += '\n';
  }
  return out;
}

std::string RpcErrorDetail::debug() const {
  return std::visit(Overload{
                        [](const Empty&) { return std::string("Empty"); },
                        [](const SendTransactionPreflightFailure& f) {
                          return dbg::tuple("SendTransactionPreflightFailure", {f.result.debug()});
                        },
                        [](const NodeUnhealthy& n) {
                          return dbg::Struct("NodeUnhealthy")
                              .field("num_slots_behind",
                                     n.num_slots_behind ? dbg::some(std::to_string(*n.num_slots_behind)) : dbg::none())
                              .finish();
                        },
                    },
                    value);
}

// Three of the four alternatives hold nothing but a text, so the struct named here is what decides
// the prefix that display adds later.
RpcError RpcError::request_error(std::string text) { return RpcError{RpcRequestError{std::move(text)}}; }
RpcError RpcError::response_error(int64_t code, std::string message, RpcErrorDetail data) {
  return RpcError{RpcResponseError{code, std::move(message), std::move(data)}};
}
RpcError RpcError::parse_error(std::string text) { return RpcError{ParseError{std::move(text)}}; }
RpcError RpcError::for_user(std::string text) { return RpcError{ForUser{std::move(text)}}; }

std::string RpcError::display() const {
  return std::visit(Overload{
                        [](const RpcRequestError& e) { return "RPC request error: " + e.text; },
                        [](const RpcResponseError& e) {
                          // The "; " is written whether or not the detail has text. Code -32005
                          // with message "behind" and an unhealthy-node detail reads "RPC response
                          // error -32005: behind; ", ending in a space.
                          return "RPC response error " + std::to_string(e.code) + ": " + e.message + "; " +
                                 e.data.display();
                        },
                        [](const ParseError& e) { return "parse error: expected " + e.text; },
                        [](const ForUser& e) { return e.text; },
                    },
                    value);
}

std::string RpcError::debug() const {
  return std::visit(Overload{
                        [](const RpcRequestError& e) { return dbg::tuple("RpcRequestError", {dbg::quote(e.text)}); },
                        [](const RpcResponseError& e) {
                          return dbg::Struct("RpcResponseError")
                              .field("code", std::to_string(e.code))
                              .field("message", dbg::quote(e.message))
                              .field("data", e.data.debug())
                              .finish();
                        },
                        [](const ParseError& e) { return dbg::tuple("ParseError", {dbg::quote(e.text)}); },
                        [](const ForUser& e) { return dbg::tuple("ForUser", {dbg::quote(e.text)}); },
                    },
                    value);
}

namespace client_error {

// Takes both texts while the platform::Error is still at hand. The status stays 0 unless the
// caller passes one, which only http_status does.
FacilityError FacilityError::from(const platform::Error& error, int status) {
  return FacilityError{error.message(), facility_debug(error), status};
}

// The constructor is private, so these factories are where a tag gets paired with its payload
// type. Io, Http, Middleware and Json share FacilityError, which is why the tag is needed beside
// the variant. A new factory must keep the pairing, since display and debug rely on it.
ErrorKind ErrorKind::io(platform::Error error) { return ErrorKind(Tag::Io, FacilityError::from(error)); }
ErrorKind ErrorKind::http(platform::Error error) { return ErrorKind(Tag::Http, FacilityError::from(error)); }
// Shares Tag::Http with http(), so a caller tells the two apart by the status: http_status(503, e)
// stores 503, http(e) stores 0.
ErrorKind ErrorKind::http_status(int status, platform::Error error) {
  return ErrorKind(Tag::Http, FacilityError::from(error, status));
}
ErrorKind ErrorKind::middleware(platform::Error error) {
  return ErrorKind(Tag::Middleware, FacilityError::from(error));
}
ErrorKind ErrorKind::rpc(RpcError error) { return ErrorKind(Tag::RpcError, std::move(error)); }
ErrorKind ErrorKind::json(platform::Error error) { return ErrorKind(Tag::Json, FacilityError::from(error)); }
ErrorKind ErrorKind::signing(sdk::SignerError error) { return ErrorKind(Tag::SigningError, std::move(error)); }
ErrorKind ErrorKind::transaction(sdk::TransactionError error) {
  return ErrorKind(Tag::TransactionError, std::move(error));
}
ErrorKind ErrorKind::custom(std::string text) { return ErrorKind(Tag::Custom, std::move(text)); }

// The accessors test the payload type, not the tag. A non-null result here therefore leaves four
// possible kinds, and tag() tells which one it is.
const FacilityError* ErrorKind::facility_error() const { return std::get_if<FacilityError>(&payload_); }
const RpcError* ErrorKind::rpc_error() const { return std::get_if<RpcError>(&payload_); }
const sdk::SignerError* ErrorKind::signer_error() const { return std::get_if<sdk::SignerError>(&payload_); }
const sdk::TransactionError* ErrorKind::transaction_error() const {
  return std::get_if<sdk::TransactionError>(&payload_);
}
const std::string* ErrorKind::custom_text() const { return std::get_if<std::string>(&payload_); }

// Dereferences the accessors without a null check, which holds because each tag was set together
// with its payload type. Only Middleware and Custom add a prefix at this level.
std::string ErrorKind::display() const {
  switch (tag_) {
    case Tag::Io:
    case Tag::Http:
    case Tag::Json: return facility_error()->message;
    case Tag::Middleware: return "Middleware: " + facility_error()->message;
    case Tag::RpcError: return rpc_error()->display();
    case Tag::SigningError: return signer_error()->display();
    case Tag::TransactionError: return transaction_error()->display();
    case Tag::Custom: return "Custom: " + *custom_text();
  }
  // Reached only if the tag is none of the enumerators. The switch has no default, so a compiler
  // can warn when a new Tag is not handled.
  return {};
}

// Facility errors insert debug_text as it is, because facility_debug has already quoted and
// wrapped it; quoting again would escape it twice. The custom text is still raw and is quoted
// here.
std::string ErrorKind::debug() const {
  switch (tag_) {
    case Tag::Io: return dbg::tuple("Io", {facility_error()->debug_text});
    case Tag::Http: return dbg::tuple("Http", {facility_error()->debug_text});
    case Tag::Middleware: return dbg::tuple("Middleware", {facility_error()->debug_text});
    case Tag::RpcError: return dbg::tuple("RpcError", {rpc_error()->debug()});
    case Tag::Json: return dbg::tuple("Json", {facility_error()->debug_text});
    case Tag::SigningError: return dbg::tuple("SigningError", {signer_error()->debug()});
    case Tag::TransactionError: return dbg::tuple("TransactionError", {transaction_error()->debug()});
    case Tag::Custom: return dbg::tuple("Custom", {dbg::quote(*custom_text())});
  }
  return {};
}

// The request shows as None until with_request has attached one, so an error printed straight from
// the transport does not name its method.
std::string Error::debug() const {
  return dbg::Struct("Error")
      .field("request", request_ ? dbg::some(request_->debug()) : dbg::none())
      .field("kind", kind_.debug())
      .finish();
}

// The message leaves out the method, as display does, so a caller who needs the request or the
// kind has to read them from the payload.
platform::Error Error::to_error() const { return platform::Error::with_payload(display(), *this); }

}  // namespace client_error
}  // namespace rpc_client_api
