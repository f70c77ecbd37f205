// Text and debug forms of the client errors: both reach the pool's log lines.
#include <gtest/gtest.h>

#include "platform/json/parse.hpp"
#include "rpc_client_api/client_error.hpp"
#include "sdk/signer.hpp"
#include "sdk/transaction_error.hpp"

namespace {

using namespace rpc_client_api;
using client_error::Error;
using client_error::ErrorKind;

// Pins the two text forms of a client error: display(), the readable text, and debug(), which
// spells out the nested structure. Errors are built from an RpcError or an ErrorKind, compared
// with fixed strings, then given a request through with_request to see where it shows. The last
// test turns a client error into a platform error and reads the original back from its payload.
// The preflight helper supplies a simulation failure whose logs vary while its unit count stays at
// 5.
RpcErrorDetail preflight(std::optional<std::vector<std::string>> logs) {
  RpcSimulateTransactionResult r;
  r.logs = std::move(logs);
  r.units_consumed = 5;
  return RpcErrorDetail::preflight_failure(std::move(r));
}

TEST(ClientErrorText, DisplayTable) {
  // A response error's text ends in "; " followed by whatever its detail adds. Logs A and B add "2
  // log messages:" and one indented line each, while absent logs, an empty log list, an empty
  // detail and a slot count add nothing. Custom and middleware kinds put a prefix before their
  // text; the http, json, io, signing and transaction kinds pass the inner text through unchanged.
  const std::pair<Error, std::string> cases[] = {
      {RpcError::request_error("boom"), "RPC request error: boom"},
      {RpcError::parse_error("Hash"), "parse error: expected Hash"},
      {RpcError::for_user("AccountNotFound: pubkey=abc"), "AccountNotFound: pubkey=abc"},
      {RpcError::response_error(-32005, "Node is behind", RpcErrorDetail::node_unhealthy(3)),
       "RPC response error -32005: Node is behind; "},
      {RpcError::response_error(7, "m", RpcErrorDetail::empty()), "RPC response error 7: m; "},
      {RpcError::response_error(-32002, "Transaction simulation failed", preflight(std::vector<std::string>{"A", "B"})),
       "RPC response error -32002: Transaction simulation failed; 2 log messages:\n  A\n  B\n"},
      {RpcError::response_error(-32002, "m", preflight(std::nullopt)), "RPC response error -32002: m; "},
      {RpcError::response_error(-32002, "m", preflight(std::vector<std::string>{})), "RPC response error -32002: m; "},
      {ErrorKind::custom("T"), "Custom: T"},
      {ErrorKind::middleware(platform::Error("T")), "Middleware: T"},
      {ErrorKind::http(platform::Error("error sending request for url (http://h/): refused")),
       "error sending request for url (http://h/): refused"},
      {ErrorKind::json(platform::Error("missing field `slot`")), "missing field `slot`"},
      {ErrorKind::io(platform::Error("broken pipe")), "broken pipe"},
      {ErrorKind::signing(sdk::SignerError(sdk::SignerError::Kind::NotEnoughSigners)),
       sdk::SignerError(sdk::SignerError::Kind::NotEnoughSigners).display()},
      {ErrorKind::transaction(sdk::TransactionError(sdk::TransactionError::Kind::AccountInUse)),
       sdk::TransactionError(sdk::TransactionError::Kind::AccountInUse).display()},
  };
  // The entries are const, so the second check below attaches its request to a copy and leaves the
  // table untouched.
  for (const auto& [error, text] : cases) {
    EXPECT_EQ(error.display(), text);
    // The method never shows in the text.
    EXPECT_EQ(Error(error).with_request(RpcRequest::GetTransaction).display(), text);
  }
}

TEST(ClientErrorText, DebugTable) {
  // The expected texts are raw strings, so a backslash in them is a real character. The input a"b
  // must therefore come out with its quote escaped, and the real line break in the second ForUser
  // input must come out as a backslash and an n. Optional members show as Some(...) or None, so a
  // slot count of 3 reads Some(3).
  const std::pair<Error, std::string> cases[] = {
      {RpcError::request_error("a\"b"), R"(Error { request: None, kind: RpcError(RpcRequestError("a\"b")) })"},
      {RpcError::parse_error("Hash"), R"(Error { request: None, kind: RpcError(ParseError("Hash")) })"},
      {RpcError::for_user("x\ny"), R"(Error { request: None, kind: RpcError(ForUser("x\ny")) })"},
      {RpcError::response_error(-32005, "behind", RpcErrorDetail::node_unhealthy(3)),
       R"(Error { request: None, kind: RpcError(RpcResponseError { code: -32005, message: "behind", data: NodeUnhealthy { num_slots_behind: Some(3) } }) })"},
      {RpcError::response_error(-32005, "behind", RpcErrorDetail::node_unhealthy(std::nullopt)),
       R"(Error { request: None, kind: RpcError(RpcResponseError { code: -32005, message: "behind", data: NodeUnhealthy { num_slots_behind: None } }) })"},
      {RpcError::response_error(1, "m", RpcErrorDetail::empty()),
       R"(Error { request: None, kind: RpcError(RpcResponseError { code: 1, message: "m", data: Empty }) })"},
      {RpcError::response_error(-32002, "m", preflight(std::vector<std::string>{"A"})),
       R"(Error { request: None, kind: RpcError(RpcResponseError { code: -32002, message: "m", data: SendTransactionPreflightFailure(RpcSimulateTransactionResult { err: None, logs: Some(["A"]), accounts: None, units_consumed: Some(5), return_data: None, inner_instructions: None, replacement_blockhash: None }) }) })"},
      {ErrorKind::custom("T"), R"(Error { request: None, kind: Custom("T") })"},
      {ErrorKind::http(platform::Error("refused")), R"(Error { request: None, kind: Http(Error("refused")) })"},
      {ErrorKind::json(platform::Error("missing field `slot`")),
       R"(Error { request: None, kind: Json(Error("missing field `slot`")) })"},
      {ErrorKind::signing(sdk::SignerError(sdk::SignerError::Kind::NotEnoughSigners)),
       "Error { request: None, kind: SigningError(" +
           sdk::SignerError(sdk::SignerError::Kind::NotEnoughSigners).debug() + ") }"},
  };
  // No entry has been given a request, which is why each expected text starts with "request:
  // None".
  for (const auto& [error, text] : cases) EXPECT_EQ(error.debug(), text);

  // A parse error with a position keeps it in the debug form.
  auto parsed = platform::json::parse("{");
  // The lone brace opens an object that is not closed, so parsing must fail; stopping here keeps
  // error() from being called on a success.
  ASSERT_FALSE(parsed.ok());
  // The expected text is built from the ParseError held as payload, not written out, so the test
  // ties the two debug forms together without fixing the position format.
  EXPECT_EQ(
      Error(ErrorKind::json(parsed.error())).debug(),
      "Error { request: None, kind: Json(" + parsed.error().payload<platform::json::ParseError>()->debug() + ") }");
}

