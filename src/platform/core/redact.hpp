#pragma once
// URLs that reach a log line, an event or an error text keep only
// scheme://host:port/path: user info (the broker password) and the query
// (RPC API keys) are dropped. Text that is not a URL comes back unchanged
// up to its first '?' and without anything before an '@' in its authority.

#include <string>
#include <string_view>

namespace platform {

std::string redact_url(std::string_view url);

}  // namespace platform
