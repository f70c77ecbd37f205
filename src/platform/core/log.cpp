/*
 * Filters, formats and writes log lines over one shared State. set_filter turns a spec into
 * directives that enabled later checks a level and target against; write does not consult the
 * filter itself, so callers ask enabled first. A line is built by format_line, which passes each
 * value through append_field_value, and then goes to the sink or to stdout. Filter and output have
 * separate locks, so checking a level does not wait for a line being written.
 */
#include "platform/core/log.hpp"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <vector>

#include "platform/core/debug.hpp"

namespace platform::log {
namespace {

// One above Level::Error, so a threshold of kOff is out of reach for every level.
constexpr int kOff = 5;

struct Directive {
  std::string target;  // empty: the default level
  int level;
};

// mu guards directives and default_level, out_mu guards sink and keeps output lines whole; color
// is atomic and needs neither.
struct State {
  std::shared_mutex mu;
  std::vector<Directive> directives;  // longest target first
  int default_level = static_cast<int>(Level::Error);
  std::atomic<bool> color{true};
  std::mutex out_mu;
  std::function<void(std::string_view)> sink;
};

// Built on first use, which C++ makes thread-safe, so logging also works during static
// initialisation.
State& state() {
  static State s;
  return s;
}

// Ignores case. The empty result matters to set_filter, which then tries a bare word as a target.
std::optional<int> parse_level(std::string_view s) {
  std::string lower(s);
  for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (lower == "trace") return 0;
  if (lower == "debug") return 1;
  if (lower == "info") return 2;
  if (lower == "warn") return 3;
  if (lower == "error") return 4;
  if (lower == "off") return kOff;
  return std::nullopt;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

bool valid_target(std::string_view t) {
  if (t.empty()) return false;
  for (char c : t)
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == ':' || c == '-')) return false;
  return true;
}

// `target` matches a directive for `prefix` when it is that module or inside it.
bool target_matches(std::string_view target, std::string_view prefix) {
  // With prefix common::poll, the targets common::poll and common::poll::x match, but
  // common::poller does not, because what follows the prefix must be "::".
  if (target.size() < prefix.size() || target.substr(0, prefix.size()) != prefix) return false;
  return target.size() == prefix.size() || target.substr(prefix.size(), 2) == "::";
}

const char* level_text(Level l) {
  switch (l) {
    case Level::Trace: return "TRACE";
    case Level::Debug: return "DEBUG";
    case Level::Info: return " INFO";
    case Level::Warn: return " WARN";
    case Level::Error: return "ERROR";
  }
  return "ERROR";
}

const char* level_color(Level l) {
  switch (l) {
    case Level::Trace: return "\x1b[35m";
    case Level::Debug: return "\x1b[34m";
    case Level::Info: return "\x1b[32m";
    case Level::Warn: return "\x1b[33m";
    case Level::Error: return "\x1b[31m";
  }
  return "";
}

bool is_control(uint32_t cp) { return cp < 0x20 || cp == 0x7F || (cp >= 0x80 && cp < 0xA0); }

// Appends a field's value so that it stays inside its line and cannot steer
// a terminal: control characters (C0, DEL, C1) as \n, \r, \t, \0 or
// \u{hex}, bytes that are not UTF-8 as \x{hex}; everything else as it is.
// Once the field's output would pass kMaxFieldBytes the rest is dropped and
// a marker says how many bytes of the value were not written (`left_out`
// of them never given).
void append_field_value(std::string& line, std::string_view value, size_t left_out) {
  // The cap is measured from here, so the field name and earlier fields do not count towards it.
  const size_t start = line.size();
  size_t i = 0;
  while (i < value.size()) {
    uint32_t cp = 0;
    const size_t len = platform::debug::decode_utf8(value, i, cp);
    char esc[16];
    std::string_view piece;
    if (len == 0) {
      std::snprintf(esc, sizeof esc, "\\x{%x}", static_cast<unsigned>(static_cast<uint8_t>(value[i])));
      piece = esc;
    } else if (is_control(cp)) {
      switch (cp) {
        case '\n': piece = "\\n"; break;
        case '\r': piece = "\\r"; break;
        case '\t': piece = "\\t"; break;
        case 0: piece = "\\0"; break;
        default: std::snprintf(esc, sizeof esc, "\\u{%x}", static_cast<unsigned>(cp)); piece = esc;
      }
    } else {
      // A run of plain text, taken whole up to the cap.
      size_t end = i + len;
      // Only the first character of a run may be multi-byte. The run stops before the next control
      // or non-ASCII byte, which the outer loop then decodes afresh.
      while (end < value.size()) {
        const auto b = static_cast<uint8_t>(value[end]);
        if (b < 0x20 || b >= 0x7F) break;
        ++end;
      }
      piece = value.substr(i, end - i);
    }
    const size_t used = line.size() - start;
    // Each append is checked here first, so used never exceeds the cap and the subtraction below
    // cannot wrap. An escape that does not fit is dropped whole, as take stays 0 for it.
    if (used + piece.size() > kMaxFieldBytes) {
      // Cut plain text at the cap, on a character boundary.
      size_t take = 0;
      // Backs up off continuation bytes: with used at 8190 and a three-byte character next, take
      // goes from 2 to 0 and the character is left out.
      if (len != 0 && !is_control(cp)) {
        take = kMaxFieldBytes - used;
        while (take > 0 && take < piece.size() && (static_cast<uint8_t>(piece[take]) & 0xC0) == 0x80) --take;
        line.append(piece.substr(0, take));
      }
      line += " [... ";
      // Counts bytes of the value, not of its escaped form: 10000 plain letters with left_out 0
      // are cut at 8192 and reported as 1808 more bytes.
      line += std::to_string(value.size() - i - take + left_out);
      line += " more bytes]";
      return;
    }
    line.append(piece);
    // Advances by what was read, not by what was written: one byte for invalid input, the encoded
    // length for a control (two for C1), the whole run for plain text.
    i += len == 0 ? 1 : (is_control(cp) ? len : piece.size());
  }
  // The value itself fitted, but its builder had already left bytes out, so the marker is still
  // due.
  if (left_out > 0) {
    line += " [... ";
    line += std::to_string(left_out);
    line += " more bytes]";
  }
}

}  // namespace