TEST(ClientErrorText, RequestShowsOnlyInTheDebugFormAndIsReplaced) {
  Error e = Error(RpcError::parse_error("Hash")).with_request(RpcRequest::GetLatestBlockhash);
  EXPECT_EQ(e.debug(), R"(Error { request: Some(GetLatestBlockhash), kind: RpcError(ParseError("Hash")) })");
  // A second with_request replaces the first: GetLatestBlockhash is gone from the next text and
  // only the custom method remains.
  e = std::move(e).with_request(RpcRequest::custom("x"));
  EXPECT_EQ(e.debug(), R"(Error { request: Some(Custom { method: "x" }), kind: RpcError(ParseError("Hash")) })");
  // Changing the request must leave the kind as it was.
  EXPECT_EQ(e.kind().tag(), ErrorKind::Tag::RpcError);
}

TEST(ClientErrorText, GeneralErrorCarriesTheClientErrorAsPayload) {
  // The status number is stored beside the message, so callers can read 503 without searching the
  // text.
  const Error e = Error(ErrorKind::http_status(503, platform::Error("HTTP status server error (503)")))
                      .with_request(RpcRequest::GetAccountInfo);
  // The general error shows the kind's text alone, yet keeps the whole client error as a typed
  // payload, so the status and the request survive the conversion.
  const platform::Error general = e.to_error();
  EXPECT_EQ(general.display(), "HTTP status server error (503)");
  const auto* payload = general.payload<Error>();
  // The payload lookup yields a null pointer when the type does not match, so this must hold
  // before the pointer is used below.
  ASSERT_NE(payload, nullptr);
  EXPECT_EQ(payload->kind().facility_error()->status, 503);
  EXPECT_EQ(payload->request(), RpcRequest(RpcRequest::GetAccountInfo));
}

}  // namespace
