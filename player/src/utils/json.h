// A JSON document model read strictly, and typed field reading with fixed
// error texts.
//
// Reading rules (json::parse):
// - exactly one value; only whitespace may follow ("trailing characters");
// - a key that occurs twice in one object fails ("duplicate field `id`");
// - integers are told from floats by their spelling: 1 is Int, 1.0 and 1e3 are
//   Float. Integers from INT64_MIN to INT64_MAX are Int, larger ones up to
//   UINT64_MAX are UInt, anything beyond is Float. "-0" is read as the Float
//   -0.0, so it is never accepted where an integer is expected;
// - strings must be valid UTF-8 and may not hold lone surrogate escapes;
// - containers nest at most ParseOptions::max_depth deep;
// - every error names its place as "at line L column C": L counts from 1,
//   C is the number of bytes consumed on that line (so the column of the
//   offending byte, or 0 at the start of a line).
//
// Error texts of the typed readers:
//   "invalid type: string \"x\", expected u32 at line 1 column 9"
//   "invalid value: integer `-1`, expected u32 at line 1 column 8"
//   "missing field `id` at line 1 column 15"
// Values built in code carry no position; their errors have no " at ..." part.
//
// Everything here is plain data: values may be copied and read from any
// thread; nothing is shared.
#pragma once

#include <concepts>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "utils/result.h"

namespace player::json {

// Where a value sits in its source text. line 0 means "not from a text".
struct Position {
  uint32_t line = 0;
  uint32_t column = 0;
  friend bool operator==(Position, Position) = default;
};

enum class Kind : uint8_t { Null, Bool, Int, UInt, Float, String, Array, Object };

class Value;
using Array = std::vector<Value>;
// Members in document order; keys are unique within one object read by parse.
using Object = std::vector<std::pair<std::string, Value>>;

class Value {
 public:
  Value() = default;
  Value(std::nullptr_t) {}  // NOLINT: implicit by design
  Value(bool b) : v_(b) {}  // NOLINT
  // Signed integers become Int; unsigned ones Int when they fit, else UInt.
  template <std::integral I>
    requires(!std::same_as<I, bool>)
  Value(I i) {  // NOLINT
    if constexpr (std::is_signed_v<I>) {
      v_ = static_cast<int64_t>(i);
    } else if (static_cast<uint64_t>(i) > static_cast<uint64_t>(INT64_MAX)) {
      v_ = static_cast<uint64_t>(i);
    } else {
      v_ = static_cast<int64_t>(i);
    }
  }
  Value(double d) : v_(d) {}                       // NOLINT
  Value(float f) : v_(static_cast<double>(f)) {}   // NOLINT
  Value(std::string s) : v_(std::move(s)) {}       // NOLINT
  Value(std::string_view s) : v_(std::string(s)) {}  // NOLINT
  Value(const char* s) : v_(std::string(s)) {}     // NOLINT
  Value(Array a) : v_(std::move(a)) {}             // NOLINT
  Value(Object o) : v_(std::move(o)) {}            // NOLINT

  Kind kind() const { return static_cast<Kind>(v_.index()); }
  bool is_null() const { return kind() == Kind::Null; }
  bool is_bool() const { return kind() == Kind::Bool; }
  bool is_int() const { return kind() == Kind::Int; }
  bool is_uint() const { return kind() == Kind::UInt; }
  bool is_integer() const { return is_int() || is_uint(); }
  bool is_float() const { return kind() == Kind::Float; }
  bool is_number() const { return is_integer() || is_float(); }
  bool is_string() const { return kind() == Kind::String; }
  bool is_array() const { return kind() == Kind::Array; }
  bool is_object() const { return kind() == Kind::Object; }

  // Unchecked accessors: the kind must match (asserted).
  bool as_bool() const { return std::get<bool>(v_); }
  int64_t as_int() const { return std::get<int64_t>(v_); }
  uint64_t as_uint() const { return std::get<uint64_t>(v_); }
  double as_float() const { return std::get<double>(v_); }
  // Any number as a double (integers rounded to nearest).
  double as_number() const;
  const std::string& as_string() const { return std::get<std::string>(v_); }
  const Array& as_array() const { return std::get<Array>(v_); }
  const Object& as_object() const { return std::get<Object>(v_); }
  Array& as_array() { return std::get<Array>(v_); }
  Object& as_object() { return std::get<Object>(v_); }

  // The member's value, or nullptr when this is not an object or has no such key.
  const Value* find(std::string_view key) const;

  // Where errors about this value are reported: after the last byte of a
  // scalar, before the opening bracket of an array or object.
  Position position() const { return pos_; }
  // After the last byte of the value (the closing bracket of a container).
  Position end_position() const { return end_; }
  void set_positions(Position pos, Position end) {
    pos_ = pos;
    end_ = end;
  }

  // Equal kinds and contents; positions are ignored. Int 1 != Float 1.0.
  friend bool operator==(const Value& a, const Value& b) { return a.v_ == b.v_; }