Field message(std::string text) { return Field{"message", std::move(text)}; }
// Field keeps only a view of the name, so the name's storage must outlive the field.
Field text(std::string_view name, std::string_view value) { return Field{name, debug::quote(value)}; }
Field raw(std::string_view name, std::string value) { return Field{name, std::move(value)}; }

// Parses into locals and swaps the result in at the end, so readers never see a half-built filter.
// For "common::poller=debug,warn" the first part becomes a directive of level 1 and the second
// sets the default to 3. When several bare levels are given, the last one counts.
void set_filter(std::string_view spec) {
  std::vector<Directive> dirs;
  std::optional<int> def;
  while (!spec.empty()) {
    auto comma = spec.find(',');
    std::string_view part = trim(spec.substr(0, comma));
    spec = comma == std::string_view::npos ? std::string_view{} : spec.substr(comma + 1);
    if (part.empty()) continue;
    auto eq = part.find('=');
    if (eq == std::string_view::npos) {
      if (auto lvl = parse_level(part)) {
        def = *lvl;
      } else if (valid_target(part)) {
        dirs.push_back({std::string(part), 0});  // a bare target enables everything in it
      }
      continue;
    }
    auto target = trim(part.substr(0, eq));
    auto lvl = parse_level(trim(part.substr(eq + 1)));
    if (!lvl || !valid_target(target)) continue;  // invalid directives are skipped
    dirs.push_back({std::string(target), *lvl});
  }
  // enabled stops at the first match, so longer targets must come first to override their parents.
  // The sort is stable: of two directives for the same target, the earlier one wins.
  std::stable_sort(dirs.begin(), dirs.end(),
                   [](const Directive& a, const Directive& b) { return a.target.size() > b.target.size(); });
  auto& s = state();
  std::unique_lock lock(s.mu);
  s.directives = std::move(dirs);
  s.default_level = def.value_or(static_cast<int>(Level::Error));
}

