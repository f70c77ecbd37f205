/*
 * Turns command-line words and environment variables into a checked PollerConfig, or into an error
 * carrying the exit status and text to print. One static table drives everything: option names,
 * variable names and help text are all derived from its rows, so registering an option and looking
 * it up later cannot disagree. CLI11 only splits the words and stores them as strings; precedence,
 * number conversion and error wording are handled here afterwards. Options must therefore be
 * registered on the app and the words parsed before values are extracted. Parsing reports failure
 * as a result, and only the outermost loader prints it and ends the process.
 */
#include "common/poller_config.hpp"

#include <CLI/CLI.hpp>

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <limits>

#include "platform/core/debug.hpp"
#include "platform/core/dotenv.hpp"
#include "platform/core/redact.hpp"

// POSIX leaves this declaration to the program; the array holds "NAME=value" strings and ends with
// a null pointer.
extern char** environ;

namespace common {
namespace {

constexpr const char* kCommand = "ostrel";
constexpr const char* kGroup = "PollerConfig";
// Registered without leading dashes, which is how CLI11 knows a positional argument.
constexpr const char* kPositional = "NETWORK";

// One row of the option table; the long option and the variable follow from
// the field name.
struct OptionRow {
  std::string_view field;
  // This text never sets a value: the effective defaults are the member initialisers of
  // PollerConfig. Changing one, such as "10" for prefetch_count, means changing the other too.
  std::string_view default_text;  // shown in the help; empty: none shown
  bool list = false;
  bool positional = false;
};

// Rows are registered in this order. A setting read by the extractor needs a row here, because the
// lookup aborts the process on an unknown field.
constexpr OptionRow kTable[] = {
    {"chain_id", ""},
    {"amqp_url", kDefaultAmqpUrl},
    {"prefetch_count", "10"},
    {"exchange_name", ""},
    {"queue_name", ""},
    {"fetch_tx_max_retry_count", "3"},
    {"quorix_rpc_urls", "", true},
    {"network", "devnet", false, true},
    {"quorix_rpc_retry_max_attempts", "3"},
    {"quorix_rpc_retry_delay", "1"},
    {"external_rpc_retry_max_attempts", "3"},
    {"external_rpc_retry_initial_delay", "1000"},
    {"external_rpc_url", kDefaultExternalRpcUrl},
    {"contract_address", "\"\""},
    {"event_queue", "\"\""},
    {"event_exchange", "\"\""},
    {"betterstack_health_url", "\"\""},
    {"sweep_keypair", "\"\""},
    {"relayer_api_url", "\"\""},
};

// chain_id becomes --chain-id.
std::string long_option(std::string_view field) {
  std::string s = "--";
  for (char c : field) s += c == '_' ? '-' : c;
  return s;
}

std::string env_name(std::string_view field) {
  std::string s;
  // Plain ASCII arithmetic, so the result does not depend on the locale: chain_id becomes
  // CHAIN_ID, with digits and underscores kept.
  for (char c : field) s += static_cast<char>(c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c);
  return s;
}

const OptionRow& option_row(std::string_view field) {
  for (const auto& s : kTable)
    if (s.field == field) return s;
  std::abort();  // a field missing from the table is a programming error
}

// Registration and lookup both go through this name; if they differed, the lookup would find no
// option and silently fall back to the variable or the default.
std::string option_name(const OptionRow& s) { return s.positional ? kPositional : long_option(s.field); }

// `--chain-id <CHAIN_ID>`, as usage texts name an option.
std::string display_name(const OptionRow& s) {
  if (s.positional) return "<" + env_name(s.field) + ">";
  return long_option(s.field) + " <" + env_name(s.field) + ">";
}

// A URL of nothing but blanks names no endpoint, as the empty text does: it
// takes the empty text's meaning (off, or refused at start) instead of
// failing on every request.
void blank_is_empty(std::string& url) {
  // The range from tab to carriage return covers the five ASCII control blanks. Text with any
  // other character is left exactly as written, including blanks around it.
  if (std::all_of(url.begin(), url.end(), [](char c) { return c == ' ' || (c >= '\t' && c <= '\r'); })) url.clear();
}

// One value as it was found, before conversion.
struct Raw {
  std::string text;
  // Lets an error message name the variable, since the user may not have typed the bad value.
  bool from_env = false;
};

// Applies the precedence of command line over variable for one field at a time. It keeps
// references only, so the app and the environment map must outlive it.
class Extractor {
 public:
  Extractor(const CLI::App& app, const PollerConfig::Env& env) : app_(app), env_(env) {}

