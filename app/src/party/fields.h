// Field reading shared by the socket messages and the REST answers: one
// object's members walked in document order against a table of slots, and
// the typed conversions with the party's number rules.
//
// Numbers: json::parse gives a Float for "-0" and for integers beyond the
// 64-bit ranges. The reader looks at the source text: "-0" reads as 0, an
// integer spelling out of range is an invalid value naming the digits as
// sent; a fraction or an exponent stays an invalid type.
//
// Qt-free; plain functions, no state.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "utils/json.h"
#include "utils/result.h"

namespace party::fields {

namespace json = player::json;

// The text a value was parsed from (empty for values built in code).
struct Source {
  std::string_view text;
};

player::Result<std::uint64_t> read_u64(const json::Value& v, Source src);
player::Result<std::int64_t> read_i64(const json::Value& v, Source src);
player::Result<std::int32_t> read_i32(const json::Value& v, Source src);
player::Result<std::string> read_string(const json::Value& v);
player::Result<bool> read_bool(const json::Value& v);

enum class Presence : std::uint8_t { Required, Optional, Default };

struct Slot {
  std::string_view key;
  Presence presence;
  // Converts and stores one value (never called with null for Optional).
  std::function<player::Status(const json::Value&)> read;
  bool seen = false;
};

// Walks obj's members in document order: a slot's key converts its value
// (null leaves an Optional slot without a value), a slot's key met again is
// "duplicate field `{}`", unknown keys are ignored. Then the first Required
// slot not seen is "missing field `{}`" after the object. obj must be an
// object.
player::Status walk(const json::Value& obj, std::span<Slot> slots);

// Stores a conversion's value, or passes its error on.
template <class T>
player::Status put(T& out, player::Result<T> r) {
  if (!r.ok()) return player::Err(std::move(r).error());
  out = std::move(r).value();
  return player::ok_status();
}
template <class T>
player::Status put(std::optional<T>& out, player::Result<T> r) {
  if (!r.ok()) return player::Err(std::move(r).error());
  out = std::move(r).value();
  return player::ok_status();
}

}  // namespace party::fields
