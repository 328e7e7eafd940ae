/*
 * Reads typed C++ values out of parsed JSON and words the errors when that fails. A reader checks
 * the kind, then the range, and on failure describes the offending value, adds what was expected
 * and appends the source position stored in the Value. Object access follows the same pattern,
 * with a kind check before the member lookup.
 */
#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "utils/json.h"
#include "utils/json_number.h"

namespace player::json {

// Anything that is not Int or UInt falls through to as_float(), so callers check for a number
// first, as read_f64 does. Integers beyond 2^53 may be rounded.
double Value::as_number() const {
  switch (kind()) {
    case Kind::Int: return static_cast<double>(as_int());
    case Kind::UInt: return static_cast<double>(as_uint());
    default: return as_float();
  }
}

// Linear scan that returns the first match. Null means either a missing key or a Value that is not
// an object. The pointer refers into the member list, so it goes stale when the object is changed
// or destroyed.
const Value* Value::find(std::string_view key) const {
  if (!is_object()) return nullptr;
  for (const auto& [k, v] : as_object())
    if (k == key) return &v;
  return nullptr;
}

std::string at(std::string_view message, Position pos) {
  if (pos.line == 0) return std::string(message);
  return fmt::format("{} at line {} column {}", message, pos.line, pos.column);
}

// Quoting for error texts, not for JSON: NUL becomes \0 and other control characters take a braced
// form. Bytes from 0x80 up pass through unchanged.
std::string debug_quote(std::string_view text) {
  std::string out = "\"";
  for (char ch : text) {
    // Where char is signed, bytes from 0x80 up would be negative and pass the c < 0x20 test below.
    auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case 0: out += "\\0"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          out += fmt::format("\\u{{{:x}}}", c);
        } else {
          out.push_back(ch);
        }
    }
  }
  out.push_back('"');
  return out;
}

std::string unexpected(const Value& v) {
  switch (v.kind()) {
    case Kind::Null: return "null";
    case Kind::Bool: return fmt::format("boolean `{}`", v.as_bool());
    case Kind::Int: return fmt::format("integer `{}`", v.as_int());
    case Kind::UInt: return fmt::format("integer `{}`", v.as_uint());
    case Kind::Float: return fmt::format("floating point `{}`", detail::plain_f64(v.as_float()));
    case Kind::String: return "string " + debug_quote(v.as_string());
    case Kind::Array: return "sequence";
    case Kind::Object: return "map";
  }
  return "value";
}

Error invalid_type(const Value& v, std::string_view expected) {
  return Error(at(fmt::format("invalid type: {}, expected {}", unexpected(v), expected), v.position()));
}

// For a value of an acceptable kind that does not fit, such as "invalid value: integer
// `3000000000`, expected i32"; invalid_type is for the wrong kind.
Error invalid_value(const Value& v, std::string_view expected) {
  return Error(at(fmt::format("invalid value: {}, expected {}", unexpected(v), expected), v.position()));
}

// The length in the text is the caller's len; the array only supplies the position of its end.
Error invalid_length(const Value& array, size_t len, std::string_view expected) {
  return Error(at(fmt::format("invalid length {}, expected {}", len, expected), array.end_position()));
}

// An absent member has no position of its own, so the error points at the end of the object.
Error missing_field(const Value& object, std::string_view key) {
  return Error(at(fmt::format("missing field `{}`", key), object.end_position()));
}

Error error_after(const Value& v, std::string_view message) { return Error(at(message, v.end_position())); }

Error read_error(std::string_view source, const Error& err) {
  return Error(fmt::format("parsing JSON from {}: {}", source, err.what()));
}

// Unlike the overload above, which flattens err into a new message, this one keeps err and adds
// the source and subject to it as context.
Error read_error(std::string_view source, std::string_view subject, Error err) {
  return std::move(err).context(fmt::format("parsing JSON from {}: {}", source, subject));
}

namespace {

// Accepts both integer kinds whatever the sign of I, and range-checks before each cast. A float is
// a type error even when it is integral, such as 1.0.
template <typename I>
Result<I> read_integer(const Value& v, std::string_view name) {
  if (v.is_int()) {
    int64_t i = v.as_int();
    if constexpr (std::is_signed_v<I>) {
      if (i >= std::numeric_limits<I>::min() && i <= std::numeric_limits<I>::max()) return static_cast<I>(i);
    } else {
      // The sign test must come first: -1 cast to uint64_t is the largest uint64_t and would pass
      // the upper bound for u64.
      if (i >= 0 && static_cast<uint64_t>(i) <= std::numeric_limits<I>::max()) return static_cast<I>(i);
    }
    return Err(invalid_value(v, name));
  }
  if (v.is_uint()) {
    uint64_t u = v.as_uint();
    if (u <= static_cast<uint64_t>(std::numeric_limits<I>::max())) return static_cast<I>(u);
    return Err(invalid_value(v, name));
  }
  return Err(invalid_type(v, name));
}

}  // namespace

Result<bool> read_bool(const Value& v) {
  if (!v.is_bool()) return Err(invalid_type(v, "a boolean"));
  return v.as_bool();
}

Result<std::string> read_string(const Value& v) {
  if (!v.is_string()) return Err(invalid_type(v, "a string"));
  return v.as_string();
}

Result<int32_t> read_i32(const Value& v) { return read_integer<int32_t>(v, "i32"); }
Result<int64_t> read_i64(const Value& v) { return read_integer<int64_t>(v, "i64"); }
Result<uint32_t> read_u32(const Value& v) { return read_integer<uint32_t>(v, "u32"); }
Result<uint64_t> read_u64(const Value& v) { return read_integer<uint64_t>(v, "u64"); }

Result<float> read_f32(const Value& v) {
  // Integers go to float directly, not through double, to round once.
  if (v.is_int()) return static_cast<float>(v.as_int());
  if (v.is_uint()) return static_cast<float>(v.as_uint());
  if (v.is_float()) {
    // Beyond the float range is an error, as it is for the integer kinds.
    float f = static_cast<float>(v.as_float());
    // Only overflow is caught: 1e39 becomes infinity and fails, while 1e-50 becomes 0 and is
    // accepted.
    if (std::isinf(f)) return Err(invalid_value(v, "f32"));
    return f;
  }
  return Err(invalid_type(v, "f32"));
}

Result<double> read_f64(const Value& v) {
  if (!v.is_number()) return Err(invalid_type(v, "f64"));
  return v.as_number();
}

ObjectReader::ObjectReader(const Value& v, std::string_view expected) : v_(v), expected_(expected) {}

Status ObjectReader::status() const {
  if (!v_.is_object()) return Err(invalid_type(v_, expected_));
  return ok_status();
}

Result<const Value*> ObjectReader::field(std::string_view key) const {
  // Checking the kind first reports a non-object as a wrong type and not as a missing field.
  QM_TRY_STATUS(status());
  const Value* m = find(key);
  if (!m) return Err(missing(key));
  return m;
}

}  // namespace player::json