  std::optional<Raw> single(std::string_view field) const {
    const OptionRow& s = option_row(field);
    if (const CLI::Option* opt = app_.get_option_no_throw(option_name(s)); opt && opt->count() > 0) {
      const auto& results = opt->results();
      if (!results.empty()) return Raw{results.front(), false};
    }
    // A variable set to the empty text still counts as found, so it replaces a text default and is
    // an error for a number.
    if (auto it = env_.find(env_name(field)); it != env_.end()) return Raw{it->second, true};
    // Tells the caller that nothing was given, which is different from an empty value; the default
    // then stays.
    return std::nullopt;
  }

  // Command-line occurrences win over the variable as a whole.
  std::vector<std::string> list(std::string_view field) const {
    std::vector<std::string> pieces;
    const OptionRow& s = option_row(field);
    const CLI::Option* opt = app_.get_option_no_throw(option_name(s));
    if (opt && opt->count() > 0) {
      // Two occurrences "a,b" and "c" give the pieces a, b, c in that order.
      for (const auto& r : opt->results()) cut_at_commas(r, pieces);
    } else if (auto it = env_.find(env_name(field)); it != env_.end()) {
      cut_at_commas(it->second, pieces);
    }
    return pieces;
  }

  // Writes to out only after every check has passed, so a failed conversion leaves the earlier
  // value in place.
  template <class T>
  platform::Status number(std::string_view field, T& out, T minimum = 0) const {
    auto raw = single(field);
    if (!raw) return {};  // the default stays
    const std::string& v = raw->text;
    const char* reason = nullptr;
    T parsed{};
    if (v.empty()) {
      reason = "a number is required, not the empty text";
    } else if (!std::all_of(v.begin(), v.end(), [](char c) { return c >= '0' && c <= '9'; })) {
      // Checking the digits first keeps the messages apart: "-5" or "12x" is reported as not
      // decimal, and what reaches the conversion can fail only by being too large.
      reason = "not a decimal number (only the digits 0-9 are allowed)";
    } else {
      auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), parsed);
      // For a 16-bit field "70000" ends here, while "65535" passes.
      if (ec == std::errc::result_out_of_range || end != v.data() + v.size()) reason = range_text<T>();
    }
    // Skipped when a reason is already set, so an out-of-range value, which leaves parsed at zero,
    // is not also reported as too small.
    if (!reason && parsed < minimum) reason = minimum_reason(field);
    if (reason) return invalid(field, *raw, reason);
    out = parsed;
    return {};
  }

  platform::Status required_number(std::string_view field, uint32_t& out) const {
    // Presence is tested separately because number() treats a missing value as success and would
    // leave the default of 0. A value that is present but empty passes this test and gets the
    // message from number().
    if (!single(field))
      return platform::Error("the following required argument was not provided: " + std::string(field));
    return number(field, out);
  }

 private:
  // Keeps empty pieces: "a,,b" gives three pieces, and the empty text gives one empty piece.
  static void cut_at_commas(const std::string& value, std::vector<std::string>& out) {
    size_t start = 0;
    while (true) {
      size_t comma = value.find(',', start);
      // At the last piece comma is npos, so the length is far beyond the end and substr stops at
      // the end of the text.
      out.push_back(value.substr(start, comma - start));
      if (comma == std::string::npos) break;
      start = comma + 1;
    }
  }

