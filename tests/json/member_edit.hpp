#pragma once
// Test texts edited in place: one member's value of a JSON object replaced.

#include <string>
#include <string_view>

namespace json_test {

// `text` with the value of the first member named `key` replaced by `value`.
inline std::string replace_member(std::string text, std::string_view key, std::string_view value) {
  std::string needle = "\"" + std::string(key) + "\":";
  auto at = text.find(needle) + needle.size();
  auto end = at;
  int depth = 0;
  for (; end < text.size(); ++end) {
    char c = text[end];
    if (c == '[' || c == '{') ++depth;
    if (c == ']' || c == '}') {
      if (depth == 0) break;
      --depth;
    }
    if (c == ',' && depth == 0) break;
  }
  text.replace(at, end - at, value);
  return text;
}

}  // namespace json_test
