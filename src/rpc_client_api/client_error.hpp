#pragma once
// The error of every Quorix RPC client operation and of its transport.
//
// client_error::Error = the method of the failed call (once the client has
// attached it) + an ErrorKind saying what failed. Node-reported errors arrive
// as RpcError::RpcResponseError with the node's code, message and a typed
// detail. Both text forms are observable (the pool logs them):
//
//   display: the kind's text alone, never the method
//     Io / Http / Json / SigningError / TransactionError: the carried error's text
//     Middleware: "Middleware: {}"          Custom: "Custom: {}"
//     RpcRequestError: "RPC request error: {}"
//     RpcResponseError: "RPC response error {code}: {message}; {detail}"
//     ParseError: "parse error: expected {}" ForUser: the text alone
//     detail: "{n} log messages:\n" then "  {line}\n" per line for a preflight
//             failure with logs; nothing otherwise
//   debug: Error { request: Some(GetTransaction), kind: RpcError(ForUser("..")) }

#include <cassert>
#include <cstdint>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

#include "platform/core/error.hpp"
#include "platform/core/result.hpp"
#include "rpc_client_api/request.hpp"
#include "rpc_client_api/response.hpp"
#include "sdk/signer.hpp"
#include "sdk/transaction_error.hpp"

namespace rpc_client_api {

struct RpcErrorDetail {
  struct Empty {};
  struct SendTransactionPreflightFailure {
    RpcSimulateTransactionResult result{};
  };
  struct NodeUnhealthy {
    std::optional<uint64_t> num_slots_behind{};
  };

  std::variant<Empty, SendTransactionPreflightFailure, NodeUnhealthy> value;

  static RpcErrorDetail empty() { return {}; }
  static RpcErrorDetail preflight_failure(RpcSimulateTransactionResult result);
  static RpcErrorDetail node_unhealthy(std::optional<uint64_t> num_slots_behind);

  std::string display() const;
  // Empty, SendTransactionPreflightFailure(..), NodeUnhealthy { num_slots_behind: Some(3) }
  std::string debug() const;
};

struct RpcError {
  struct RpcRequestError {
    std::string text{};
  };
  struct RpcResponseError {
    int64_t code = 0;
    std::string message{};
    RpcErrorDetail data{};
  };
  struct ParseError {
    std::string text{};
  };
  struct ForUser {
    std::string text{};
  };

  std::variant<RpcRequestError, RpcResponseError, ParseError, ForUser> value;

  static RpcError request_error(std::string text);
  static RpcError response_error(int64_t code, std::string message, RpcErrorDetail data);
  static RpcError parse_error(std::string text);
  static RpcError for_user(std::string text);

  const RpcResponseError* response() const { return std::get_if<RpcResponseError>(&value); }

  std::string display() const;
  std::string debug() const;
};

namespace client_error {

// An error of the I/O, HTTP or JSON facility, kept as its texts.
struct FacilityError {
  std::string message{};     // the display text
  std::string debug_text{};  // `Error("..")`, or the parse error's own form
  int status = 0;            // Http: the status of an answer outside 2xx; else 0

  static FacilityError from(const platform::Error& error, int status = 0);
};

// What failed. Io, Http, Middleware and Json carry the error of the facility
// that raised it (its message is the text shown, its payload is not kept).
class ErrorKind {
 public:
  enum class Tag : uint8_t { Io, Http, Middleware, RpcError, Json, SigningError, TransactionError, Custom };

  static ErrorKind io(platform::Error error);
  static ErrorKind http(platform::Error error);
  // An answer whose status is outside 2xx, with the HTTP client's status text.
  static ErrorKind http_status(int status, platform::Error error);
  static ErrorKind middleware(platform::Error error);
  static ErrorKind rpc(RpcError error);
  static ErrorKind json(platform::Error error);
  static ErrorKind signing(sdk::SignerError error);
  static ErrorKind transaction(sdk::TransactionError error);
  static ErrorKind custom(std::string text);

  Tag tag() const { return tag_; }
  // The carried value of that kind, or nullptr.
  const FacilityError* facility_error() const;  // Io, Http, Middleware, Json
  const RpcError* rpc_error() const;
  const sdk::SignerError* signer_error() const;
  const sdk::TransactionError* transaction_error() const;
  const std::string* custom_text() const;

  std::string display() const;
  // `Http(..)`, `RpcError(..)`, `Custom("..")`, ...
  std::string debug() const;

 private:
  using Payload = std::variant<FacilityError, RpcError, sdk::SignerError, sdk::TransactionError, std::string>;
  ErrorKind(Tag tag, Payload payload) : tag_(tag), payload_(std::move(payload)) {}

  Tag tag_;
  Payload payload_;
};

class Error {
 public:
  // Any kind, or a value wrapped in its kind, makes an error without request.
  Error(ErrorKind kind) : kind_(std::move(kind)) {}
  Error(RpcError error) : kind_(ErrorKind::rpc(std::move(error))) {}

  const std::optional<RpcRequest>& request() const { return request_; }
  const ErrorKind& kind() const { return kind_; }

  // The same kind with `request` attached (replacing any earlier one).
  Error with_request(RpcRequest request) && {
    request_ = request;
    return std::move(*this);
  }

  // The node's own error, when it is one.
  const RpcError::RpcResponseError* response_error() const {
    const RpcError* e = kind_.rpc_error();
    return e ? e->response() : nullptr;
  }

  std::string display() const { return kind_.display(); }
  std::string debug() const;

  // A general error value with the display text as message and this error as
  // its payload, for callers that hand errors on as platform::Error.
  platform::Error to_error() const;

 private:
  std::optional<RpcRequest> request_{};
  ErrorKind kind_;
};

// A value or a client error.
template <class T>
using Result = platform::Result<T, Error>;

}  // namespace client_error
}  // namespace rpc_client_api
