#include "platform/core/redact.hpp"

namespace platform {

std::string redact_url(std::string_view url) {
  std::string_view scheme, rest = url;
  if (auto scheme_end = url.find("://"); scheme_end != std::string_view::npos) {
    scheme = url.substr(0, scheme_end + 3);
    rest = url.substr(scheme_end + 3);
  }
  const auto authority_end = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, authority_end);
  const std::string_view tail = authority_end == std::string_view::npos ? std::string_view{}
                                                                        : rest.substr(authority_end);
  std::string out(scheme);
  // A password with a raw '/', '?' or '#' would put part of it in front of
  // the delimiter: show no authority at all then.
  if (tail.find('@') != std::string_view::npos) {
    out += "...";
    return out;
  }
  if (auto at = authority.rfind('@'); at != std::string_view::npos) authority = authority.substr(at + 1);
  out += authority;
  if (tail == "/") {
    out += tail;
  } else if (!tail.empty()) {
    out += kRedactedPath;
  }
  return out;
}

}  // namespace platform