  template <class T>
  static const char* range_text() {
    // The text is chosen by the largest value of the type. The last branch assumes 64 bits, so a
    // field of another width needs a branch of its own.
    if constexpr (std::numeric_limits<T>::max() == 65535) return "out of range: the largest value is 65535";
    else if constexpr (std::numeric_limits<T>::max() == 4294967295u)
      return "out of range: the largest value is 4294967295";
    else return "out of range: the largest value is 18446744073709551615";
  }

  static const char* minimum_reason(std::string_view field) {
    if (field == "prefetch_count")
      return "must be at least 1: with 0 the broker would deliver without limit while no task may start, "
             "so every message would be taken and none processed";
    return "too small";
  }

  // Only numeric settings reach here, so the value shown is no secret.
  static platform::Error invalid(std::string_view field, const Raw& raw, const char* reason) {
    std::string msg =
        "invalid value " + platform::debug::quote(raw.text) + " for '" + display_name(option_row(field)) + "'";
    // Without this note a user could search the command line for a value that came from the
    // environment.
    if (raw.from_env) msg += " (from the environment variable " + env_name(field) + ")";
    msg += ": ";
    msg += reason;
    return platform::Error(std::move(msg));
  }

  const CLI::App& app_;
  const PollerConfig::Env& env_;
};

std::string usage_line(const CLI::App& app) {
  CLI::Formatter formatter;
  return formatter.make_usage(&app, kCommand);
}

// The short message becomes the error's own message, while the payload holds the full text to
// print with status 2. The full text is built first because the message is moved afterwards.
platform::Error usage_error(const CLI::App& app, std::string message) {
  std::string text = "error: " + message + "\n\n" + usage_line(app) + "\nFor more information, try '--help'.\n";
  return platform::Error::with_payload(std::move(message), ParseExit{2, std::move(text)});
}

// CLI11's texts for a wrong number of values name the option and count; say
// what was wrong in the terms of the table instead.
std::string mismatch_text(const CLI::ArgumentMismatch& e) {
  std::string_view what = e.what();
  for (const auto& s : kTable) {
    std::string prefix = option_name(s) + ":";
    if (!what.starts_with(prefix)) continue;
    // This and the next test depend on CLI11's wording; if neither matches, CLI11's own text is
    // returned unchanged.
    if (what.find("At Most") != std::string_view::npos)
      return "the argument '" + display_name(s) + "' cannot be used multiple times";
    if (what.ends_with("missing")) return "a value is required for '" + display_name(s) + "' but none was supplied";
  }
  return std::string(what);
}

// CLI11 reads `--name=` as `--name` and then takes the next word as its value;
// the empty text is what was written, so it is passed on as a word of its own.
std::vector<std::string> split_empty_assignments(const std::vector<std::string>& args) {
  std::vector<std::string> out;
  bool options_done = false;
  for (const auto& a : args) {
    // After a bare "--" the words are operands, so one that looks like an assignment is passed on
    // untouched.
    if (!options_done && a == "--") options_done = true;
    // The size test demands at least one character of name, and the position test demands that the
    // only equals sign is the last character. "--queue-name=" is split, while "--queue-name=a=" is
    // left alone.
    if (!options_done && a.size() > 3 && a.starts_with("--") && a.back() == '=' && a.find('=') == a.size() - 1) {
      out.push_back(a.substr(0, a.size() - 1));
      out.emplace_back();
      continue;
    }
    out.push_back(a);
  }
  return out;
}

}  // namespace

void PollerConfig::augment_args(CLI::App& app) {
  for (const auto& s : kTable) {
    std::string env = env_name(s.field);
    std::string text = s.positional ? "" : "<" + env + "> ";
    text += "(env: " + env + ")";
    // Only the help says so: the option is not marked required in CLI11, since that would refuse a
    // run that supplies the chain id through its variable. The extraction enforces it instead.
    if (s.field == "chain_id") text += " [required]";
    if (!s.default_text.empty()) text += " [default: " + std::string(s.default_text) + "]";
    if (s.list) text += " [comma-separated, repeatable]";

    // No target variable is bound, so CLI11 keeps the raw strings and does no conversion of its
    // own.
    CLI::Option* opt = app.add_option(option_name(s));
    opt->group(kGroup)->option_text(text);
    // Each occurrence takes exactly one word; only the list may repeat.
    opt->expected(1);
    // With Throw, a second occurrence of a single-valued option raises ArgumentMismatch, which
    // mismatch_text rewords as "cannot be used multiple times".
    opt->multi_option_policy(s.list ? CLI::MultiOptionPolicy::TakeAll : CLI::MultiOptionPolicy::Throw);
  }
}

