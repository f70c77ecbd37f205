#include "platform/core/dotenv.hpp"

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <map>
#include <system_error>

namespace platform::dotenv {
namespace {

bool is_key_start(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_'; }
bool is_key_char(char c) { return is_key_start(c) || (c >= '0' && c <= '9'); }
bool is_blank(char c) { return c == ' ' || c == '\t'; }

// The longest value a line may give, after substitution: the kernel's bound
// on one environment string handed to a program (MAX_ARG_STRLEN). A longer
// one is a malformed line, and no value is ever built past it.
constexpr size_t kMaxValueBytes = 131072;

// Appends `piece` unless the value would then be longer than the bound.
bool append(std::string& out, std::string_view piece) {
  if (out.size() > kMaxValueBytes || piece.size() > kMaxValueBytes - out.size()) return false;
  out += piece;
  return true;
}

// A cursor over the whole text: quoted values may run over line ends, so the
// reader cannot work on single lines.
class Reader {
 public:
  Reader(std::string_view text, const Lookup& lookup) : s_(text), lookup_(lookup) {
    if (s_.substr(0, 3) == "\xEF\xBB\xBF") pos_ = 3;  // a UTF-8 byte-order mark
  }

  Parsed run() {
    Parsed out;
    while (!at_end()) {
      size_t line = line_;
      std::optional<Entry> entry;
      if (!statement(entry)) {
        out.error_line = line;
        break;
      }
      if (entry) {
        earlier_.emplace(entry->key, entry->value);  // the first definition counts
        out.entries.push_back(std::move(*entry));
      }
    }
    return out;
  }

 private:
  bool at_end() const { return pos_ >= s_.size(); }
  char peek(size_t ahead = 0) const { return pos_ + ahead < s_.size() ? s_[pos_ + ahead] : '\0'; }
  bool at_line_end() const {
    return at_end() || peek() == '\n' || (peek() == '\r' && (pos_ + 1 == s_.size() || peek(1) == '\n'));
  }
  void skip_blanks() {
    while (!at_end() && is_blank(peek())) ++pos_;
  }
  // Consumes the line end (or nothing at the end of the text).
  void end_line() {
    if (peek() == '\r') ++pos_;
    if (peek() == '\n') ++pos_, ++line_;
  }
  void skip_comment() {
    while (!at_line_end()) ++pos_;
  }
  char take() {
    char c = s_[pos_++];
    if (c == '\n') ++line_;
    return c;
  }

  // One line, or one entry whose quoted value spans several lines. False when
  // malformed; `entry` stays empty for blank and comment lines.
  bool statement(std::optional<Entry>& entry) {
    skip_blanks();
    if (at_line_end()) return end_line(), true;
    if (peek() == '#') return skip_comment(), end_line(), true;

    std::string key = read_key();
    if (key == "export" && is_blank(peek())) {
      skip_blanks();
      key = read_key();
    }
    if (key.empty()) return false;
    skip_blanks();
    if (peek() != '=') return false;
    ++pos_;
    skip_blanks();

    std::string value;
    if (peek() == '\'') {
      if (!single_quoted(value)) return false;
    } else if (peek() == '"') {
      if (!double_quoted(value)) return false;
    } else {
      if (!unquoted(value)) return false;
    }
    skip_blanks();
    if (peek() == '#') skip_comment();
    if (!at_line_end()) return false;  // something after the closing quote
    end_line();
    entry = Entry{std::move(key), std::move(value)};
    return true;
  }

  std::string read_key() {
    size_t start = pos_;
    if (!is_key_start(peek())) return {};
    while (!at_end() && is_key_char(peek())) ++pos_;
    return std::string(s_.substr(start, pos_ - start));
  }

  bool single_quoted(std::string& out) {
    ++pos_;
    while (!at_end()) {
      char c = take();
      if (c == '\'') return true;
      if (c == '\0' || !append(out, {&c, 1})) return false;
    }
    return false;  // unterminated
  }

  bool double_quoted(std::string& out) {
    ++pos_;
    while (!at_end()) {
      char c = take();
      if (c == '"') return true;
      if (c == '\0') return false;
      if (c == '\\') {
        if (at_end()) return false;
        char e = take();
        if (e == '\0') return false;  // setenv would cut the value there
        bool kept = true;
        switch (e) {
          case 'n': kept = append(out, "\n"); break;
          case 'r': kept = append(out, "\r"); break;
          case 't': kept = append(out, "\t"); break;
          case '"':
          case '\\':
          case '$': kept = append(out, {&e, 1}); break;
          default: kept = append(out, "\\") && append(out, {&e, 1}); break;  // unknown escapes stay as written
        }
        if (!kept) return false;
        continue;
      }
      if (c == '$') {
        if (!substitute(out)) return false;
        continue;
      }
      if (!append(out, {&c, 1})) return false;
    }
    return false;  // unterminated
  }

  bool unquoted(std::string& out) {
    while (!at_line_end()) {
      char c = peek();
      if (c == '#' && (out.empty() || is_blank(out.back()))) break;  // trailing comment
      if (c == '\0') return false;
      ++pos_;
      if (c == '$') {
        if (!substitute(out)) return false;
        continue;
      }
      // Blanks may yet be trimmed, so only what follows them counts; they are
      // the file's own bytes, never more than it holds.
      if (is_blank(c) || c == '\r') {
        out += c;
      } else if (!append(out, {&c, 1})) {
        return false;
      }
    }
    while (!out.empty() && (is_blank(out.back()) || out.back() == '\r')) out.pop_back();
    return out.size() <= kMaxValueBytes;
  }

  // After a '$': `{NAME}` or `NAME` is replaced by its value; a '$' before
  // anything else stays a '$'. False when malformed or past the bound.
  bool substitute(std::string& out) {
    std::string name;
    if (peek() == '{') {
      ++pos_;
      name = read_key();
      if (name.empty() || peek() != '}') return false;
      ++pos_;
    } else if (is_key_start(peek())) {
      name = read_key();
    } else {
      return append(out, "$");
    }
    if (auto v = lookup_ ? lookup_(name) : std::nullopt) return append(out, *v);
    if (auto it = earlier_.find(name); it != earlier_.end()) return append(out, it->second);
    return true;
  }

  std::string_view s_;
  const Lookup& lookup_;
  size_t pos_ = 0;
  size_t line_ = 1;
  std::map<std::string, std::string> earlier_;
};

std::optional<std::string> from_environment(const std::string& name) {
  if (const char* v = std::getenv(name.c_str())) return std::string(v);
  return std::nullopt;
}

}  // namespace

Parsed parse(std::string_view text, const Lookup& lookup) { return Reader(text, lookup).run(); }

std::optional<std::filesystem::path> load_from(const std::filesystem::path& start) {
  namespace fs = std::filesystem;
  std::error_code ec;
  fs::path dir = fs::absolute(start, ec);
  if (ec) return std::nullopt;
  dir = dir.lexically_normal();
  if (!dir.has_filename() && dir != dir.root_path()) dir = dir.parent_path();  // "a/b/" -> "a/b"

  while (true) {
    fs::path candidate = dir / ".env";
    if (fs::is_regular_file(candidate, ec)) {
      std::ifstream in(candidate, std::ios::binary);
      if (!in) return std::nullopt;
      std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      if (in.bad()) return std::nullopt;
      Lookup lookup = from_environment;
      for (const auto& e : parse(text, lookup).entries) ::setenv(e.key.c_str(), e.value.c_str(), 0);
      return candidate;
    }
    fs::path parent = dir.parent_path();
    if (parent == dir || parent.empty()) return std::nullopt;
    dir = std::move(parent);
  }
}

std::optional<std::filesystem::path> load() {
  std::error_code ec;
  auto cwd = std::filesystem::current_path(ec);
  if (ec) return std::nullopt;
  return load_from(cwd);
}

}  // namespace platform::dotenv
