#include "transaction_status_client_types/reading.hpp"

namespace transaction_status_client_types::detail {

namespace json = platform::json;

platform::Status read_record_fields_in(ReadSetting setting, const json::Value& v, const json::Record& record,
                                       std::span<const json::FieldRef> fields) {
  if (setting == ReadSetting::generic || !v.is_array() || !record.accepts_array) {
    return json::read_record_fields(v, record, fields);
  }
  // A buffered sequence: every field in order, a defaulted one may be left
  // out at the end; the surplus is only looked at once all fields are read.
  const json::Array& a = v.as_array();
  for (std::size_t i = 0; i < fields.size(); ++i) {
    const json::FieldRef& f = fields[i];
    if (i < a.size()) {
      auto st = f.read(f.self, a[i]);
      if (!st) return st;
    } else if (f.presence != json::Presence::defaulted) {
      return json::invalid_length(v, i,
                                  "struct " + std::string(record.name) + " with " + std::to_string(fields.size()) +
                                      (fields.size() == 1 ? " element" : " elements"));
    }
  }
  if (a.size() > fields.size()) {
    return json::invalid_length(
        v, a.size(), std::to_string(fields.size()) + (fields.size() == 1 ? " element" : " elements") + " in sequence");
  }
  return {};
}

std::string debug_value(const json::Value& v) {
  switch (v.kind()) {
    case json::Kind::null: return "Null";
    case json::Kind::boolean: return v.as_bool() ? "Bool(true)" : "Bool(false)";
    case json::Kind::u64: return "Number(" + std::to_string(v.as_u64()) + ")";
    case json::Kind::i64: return "Number(" + std::to_string(v.as_i64()) + ")";
    case json::Kind::f64: return "Number(" + json::format_double(v.as_f64()) + ")";
    case json::Kind::string: return "String(" + platform::debug::quote(v.as_string()) + ")";
    case json::Kind::array: {
      std::string out = "Array [";
      bool first = true;
      for (const auto& e : v.as_array()) {
        if (!first) out += ", ";
        first = false;
        out += debug_value(e);
      }
      return out + "]";
    }
    case json::Kind::object: {
      std::string out = "Object {";
      bool first = true;
      for (const auto& m : v.as_object()) {
        if (!first) out += ", ";
        first = false;
        out += platform::debug::quote(m.key);
        out += ": ";
        out += debug_value(m.value);
      }
      return out + "}";
    }
  }
  return {};
}

}  // namespace transaction_status_client_types::detail
