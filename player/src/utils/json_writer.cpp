/*
 * Streams JSON text into a string, compact or indented by two spaces per level. A stack of open
 * containers records the kind of each and how many entries it has, which decides commas and line
 * breaks. Values pass through one common step that writes the separator, except after a key, which
 * has already written its own. Calls must nest properly, with a key before each value in an
 * object; asserts check this in debug builds only.
 */
#include "utils/json_writer.h"

#include <cassert>
#include <cmath>

#include <fmt/format.h>

#include "utils/json_number.h"
#include "utils/utf8.h"

namespace player::json {

void append_quoted(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('"');
  // No increment here, because a multi-byte sequence advances i by its decoded length.
  for (size_t i = 0; i < s.size();) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c >= 0x80) {
      utf8::Decoded d = utf8::decode_next(s, i);
      if (d.valid) {
        out.append(s.substr(i, d.length));
      } else {
        // Bytes that do not decode are replaced, so malformed input still yields a string and no
        // error.
        utf8::append(out, utf8::kReplacement);
      }
      i += d.length;
      continue;
    }
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20) {
          out += "\\u00";
          out.push_back(kHex[c >> 4]);
          out.push_back(kHex[c & 0xF]);
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
    ++i;
  }
  out.push_back('"');
}

void Writer::newline_indent() {
  out_.push_back('\n');
  // Indents by the current depth, so the end functions pop their level first to line the bracket
  // up with the container's opening line.
  out_.append(levels_.size() * 2, ' ');
}

void Writer::before_value() {
  // key() has already written the comma, the indent and the colon, and has counted the entry.
  if (after_key_) {
    after_key_ = false;
    return;
  }
  // Top-level values get no separator, so two in a row would run together.
  if (levels_.empty()) return;
  Level& l = levels_.back();
  assert(!l.object && "a value inside an object needs key() first");
  if (l.count++ > 0) out_.push_back(',');
  if (pretty_) newline_indent();
}

// In an object the entry is counted here and not at its value. The flag set at the end makes the
// next value skip its separator, and the assert rejects a second key before that value.
Writer& Writer::key(std::string_view k) {
  assert(!levels_.empty() && levels_.back().object && !after_key_);
  Level& l = levels_.back();
  if (l.count++ > 0) out_.push_back(',');
  if (pretty_) newline_indent();
  append_quoted(out_, k);
  out_ += pretty_ ? ": " : ":";
  after_key_ = true;
  return *this;
}

Writer& Writer::begin_object() {
  // Must run before the push, since the comma and indent belong to the parent level.
  before_value();
  out_.push_back('{');
  levels_.push_back({true});
  return *this;
}

Writer& Writer::begin_array() {
  before_value();
  out_.push_back('[');
  levels_.push_back({false});
  return *this;
}

Writer& Writer::end_object() {
  assert(!levels_.empty() && levels_.back().object && !after_key_);
  // Read before the pop discards the level. An empty container gets no line break and stays "{}"
  // even in pretty mode.
  const bool empty = levels_.back().count == 0;
  levels_.pop_back();
  if (pretty_ && !empty) newline_indent();
  out_.push_back('}');
  return *this;
}

Writer& Writer::end_array() {
  assert(!levels_.empty() && !levels_.back().object);
  const bool empty = levels_.back().count == 0;
  levels_.pop_back();
  if (pretty_ && !empty) newline_indent();
  out_.push_back(']');
  return *this;
}

Writer& Writer::write_null() {
  before_value();
  out_ += "null";
  return *this;
}

Writer& Writer::write_bool(bool b) {
  before_value();
  out_ += b ? "true" : "false";
  return *this;
}

Writer& Writer::write_i64(int64_t i) {
  before_value();
  fmt::format_to(std::back_inserter(out_), "{}", i);
  return *this;
}

Writer& Writer::write_u64(uint64_t u) {
  before_value();
  fmt::format_to(std::back_inserter(out_), "{}", u);
  return *this;
}

Writer& Writer::write_f32(float f) {
  // JSON has no spelling for NaN or infinity. The return comes ahead of before_value() because
  // write_null() calls it itself; a second call would add another comma in an array.
  if (!std::isfinite(f)) return write_null();
  before_value();
  detail::append_f32(out_, f);
  return *this;
}

Writer& Writer::write_f64(double d) {
  if (!std::isfinite(d)) return write_null();
  before_value();
  detail::append_f64(out_, d);
  return *this;
}

Writer& Writer::write_string(std::string_view s) {
  before_value();
  append_quoted(out_, s);
  return *this;
}

// Recurses once per nesting level, so stack use grows with the depth of v. Object members are
// written in stored order.
Writer& Writer::write_value(const Value& v) {
  switch (v.kind()) {
    case Kind::Null: return write_null();
    case Kind::Bool: return write_bool(v.as_bool());
    case Kind::Int: return write_i64(v.as_int());
    case Kind::UInt: return write_u64(v.as_uint());
    case Kind::Float: return write_f64(v.as_float());
    case Kind::String: return write_string(v.as_string());
    case Kind::Array:
      begin_array();
      for (const auto& e : v.as_array()) write_value(e);
      return end_array();
    case Kind::Object:
      begin_object();
      for (const auto& [k, e] : v.as_object()) field(k, e);
      return end_object();
  }
  return *this;
}

std::string to_string(const Value& v, bool pretty) {
  Writer w(pretty);
  w.write_value(v);
  return w.take();
}

}  // namespace player::json