// Fields are read in a fixed order and the first bad one ends the extraction, so a user with
// several mistakes sees one at a time.
platform::Result<PollerConfig> PollerConfig::from_arg_matches(const CLI::App& app, const Env& env) {
  Extractor x(app, env);
  PollerConfig c;
  auto text = [&](std::string_view field, std::string& out) {
    // Assigns only when something was given, which is how the initialisers of PollerConfig act as
    // defaults.
    if (auto raw = x.single(field)) out = std::move(raw->text);
  };
  auto url = [&](std::string_view field, std::string& out) {
    text(field, out);
    blank_is_empty(out);
  };
  auto optional_text = [&](std::string_view field, std::optional<std::string>& out) {
    // An empty value gives an optional that holds the empty text, not an unset one.
    if (auto raw = x.single(field)) out = std::move(raw->text);
  };

  if (auto s = x.required_number("chain_id", c.chain_id); !s) return std::move(s).error();
  text("amqp_url", c.amqp_url);
  // The type is spelled out because the literal 1 is an int and would conflict with the uint16_t
  // deduced from the field.
  if (auto s = x.number<uint16_t>("prefetch_count", c.prefetch_count, 1); !s) return std::move(s).error();
  optional_text("exchange_name", c.exchange_name);
  optional_text("queue_name", c.queue_name);
  if (auto s = x.number("fetch_tx_max_retry_count", c.fetch_tx_max_retry_count); !s) return std::move(s).error();
  c.quorix_rpc_urls = x.list("quorix_rpc_urls");
  // Runs before the check below so that blank pieces count as empty: " , " first becomes two empty
  // pieces and then the empty list.
  for (auto& u : c.quorix_rpc_urls) blank_is_empty(u);
  // Only empty pieces ("", ",,", " , ") name no endpoint at all: that is the
  // empty list, refused at start-up as such. Empty pieces beside a URL stay.
  if (std::all_of(c.quorix_rpc_urls.begin(), c.quorix_rpc_urls.end(), [](const auto& u) { return u.empty(); }))
    c.quorix_rpc_urls.clear();
  text("network", c.network);
  if (auto s = x.number("quorix_rpc_retry_max_attempts", c.quorix_rpc_retry_max_attempts); !s)
    return std::move(s).error();
  if (auto s = x.number("quorix_rpc_retry_delay", c.quorix_rpc_retry_delay); !s) return std::move(s).error();
  if (auto s = x.number("external_rpc_retry_max_attempts", c.external_rpc_retry_max_attempts); !s)
    return std::move(s).error();
  if (auto s = x.number("external_rpc_retry_initial_delay", c.external_rpc_retry_initial_delay); !s)
    return std::move(s).error();
  url("external_rpc_url", c.external_rpc_url);
  text("contract_address", c.contract_address);
  text("event_queue", c.event_queue);
  text("event_exchange", c.event_exchange);
  url("betterstack_health_url", c.betterstack_health_url);
  text("sweep_keypair", c.sweep_keypair);
  url("relayer_api_url", c.relayer_api_url);
  return c;
}

