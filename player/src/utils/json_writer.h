// Builds JSON text: compact (no whitespace at all) or pretty (two-space
// indent, "key": value, one member or element per line, "[]" and "{}" for
// empty containers, no final newline). Keys come in the order written.
//
// Numbers: integers in decimal; floats in their shortest round-trip form
// ("0.35", "1.0", "1e-7", "1.5e300"); NaN and infinities, which JSON cannot
// hold, are written as null. Strings: `"` `\` and control characters
// escaped ("\n", "\t", "\u001b"), everything else kept as UTF-8; invalid
// UTF-8 is replaced by U+FFFD so the output is always valid JSON.
//
// Contract: calls must form one well-nested value; inside an object every
// value is preceded by key() (checked by assertions in debug builds).
// Not thread-safe; one writer per text.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "utils/json.h"

namespace player::json {

class Writer {
 public:
  explicit Writer(bool pretty = false) : pretty_(pretty) {}

  Writer& begin_object();
  Writer& end_object();
  Writer& begin_array();
  Writer& end_array();
  Writer& key(std::string_view k);

  Writer& write_null();
  Writer& write_bool(bool b);
  Writer& write_i64(int64_t i);
  Writer& write_u64(uint64_t u);
  Writer& write_f32(float f);
  Writer& write_f64(double d);
  Writer& write_string(std::string_view s);
  Writer& write_value(const Value& v);

  // key(k) followed by the value.
  Writer& field(std::string_view k, const Value& v) { return key(k).write_value(v); }

  const std::string& str() const { return out_; }
  std::string take() { return std::move(out_); }

 private:
  struct Level {
    bool object;
    size_t count = 0;
  };
  void before_value();
  void newline_indent();

  bool pretty_;
  bool after_key_ = false;
  std::vector<Level> levels_;
  std::string out_;
};

std::string to_string(const Value& v, bool pretty = false);

// Appends s as a quoted JSON string.
void append_quoted(std::string& out, std::string_view s);

}  // namespace player::json
