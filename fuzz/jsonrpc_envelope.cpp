// The JSON-RPC envelope of a Quorix answer and its error object, as the
// transport reads an HTTP body (rpc_client::read_answer: the bounds, "error"
// with the typed data of -32002 and -32005, else "result"), then the result
// readers of the calls this file's sibling targets leave out: the latest
// blockhash, a sent transaction's signature and the cross-chain submissions.
// The first byte picks the result reader.

#include "cross_chain_primitives/cross_chain_response.hpp"
#include "fuzz.hpp"
#include "platform/json/read.hpp"
#include "rpc_client/http_sender.hpp"
#include "rpc_client_api/response.hpp"
#include "sdk/hash.hpp"
#include "sdk/signature.hpp"

namespace {

namespace json = platform::json;

void read_result(uint8_t which, const json::Value& result) {
  switch (which % 3) {
    case 0: {
      auto r = json::read<rpc_client_api::Response<rpc_client_api::RpcBlockhash>>(result);
      if (r) (void)sdk::Hash::from_str(r->value.blockhash);
      break;
    }
    case 1: {
      auto r = json::read<std::string>(result);
      if (!r) break;
      auto signature = sdk::Signature::from_str(*r);
      if (signature) FUZZ_CHECK(signature->display() == *r, "a signature's text reads back as itself");
      break;
    }
    default: {
      auto r = json::read<rpc_client_api::Response<cross_chain_primitives::CrossChainResponse>>(result);
      (void)r;
      break;
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::quiet_logs();
  fuzz::Input in(data, size);
  const uint8_t which = in.byte();
  auto answer = rpc_client::read_answer(in.rest_text());
  if (!answer) {
    // The texts that reach log lines and events.
    (void)answer.error().display();
    (void)answer.error().debug();
    return 0;
  }
  read_result(which, *answer);
  return 0;
}