platform::Result<PollerConfig> PollerConfig::parse(const std::vector<std::string>& args, const Env& env) {
  CLI::App app{"", kCommand};
  augment_args(app);
  try {
    std::vector<std::string> words = split_empty_assignments(args);
    std::reverse(words.begin(), words.end());  // CLI11 takes the words from the back
    app.parse(words);
  } catch (const CLI::CallForHelp&) {
    // Help requests and mismatches derive from ParseError in CLI11, so their handlers must stay
    // above the general one, or asking for help would end as a usage error.
    return platform::Error::with_payload("help requested", ParseExit{0, app.help()});
  } catch (const CLI::CallForAllHelp&) {
    return platform::Error::with_payload("help requested", ParseExit{0, app.help()});
  } catch (const CLI::ArgumentMismatch& e) {
    return usage_error(app, mismatch_text(e));
  } catch (const CLI::ParseError& e) {
    return usage_error(app, e.what());
  } catch (const std::exception& e) {
    return usage_error(app, e.what());
  }
  auto config = from_arg_matches(app, env);
  if (!config) {
    // Formatted against a fresh copy of the command, as the parser's own errors are.
    CLI::App fresh{"", kCommand};
    augment_args(fresh);
    return usage_error(fresh, config.error().message());
  }
  return config;
}

PollerConfig::Env PollerConfig::process_env() {
  Env env;
  for (char** e = environ; e && *e; ++e) {
    std::string_view entry(*e);
    // Cuts at the first equals sign only, so "A=b=c" gives the name A and the value "b=c".
    auto eq = entry.find('=');
    if (eq == std::string_view::npos) continue;
    // If a name occurs twice, emplace keeps the first entry.
    env.emplace(std::string(entry.substr(0, eq)), std::string(entry.substr(eq + 1)));
  }
  return env;
}

PollerConfig PollerConfig::load(int argc, const char* const* argv) {
  // Must come before process_env() takes its snapshot, or variables loaded from the file would be
  // missing from it.
  platform::dotenv::load();
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
  auto config = parse(args, process_env());
  if (config) return std::move(config).value();

  const ParseExit* exit = config.error().payload<ParseExit>();
  // An error without a payload is treated as a usage error, and its bare message is printed.
  int status = exit ? exit->status : 2;
  const std::string& text = exit ? exit->text : config.error().message();
  // Help that was asked for goes to standard output, where it can be piped; errors go to standard
  // error.
  std::FILE* stream = status == 0 ? stdout : stderr;
  std::fwrite(text.data(), 1, text.size(), stream);
  std::fflush(stream);
  std::exit(status);
}

// The fields are listed by hand, so a new setting shows up only once it is added here, and one
// that holds a secret must be masked as the keypair is. The keypair's line still tells whether it
// is set: an empty one prints as empty quotes.
std::string PollerConfig::debug() const {
  namespace d = platform::debug;
  // Redaction comes before quoting, so the raw URL never reaches the output; broker and RPC URLs
  // can carry credentials.
  auto url = [](const std::string& u) { return d::quote(platform::redact_url(u)); };
  std::vector<std::string> urls;
  for (const auto& u : quorix_rpc_urls) urls.push_back(url(u));
  return d::Struct("PollerConfig")
      .field("chain_id", std::to_string(chain_id))
      .field("amqp_url", url(amqp_url))
      .field("prefetch_count", std::to_string(prefetch_count))
      .field("exchange_name", d::option_quoted(exchange_name))
      .field("queue_name", d::option_quoted(queue_name))
      .field("fetch_tx_max_retry_count", std::to_string(fetch_tx_max_retry_count))
      .field("quorix_rpc_urls", d::list(urls))
      .field("network", d::quote(network))
      .field("quorix_rpc_retry_max_attempts", std::to_string(quorix_rpc_retry_max_attempts))
      .field("quorix_rpc_retry_delay", std::to_string(quorix_rpc_retry_delay))
      .field("external_rpc_retry_max_attempts", std::to_string(external_rpc_retry_max_attempts))
      .field("external_rpc_retry_initial_delay", std::to_string(external_rpc_retry_initial_delay))
      .field("external_rpc_url", url(external_rpc_url))
      .field("contract_address", d::quote(contract_address))
      .field("event_queue", d::quote(event_queue))
      .field("event_exchange", d::quote(event_exchange))
      .field("betterstack_health_url", url(betterstack_health_url))
      .field("sweep_keypair", sweep_keypair.empty() ? d::quote("") : "<redacted>")
      .field("relayer_api_url", url(relayer_api_url))
      .finish();
}

}  // namespace common
