#include "platform/json/read.hpp"

namespace platform::json {

std::string describe(const Value&) { return {}; }
std::string one_of(std::span<const std::string_view>) { return {}; }
platform::Error invalid_type(const Value&, std::string_view) { return platform::Error("todo"); }
platform::Error invalid_type(const Value&, std::string_view, std::string_view) { return platform::Error("todo"); }
platform::Error invalid_value(const Value&, std::string_view) { return platform::Error("todo"); }
platform::Error invalid_value(const Value&, std::string_view, std::string_view) { return platform::Error("todo"); }
platform::Error invalid_length(const Value&, std::size_t, std::string_view) { return platform::Error("todo"); }
platform::Error missing_field(const Value&, std::string_view) { return platform::Error("todo"); }
platform::Error duplicate_field(const Member&, std::string_view) { return platform::Error("todo"); }
platform::Error unknown_variant(const Value&, std::string_view, std::span<const std::string_view>) { return platform::Error("todo"); }
platform::Error unknown_field(const Value&, std::string_view, std::span<const std::string_view>) { return platform::Error("todo"); }
platform::Error custom(const Value&, std::string m) { return platform::Error(std::move(m)); }
platform::Status read_json(const Value&, bool&) { return platform::Error("todo"); }
platform::Status read_json(const Value&, double&) { return platform::Error("todo"); }
platform::Status read_json(const Value&, std::string&) { return platform::Error("todo"); }
platform::Status read_json(const Value& v, Value& out) { out = v; return {}; }
platform::Status read_u64(const Value&, std::uint64_t, std::string_view, std::uint64_t&) { return platform::Error("todo"); }
platform::Status read_i64(const Value&, std::int64_t, std::int64_t, std::string_view, std::int64_t&) { return platform::Error("todo"); }
platform::Error locate(std::string_view, platform::Error e) { return e; }
platform::Status read_record_fields(const Value&, const Record&, std::span<const FieldRef>) { return platform::Error("todo"); }
platform::Status Variant::unit() const { return platform::Error("todo"); }
platform::Result<const Value*> Variant::newtype() const { return platform::Error("todo"); }
platform::Result<const Value*> Variant::tuple() const { return platform::Error("todo"); }
platform::Result<const Value*> Variant::struct_variant() const { return platform::Error("todo"); }
platform::Result<Variant> read_variant(const Value&, std::span<const std::string_view>) { return platform::Error("todo"); }
platform::Result<std::size_t> read_unit_variant(const Value&, std::span<const std::string_view>) { return platform::Error("todo"); }
platform::Error untagged_mismatch(const Value&, std::string_view) { return platform::Error("todo"); }

}  // namespace platform::json
