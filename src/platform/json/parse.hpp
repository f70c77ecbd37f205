#pragma once
// Reading JSON text into a generic Value.
//
// The whole text is one JSON value; whitespace (space, tab, line feed,
// carriage return) may stand around it, anything else after it fails with
// "trailing characters". Strings must be valid UTF-8 without raw control
// characters; escapes are decoded (\uXXXX with surrogate pairs; lone
// surrogates and unknown escapes are refused). Nesting deeper than kMaxDepth
// arrays/objects fails with "recursion limit exceeded".
//
// Every failure is a platform::Error whose message is the cause followed by
// " at line {} column {}" (line 1-based; column counts the bytes of that line
// read when reading stopped) and whose payload is a ParseError with the three
// parts. Syntax messages: "EOF while parsing a value", "EOF while parsing a
// list", "EOF while parsing an object", "EOF while parsing a string",
// "expected `:`", "expected `,` or `]`", "expected `,` or `}`", "expected
// value", "expected ident", "key must be a string", "trailing comma",
// "trailing characters", "invalid number", "number out of range", "invalid
// escape", "invalid unicode code point", "lone leading surrogate in hex
// escape", "unexpected end of hex escape", "control character
// (\u0000-\u001F) found while parsing a string", "recursion limit exceeded".

#include <cstddef>
#include <string>
#include <string_view>

#include "platform/core/result.hpp"
#include "platform/json/value.hpp"

namespace platform::json {

inline constexpr std::size_t kMaxDepth = 128;

// What an object with a key written twice becomes.
enum class DuplicateKeys {
  // Every member is kept, in order; typed record readers then refuse a
  // repeated key of their own with "duplicate field `{}`".
  keep_all,
  // One member per key, in the place where the key first stood, holding the
  // last value (the generic value of the Quorix RPC transport).
  last_wins,
  // The parse fails with "duplicate field `{}`" at the second key.
  refuse,
};

struct ParseOptions {
  DuplicateKeys duplicate_keys = DuplicateKeys::keep_all;
  // Keep source positions in the values. Typed readers use them for line and
  // column, and read a value that has them the way a text reader would (an
  // array record with too many elements fails with "trailing characters"
  // rather than "invalid length {}, expected fewer elements in array").
  // A transport that parses first and reads later turns this off.
  bool keep_positions = true;
};

// A failure located in a JSON text.
struct ParseError {
  std::string message;  // the cause alone, without the position
  std::size_t line = 0;
  std::size_t column = 0;

  // "{message} at line {line} column {column}"
  std::string display() const;
  // Error("{message}", line: {line}, column: {column}), the message quoted.
  std::string debug() const;
};

platform::Result<Value> parse(std::string_view text, const ParseOptions& options = {});

// Line and column of a byte offset of `text`, counted the way parse errors are:
// line = 1 + line feeds before `offset`, column = bytes between the last line
// feed before `offset` and `offset`.
void line_column(std::string_view text, std::size_t offset, std::size_t& line, std::size_t& column);

// The error for `cause` at byte offset `offset` of `text`: message with the
// position appended and a ParseError payload.
platform::Error error_at_offset(std::string_view text, std::size_t offset, std::string cause);

}  // namespace platform::json