 private:
  std::variant<std::monostate, bool, int64_t, uint64_t, double, std::string, Array, Object> v_;
  Position pos_;
  Position end_;
};

struct ParseOptions {
  // Most nested arrays/objects allowed; one more fails with
  // "recursion limit exceeded".
  uint32_t max_depth = 128;
  // Skip any number of leading UTF-8 byte-order marks. Off: a mark is an
  // error ("expected value at line 1 column 1"). Positions count from after
  // the skipped marks.
  bool skip_bom = false;
};

// Reads exactly one JSON value from text. Errors carry one message with its
// position, e.g. "EOF while parsing an object at line 1 column 3".
Result<Value> parse(std::string_view text, ParseOptions options = {});

// " at line L column C" appended when pos comes from a text.
std::string at(std::string_view message, Position pos);

// How a value is named in type errors: "null", "boolean `true`",
// "integer `5`", "floating point `1.5`", "string \"x\"", "sequence", "map".
std::string unexpected(const Value& v);
// A text in double quotes with `"`, `\`, control characters escaped by a
// backslash ("\n", "\t", "\r", "\0", "\u{1b}").
std::string debug_quote(std::string_view text);

// "invalid type: {unexpected}, expected {expected}" at the value's position.
Error invalid_type(const Value& v, std::string_view expected);
// "invalid value: {unexpected}, expected {expected}" at the value's position.
Error invalid_value(const Value& v, std::string_view expected);
// "invalid length {len}, expected {expected}" after the array's end.
Error invalid_length(const Value& array, size_t len, std::string_view expected);
// "missing field `{key}`" after the object's end.
Error missing_field(const Value& object, std::string_view key);
// Any message, placed after the value's end (for custom field readers).
Error error_after(const Value& v, std::string_view message);

// "parsing JSON from {source}: {err}" as one message (err's outermost text).
Error read_error(std::string_view source, const Error& err);
// err kept as the cause under the context "parsing JSON from {source}: {subject}"
// (the API client passes the request path and the whole body).
Error read_error(std::string_view source, std::string_view subject, Error err);

// Typed conversion of one value. Rules:
// - bool: true/false only ("expected a boolean"); std::string: strings only;
// - integers: integral JSON numbers (Int/UInt) in the type's range; a Float
//   is an invalid type ("invalid type: floating point `1.5`, expected u32"),
//   out of range an invalid value ("invalid value: integer `-1`, expected u32");
// - float/double: any number (integers converted; doubles narrowed to float);
// - json::Value: any value, null included;
// - std::vector<T>: an array whose every element reads as T ("a sequence").
// null is an invalid type for every T but json::Value.
Result<bool> read_bool(const Value& v);
Result<std::string> read_string(const Value& v);
Result<int32_t> read_i32(const Value& v);
Result<int64_t> read_i64(const Value& v);
Result<uint32_t> read_u32(const Value& v);
Result<uint64_t> read_u64(const Value& v);
Result<float> read_f32(const Value& v);
Result<double> read_f64(const Value& v);

template <typename T>
struct is_vector : std::false_type {};
template <typename T>
struct is_vector<std::vector<T>> : std::true_type {};

template <typename T>
Result<T> read_as(const Value& v) {
  if constexpr (std::is_same_v<T, bool>) {
    return read_bool(v);
  } else if constexpr (std::is_same_v<T, std::string>) {
    return read_string(v);
  } else if constexpr (std::is_same_v<T, int32_t>) {
    return read_i32(v);
  } else if constexpr (std::is_same_v<T, int64_t>) {
    return read_i64(v);
  } else if constexpr (std::is_same_v<T, uint32_t>) {
    return read_u32(v);
  } else if constexpr (std::is_same_v<T, uint64_t>) {
    return read_u64(v);
  } else if constexpr (std::is_same_v<T, float>) {
    return read_f32(v);
  } else if constexpr (std::is_same_v<T, double>) {
    return read_f64(v);
  } else if constexpr (std::is_same_v<T, Value>) {
    return v;
  } else if constexpr (is_vector<T>::value) {
    if (!v.is_array()) return Err(invalid_type(v, "a sequence"));
    T out;
    out.reserve(v.as_array().size());
    for (const auto& e : v.as_array()) {
      auto r = read_as<typename T::value_type>(e);
      if (!r.ok()) return Err(std::move(r).error());
      out.push_back(std::move(r).value());
    }
    return out;
  } else {
    static_assert(sizeof(T) == 0, "json::read_as: unsupported type");
  }
}

// Reads the members of one object. Unknown keys are ignored. When the value
// is not an object every call fails with
// "invalid type: {unexpected}, expected {expected}" (expected defaults to
// "a map"; models pass "struct MediaItem" and the like).
// Errors come in the order of the calls, so call in declared field order.
// Holds a reference: the value must outlive the reader.
class ObjectReader {
 public:
  explicit ObjectReader(const Value& v, std::string_view expected = "a map");

  // ok_status() for an object, else the invalid-type error.
  Status status() const;
  bool ok() const { return v_.is_object(); }
  const Value& value() const { return v_; }

  // The member or nullptr (absent, or not an object).
  const Value* find(std::string_view key) const { return v_.find(key); }
  // The member (null included) or the missing-field error.
  Result<const Value*> field(std::string_view key) const;
  Error missing(std::string_view key) const { return missing_field(v_, key); }

  // Absent fails "missing field `key`"; null fails as an invalid type, except
  // for T = json::Value where null is returned as a value.
  template <typename T>
  Result<T> required(std::string_view key) const {
    QM_TRY_STATUS(status());
    const Value* m = find(key);
    if (!m) return Err(missing(key));
    return read_as<T>(*m);
  }

  // Absent or null gives nullopt; anything else must read as T.
  template <typename T>
  Result<std::optional<T>> optional(std::string_view key) const {
    QM_TRY_STATUS(status());
    const Value* m = find(key);
    if (!m || m->is_null()) return std::optional<T>{};
    QM_TRY(T t, read_as<T>(*m));
    return std::optional<T>(std::move(t));
  }

  // Absent gives fallback; present (null included) must read as T.
  template <typename T>
  Result<T> with_default(std::string_view key, T fallback) const {
    QM_TRY_STATUS(status());
    const Value* m = find(key);
    if (!m) return fallback;
    return read_as<T>(*m);
  }

 private:
  const Value& v_;
  std::string expected_;
};

}  // namespace player::json
