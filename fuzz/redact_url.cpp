// URL redaction (platform::redact_url) over any text. What comes out is the
// scheme, then either "..." or the host part with no user info, followed by
// nothing, "/" or the marker "/...": never a query, fragment or '@' after
// the scheme. Redacting twice changes nothing more.

#include "fuzz.hpp"
#include "platform/core/redact.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view url = fuzz::text({data, size});
  const std::string out = platform::redact_url(url);

  const size_t scheme_end = url.find("://");
  const size_t after_scheme = scheme_end == std::string_view::npos ? 0 : scheme_end + 3;
  FUZZ_CHECK(out.compare(0, after_scheme, url.substr(0, after_scheme)) == 0, "the scheme is kept");
  const std::string_view shown = std::string_view(out).substr(after_scheme);
  FUZZ_CHECK(shown.find_first_of("@?#") == std::string_view::npos, "no user info, query or fragment");
  if (shown != "...") {
    const size_t slash = shown.find('/');
    const std::string_view tail = slash == std::string_view::npos ? std::string_view{} : shown.substr(slash);
    FUZZ_CHECK(tail.empty() || tail == "/" || tail == platform::kRedactedPath, "nothing of the path is shown");
    const std::string_view host = shown.substr(0, slash);
    FUZZ_CHECK(url.find(host) != std::string_view::npos, "the host part is the URL's own");
  }
  FUZZ_CHECK(platform::redact_url(out) == out, "redaction is idempotent");
  return 0;
}
