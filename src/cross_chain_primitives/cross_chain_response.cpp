#include "cross_chain_primitives/cross_chain_response.hpp"

namespace cross_chain_primitives {
namespace {

constexpr std::string_view kNames[] = {"Submitted",     "ValidationFailed", "Duplicate",
                                       "InvalidFormat", "InternalError",    "CantProcess"};

}  // namespace

std::string_view debug(CrossChainResponse r) { return kNames[static_cast<size_t>(r)]; }

std::optional<CrossChainResponse> cross_chain_response_from_name(std::string_view name) {
  for (size_t i = 0; i < std::size(kNames); ++i) {
    if (kNames[i] == name) return static_cast<CrossChainResponse>(i);
  }
  return std::nullopt;
}

}  // namespace cross_chain_primitives
