#pragma once
// URLs that reach a log line, an event or an error text show only where they
// point: scheme://host:port. Secrets ride in every other part: the broker
// password in the user info, RPC API keys in the query and, with hosted
// providers, in the path (`https://host/v2/<key>`). So user info is dropped
// and whatever followed the authority (path, query, fragment) is replaced by
// the marker "/...": `https://user:pw@host:443/v2/key?x=1` shows as
// `https://host:443/...`. A URL that ends at its authority, or with a lone
// "/", stays as it is. When an '@' follows the authority the user info may
// hold an unescaped delimiter, and nothing of the authority is shown either:
// `scheme://...`.

#include <string>
#include <string_view>

namespace platform {

// The marker that stands for a removed path, query or fragment.
inline constexpr std::string_view kRedactedPath = "/...";

std::string redact_url(std::string_view url);

}  // namespace platform
