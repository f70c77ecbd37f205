#pragma once
// Structured log lines on standard output, one per event:
//   2026-01-02T03:04:05.123456Z  INFO common::poller: message name="text" n=3
// Time is UTC with microseconds, the level right-aligned in five characters,
// then the target, a colon and the fields in order: `message` bare, every other
// field as name=value. Colour is on unless NO_COLOR is non-empty. The level
// filter comes from OSTREL_LOG (`info`, `common::poller=debug,warn`, ...);
// without a valid directive only ERROR lines are written.
//
// Field values (the message included) often carry text from peers: answer
// bodies, node error messages, program logs. So one event is always one line
// and no value can forge another line or send terminal escapes: the writer
// shows control characters (C0, DEL, C1) in a value as \n, \r, \t, \0 or
// \u{hex} and bytes that are not UTF-8 as \x{hex}; valid UTF-8 and the
// backslash stay as they are. A value is cut once its written form reaches
// kMaxFieldBytes, with the marker " [... N more bytes]" (N bytes of the value
// not written); no line the worker builds from its own texts comes near that.
// The time, level, target, field names and colour codes are the writer's own
// and are not touched.

#include <cstddef>
#include <functional>
#include <initializer_list>
#include <string>
#include <string_view>

namespace platform::log {

enum class Level : int { Trace = 0, Debug = 1, Info = 2, Warn = 3, Error = 4 };

inline constexpr const char* kFilterVariable = "OSTREL_LOG";
// The most a single field value may take in a line.
inline constexpr size_t kMaxFieldBytes = 8192;

struct Field {
  std::string_view name;
  std::string value;  // written as it stands (already in display or debug form)
  // Bytes of the value that follow `value` but were never built, for a value
  // too long to be shown whole: the cut marker counts them too.
  size_t left_out = 0;
};

// The bare `message` field.
Field message(std::string text);
// name="escaped text": a text value in its debug form.
Field text(std::string_view name, std::string_view value);
// name=value with `value` written as given (a display or debug text).
Field raw(std::string_view name, std::string value);

bool enabled(Level level, std::string_view target);
void write(Level level, std::string_view target, std::initializer_list<Field> fields);

// Reads OSTREL_LOG and NO_COLOR; call once after the .env file is loaded.
void init_from_env();
// Replaces the filter with the given directives (same grammar as OSTREL_LOG).
void set_filter(std::string_view directives);
void set_color(bool on);
// Redirects finished lines (without the trailing newline); empty restores stdout.
void set_sink(std::function<void(std::string_view)> sink);

// Formats one line without writing it; `micros_since_epoch` stamps it.
std::string format_line(long long micros_since_epoch, Level level, std::string_view target,
                        std::initializer_list<Field> fields, bool color);

inline void error(std::string_view target, std::string msg) {
  if (enabled(Level::Error, target)) write(Level::Error, target, {message(std::move(msg))});
}
inline void warn(std::string_view target, std::string msg) {
  if (enabled(Level::Warn, target)) write(Level::Warn, target, {message(std::move(msg))});
}
inline void info(std::string_view target, std::string msg) {
  if (enabled(Level::Info, target)) write(Level::Info, target, {message(std::move(msg))});
}
inline void debug(std::string_view target, std::string msg) {
  if (enabled(Level::Debug, target)) write(Level::Debug, target, {message(std::move(msg))});
}
inline void trace(std::string_view target, std::string msg) {
  if (enabled(Level::Trace, target)) write(Level::Trace, target, {message(std::move(msg))});
}

}  // namespace platform::log
