#pragma once
// The optional `.env` file of the worker: KEY=VALUE lines merged into the
// process environment at start-up, where a variable that is already set keeps
// its value. Nothing here reports a failure: a missing, unreadable or
// malformed file changes nothing (a malformed line ends the file; the lines
// before it stay in effect).
//
// Line syntax:
//   # comment                        blank lines and comment lines are skipped
//   KEY=value                        trimmed; ` #` starts a trailing comment
//   export KEY=value                 the `export ` prefix is allowed
//   KEY='literal $text'              single quotes: no escapes, no substitution
//   KEY="a\n${OTHER} \$"             double quotes: \n \r \t \" \\ \$ escapes
// Keys are [A-Za-z_][A-Za-z0-9_]*. `$NAME` and `${NAME}` in unquoted and
// double-quoted values take the variable's current value (the environment,
// then earlier lines; empty when unset). Quoted values may span lines.
// A value longer than 128 KiB (131072 bytes) after substitution, or one that
// would hold a NUL byte, makes its line malformed.
//
// Loading calls setenv: do it before any thread starts.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace platform::dotenv {

struct Entry {
  std::string key;
  std::string value;
  bool operator==(const Entry&) const = default;
};

struct Parsed {
  std::vector<Entry> entries;        // the well-formed lines before any malformed one
  std::optional<size_t> error_line;  // 1-based line of the first malformed line
};

// Current value of a variable outside the text (normally the environment).
using Lookup = std::function<std::optional<std::string>(const std::string&)>;

// Reads `.env` text. Substitution consults `lookup` first, then earlier
// entries of the same text, so a value already in the environment wins as it
// will when the entries are applied.
Parsed parse(std::string_view text, const Lookup& lookup);

// Looks for a regular file named `.env` in `start` and then in each parent
// directory up to the root, reads the first one found and sets every variable
// it defines that is not set yet. Returns the file's path when one was read.
std::optional<std::filesystem::path> load_from(const std::filesystem::path& start);

// load_from() the working directory.
std::optional<std::filesystem::path> load();

}  // namespace platform::dotenv
