#pragma once
// The one debug-text formatter of the program: quoted, escaped texts, records
// as `Name { field: value, ... }`, members with values as `Name(value)`,
// optionals as `None` / `Some(value)`, lists as `[a, b]`. Field values passed
// in are already debug texts, so the builders nest.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace platform::debug {

// "text" with \" \\ \n \r \t \0 escaped and other non-printing characters
// as \u{hex}. Invalid UTF-8 bytes show as the replacement character.
std::string quote(std::string_view text);
void quote_to(std::string& out, std::string_view text);

class Struct {
 public:
  explicit Struct(std::string_view name);
  Struct& field(std::string_view name, std::string_view debug_text);
  // `Name { a: x, b: y }`, or `Name` when there are no fields.
  std::string finish();

 private:
  std::string out_;
  bool any_ = false;
};

// `Name(a, b)`; `Name` alone when `values` is empty.
std::string tuple(std::string_view name, std::initializer_list<std::string_view> values);
std::string tuple(std::string_view name, const std::vector<std::string>& values);

// `[a, b]`
std::string list(const std::vector<std::string>& debug_texts);

std::string none();
std::string some(std::string_view debug_text);
inline std::string option_quoted(const std::optional<std::string>& text) { return text ? some(quote(*text)) : none(); }

// `[1, 2, 3]` for a byte array, as the system prints raw bytes.
std::string bytes(const uint8_t* data, size_t len);

// Decodes one UTF-8 code point at text[i] into `cp`; returns its length, or 0
// when the bytes there are not a well-formed sequence (overlong forms,
// surrogates and values past U+10FFFF included).
size_t decode_utf8(std::string_view text, size_t i, uint32_t& cp);

}  // namespace platform::debug