void set_color(bool on) { state().color.store(on); }

void set_sink(std::function<void(std::string_view)> sink) {
  auto& s = state();
  std::lock_guard lock(s.out_mu);
  s.sink = std::move(sink);
}

void init_from_env() {
  const char* filter = std::getenv(kFilterVariable);
  // An unset variable is passed as an empty spec, which replaces any earlier filter with the Error
  // default.
  set_filter(filter ? filter : "");
  const char* no_color = std::getenv("NO_COLOR");
  set_color(!(no_color && *no_color));
}

bool enabled(Level level, std::string_view target) {
  auto& s = state();
  std::shared_lock lock(s.mu);
  // The first match decides alone, even when it refuses: under "common=off,info" the target
  // common::x stays silent at every level while others log from info up.
  for (const auto& d : s.directives)
    if (target_matches(target, d.target)) return static_cast<int>(level) >= d.level && d.level != kOff;
  return s.default_level != kOff && static_cast<int>(level) >= s.default_level;
}

std::string format_line(long long micros, Level level, std::string_view target, std::initializer_list<Field> fields,
                        bool color) {
  std::time_t secs = static_cast<std::time_t>(micros / 1000000);
  long long frac = micros % 1000000;
  // Division truncates towards zero, so times before 1970 need a borrow: -1 microsecond becomes
  // second -1 with fraction 999999.
  if (frac < 0) frac += 1000000, secs -= 1;
  std::tm tm{};
  gmtime_r(&secs, &tm);
  char ts[96];
  std::snprintf(ts, sizeof ts, "%04d-%02d-%02dT%02d:%02d:%02d.%06lldZ", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                tm.tm_hour, tm.tm_min, tm.tm_sec, frac);

  std::string line;
  line.reserve(96);
  if (color) {
    line += "\x1b[2m";
    line += ts;
    line += "\x1b[0m ";
    line += level_color(level);
    line += level_text(level);
    line += "\x1b[0m \x1b[2m";
    line += target;
    line += "\x1b[0m\x1b[2m:\x1b[0m";
  } else {
    line += ts;
    line += ' ';
    line += level_text(level);
    line += ' ';
    line += target;
    line += ':';
  }
  for (const auto& f : fields) {
    line += ' ';
    if (f.name == "message") {
      append_field_value(line, f.value, f.left_out);
    } else if (color) {
      line += "\x1b[3m";
      line += f.name;
      line += "\x1b[0m\x1b[2m=\x1b[0m";
      append_field_value(line, f.value, f.left_out);
    } else {
      line += f.name;
      line += '=';
      append_field_value(line, f.value, f.left_out);
    }
  }
  return line;
}

// The line is formatted before out_mu is taken, to keep the lock short. The sink runs with that
// lock held, so it must not log or call set_sink itself.
void write(Level level, std::string_view target, std::initializer_list<Field> fields) {
  auto now = std::chrono::system_clock::now();
  long long micros = std::chrono::duration_cast<std::chrono::microseconds>(now.time_since_epoch()).count();
  auto& s = state();
  std::string line = format_line(micros, level, target, fields, s.color.load());
  std::lock_guard lock(s.out_mu);
  if (s.sink) {
    s.sink(line);
    return;
  }
  line += '\n';
  std::fwrite(line.data(), 1, line.size(), stdout);
  // Flushes each line, since stdout is usually block-buffered when it is not a terminal.
  std::fflush(stdout);
}

}  // namespace platform::log
