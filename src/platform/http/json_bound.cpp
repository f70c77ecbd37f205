/*
 * Counts values by their openers in one pass that tracks string and escape state; `[1,"a,b"]`
 * gives 3, as the comma inside the string does not count.
 */
#include "platform/http/json_bound.hpp"

namespace platform::http {

std::size_t json_values_at_most(std::string_view text) {
  std::size_t count = 1;
  bool in_string = false;
  bool escaped = false;
  for (char c : text) {
    if (in_string) {
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    if (c == '"') {
      in_string = true;
    } else if (c == ',' || c == '[' || c == '{') {
      ++count;
    }
  }
  return count;
}

}  // namespace platform::http
