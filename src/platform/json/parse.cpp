#include "platform/json/parse.hpp"

#include "platform/core/debug.hpp"

namespace platform::json {

std::string ParseError::display() const {
  return message + " at line " + std::to_string(line) + " column " + std::to_string(column);
}

std::string ParseError::debug() const {
  return "Error(" + platform::debug::quote(message) + ", line: " + std::to_string(line) +
         ", column: " + std::to_string(column) + ")";
}

void line_column(std::string_view text, std::size_t offset, std::size_t& line, std::size_t& column) {
  if (offset > text.size()) offset = text.size();
  line = 1;
  std::size_t start = 0;
  for (std::size_t i = 0; i < offset; ++i) {
    if (text[i] == '\n') {
      ++line;
      start = i + 1;
    }
  }
  column = offset - start;
}

platform::Error error_at_offset(std::string_view text, std::size_t offset, std::string cause) {
  ParseError pe;
  pe.message = std::move(cause);
  line_column(text, offset, pe.line, pe.column);
  std::string shown = pe.display();
  return platform::Error::with_payload(std::move(shown), std::move(pe));
}

platform::Result<Value> parse(std::string_view text, const ParseOptions&) {
  // Placeholder until the reader lands.
  return error_at_offset(text, 0, "EOF while parsing a value");
}

}  // namespace platform::json
