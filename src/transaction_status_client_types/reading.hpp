#pragma once
// Reading helpers shared by the account and transaction-status readers.
//
// The node's answers are read in one of two settings, which differ only in
// how a record's array form with too many elements is refused:
//  - generic: the value the transport built, read directly (an account of
//    getAccountInfo, the parts of a simulation result): too many elements fail
//    like any record of the JSON layer ("fewer elements in array");
//  - buffered: a value held whole before its reading (an alternative of an
//    untagged union, the flattened transaction part of a getTransaction
//    answer): the elements are read first, then the surplus fails with
//    "invalid length {total}, expected {N} elements in sequence".

#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/core/debug.hpp"
#include "platform/core/result.hpp"
#include "platform/json/read.hpp"
#include "platform/json/value.hpp"
#include "sdk/instruction_error.hpp"

namespace transaction_status_client_types {

// The same two settings as the SDK's error readers.
using ReadSetting = sdk::JsonSetting;

namespace detail {

// A record in the given setting; objects and other kinds are read as the JSON
// layer reads every record.
platform::Status read_record_fields_in(ReadSetting setting, const platform::json::Value& v,
                                       const platform::json::Record& record,
                                       std::span<const platform::json::FieldRef> fields);

template <class... F>
platform::Status read_record_in(ReadSetting setting, const platform::json::Value& v,
                                const platform::json::Record& record, const F&... fields) {
  const platform::json::FieldRef refs[] = {fields.ref()...};
  return read_record_fields_in(setting, v, record, std::span<const platform::json::FieldRef>(refs, sizeof...(F)));
}

// A JSON array read element by element with `reader`; anything else fails
// with "invalid type: {found}, expected a sequence".
template <class T, class R>
platform::Status read_list(const platform::json::Value& v, std::vector<T>& out, R&& reader) {
  if (!v.is_array()) return platform::json::invalid_type(v, "a sequence");
  const platform::json::Array& a = v.as_array();
  out.clear();
  out.resize(a.size());
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto st = reader(a[i], out[i]);
    if (!st) return st;
  }
  return {};
}

// The debug form of an uninterpreted JSON value: `Null`, `Bool(true)`,
// `Number(5)`, `String("x")`, `Array [..]`, `Object {"k": ..}`.
std::string debug_value(const platform::json::Value& v);

// `[a, b]` of debug texts made by `f`.
template <class T, class F>
std::string debug_list(const std::vector<T>& items, F&& f) {
  std::vector<std::string> texts;
  texts.reserve(items.size());
  for (const auto& item : items) texts.push_back(f(item));
  return platform::debug::list(texts);
}

}  // namespace detail
}  // namespace transaction_status_client_types
