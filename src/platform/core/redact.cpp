#include "platform/core/redact.hpp"

namespace platform {

std::string redact_url(std::string_view url) {
  // Fragment and query may both carry tokens.
  auto cut = url.find_first_of("?#");
  if (cut != std::string_view::npos) url = url.substr(0, cut);
  auto scheme_end = url.find("://");
  std::string_view scheme, rest = url;
  if (scheme_end != std::string_view::npos) {
    scheme = url.substr(0, scheme_end + 3);
    rest = url.substr(scheme_end + 3);
  }
  auto path_start = rest.find('/');
  std::string_view authority = rest.substr(0, path_start);
  std::string_view path = path_start == std::string_view::npos ? std::string_view{} : rest.substr(path_start);
  auto at = authority.rfind('@');
  if (at != std::string_view::npos) authority = authority.substr(at + 1);
  std::string out;
  out.reserve(url.size());
  out += scheme;
  out += authority;
  out += path;
  return out;
}

}  // namespace platform
