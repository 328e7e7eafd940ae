// json::parse: nlohmann's SAX parser does the lexing; this file builds our
// own values with positions and decides duplicates, number kinds, depth and
// the error texts.
#include <cstring>
#include <iterator>
#include <unordered_set>

#include <nlohmann/json.hpp>

#include "utils/json.h"

namespace player::json {
namespace {

using nl = nlohmann::json;

// Bytes consumed by the lexer so far, with the line they end on. Shared by
// the iterator copies that nlohmann makes.
struct Cursor {
  size_t pos = 0;
  uint32_t line = 1;
  size_t line_start = 0;       // offset after the last consumed '\n'
  size_t prev_line_start = 0;  // the one before, for a look-ahead newline

  // Position after consuming off bytes; off is pos or pos - 1.
  Position at(size_t off) const {
    if (off >= line_start) return {line, static_cast<uint32_t>(off - line_start)};
    return {line - 1, static_cast<uint32_t>(off - prev_line_start)};
  }
};

class CountingIterator {
 public:
  using iterator_category = std::input_iterator_tag;
  using value_type = char;
  using difference_type = std::ptrdiff_t;
  using pointer = const char*;
  using reference = const char&;

  CountingIterator() = default;
  CountingIterator(const char* p, Cursor* c) : p_(p), c_(c) {}

  reference operator*() const { return *p_; }
  CountingIterator& operator++() {
    if (*p_ == '\n') {
      c_->prev_line_start = c_->line_start;
      c_->line_start = c_->pos + 1;
      ++c_->line;
    }
    ++c_->pos;
    ++p_;
    return *this;
  }
  CountingIterator operator++(int) {
    CountingIterator t = *this;
    ++*this;
    return t;
  }
  bool operator==(const CountingIterator& o) const { return p_ == o.p_; }

 private:
  const char* p_ = nullptr;
  Cursor* c_ = nullptr;
};

bool is_ws(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

class Builder {
 public:
  Builder(std::string_view text, const Cursor& cur, uint32_t max_depth)
      : text_(text), cur_(cur), max_depth_(max_depth) {}

  // SAX events. Returning false stops the parse; error_ then holds why.
  bool null() { return scalar(Value()); }
  bool boolean(bool b) { return scalar(Value(b)); }
  // nlohmann reports non-negative integers as unsigned, so 0 here was "-0".
  bool number_integer(nl::number_integer_t i) { return number(i == 0 ? Value(-0.0) : Value(i)); }
  bool number_unsigned(nl::number_unsigned_t u) { return number(Value(u)); }
  bool number_float(nl::number_float_t d, const nl::string_t&) { return number(Value(d)); }
  bool string(nl::string_t& s) { return scalar(Value(std::move(s))); }
  bool binary(nl::binary_t&) { return false; }  // never produced by the text format
  bool start_object(std::size_t) { return open(Value(Object{})); }
  bool start_array(std::size_t) { return open(Value(Array{})); }
  bool end_object() { return close(); }
  bool end_array() { return close(); }
  bool key(nl::string_t& k) {
    Frame& top = stack_.back();
    if (is_duplicate(top, k)) return fail(fmt::format("duplicate field `{}`", k), cur_.at(cur_.pos));
    top.key = std::move(k);
    top.has_key = true;
    last_end_ = cur_.pos;
    last_was_number_ = false;
    return true;
  }
  bool parse_error(std::size_t position, const std::string&, const nlohmann::detail::exception& ex) {
    diagnose(position, ex.what(), ex.id);
    return false;
  }

  // The lexer takes a NUL byte for the end of the input: whatever follows the
  // value must still be whitespace only.
  bool check_end() {
    size_t i = skip_ws(last_end_);
    if (i < text_.size()) return fail("trailing characters", pos_of(i + 1));
    return true;
  }

  Error take_error() { return std::move(error_); }
  Value take_root() { return std::move(*root_); }

 private:
  struct Frame {
    Value v;
    size_t count = 0;
    bool has_key = false;
    std::string key;
    bool indexed = false;
    std::unordered_set<std::string> keys;  // built once an object grows large
  };

  bool fail(std::string_view message, Position pos) {
    error_ = Error(at(message, pos));
    return false;
  }

  static bool is_duplicate(Frame& f, const std::string& k) {
    const Object& obj = f.v.as_object();
    if (!f.indexed && obj.size() >= 16) {
      for (const auto& m : obj) f.keys.insert(m.first);
      f.indexed = true;
    }
    if (f.indexed) return !f.keys.insert(k).second;
    for (const auto& m : obj)
      if (m.first == k) return true;
    return false;
  }

  bool scalar(Value v) {
    Position p = cur_.at(cur_.pos);
    v.set_positions(p, p);
    last_end_ = cur_.pos;
    last_was_number_ = false;
    return add(std::move(v));
  }

  // The lexer has read one byte past a number; find its real end by the
  // number grammar from where the token starts.
  bool number(Value v) {
    size_t i = token_start(last_end_);
    if (i < text_.size() && text_[i] == '-') ++i;
    if (i < text_.size() && text_[i] == '0') {
      ++i;
    } else {
      while (i < text_.size() && is_digit(text_[i])) ++i;
    }
    if (i + 1 < text_.size() && text_[i] == '.' && is_digit(text_[i + 1])) {
      i += 2;
      while (i < text_.size() && is_digit(text_[i])) ++i;
    }
    if (i < text_.size() && (text_[i] == 'e' || text_[i] == 'E')) {
      ++i;
      if (i < text_.size() && (text_[i] == '+' || text_[i] == '-')) ++i;
      while (i < text_.size() && is_digit(text_[i])) ++i;
    }
    Position p = cur_.at(i);
    v.set_positions(p, p);
    last_end_ = i;
    last_was_number_ = true;
    return add(std::move(v));
  }

  bool open(Value v) {
    if (stack_.size() >= max_depth_) return fail("recursion limit exceeded", cur_.at(cur_.pos));
    v.set_positions(cur_.at(cur_.pos - 1), {});
    stack_.push_back(Frame{std::move(v)});
    last_end_ = cur_.pos;
    last_was_number_ = false;
    return true;
  }

  bool close() {
    Value v = std::move(stack_.back().v);
    stack_.pop_back();
    v.set_positions(v.position(), cur_.at(cur_.pos));
    last_end_ = cur_.pos;
    last_was_number_ = false;
    return add(std::move(v));
  }

  bool add(Value v) {
    if (stack_.empty()) {
      root_ = std::move(v);
      return true;
    }
    Frame& top = stack_.back();
    ++top.count;
    if (top.v.is_array()) {
      top.v.as_array().push_back(std::move(v));
    } else {
      top.v.as_object().emplace_back(std::move(top.key), std::move(v));
      top.has_key = false;
    }
    return true;
  }

  size_t skip_ws(size_t i) const {
    while (i < text_.size() && is_ws(text_[i])) ++i;
    return i;
  }

  // Where the next token starts after offset i: whitespace and at most one
  // separator, which produce no event of their own.
  size_t token_start(size_t i) const {
    i = skip_ws(i);
    if (i < text_.size() && (text_[i] == ',' || text_[i] == ':')) i = skip_ws(i + 1);
    return i;
  }

  // Position after consuming k bytes, counted afresh (errors only).
  Position pos_of(size_t k) const {
    Position p{1, 0};
    size_t line_start = 0;
    for (size_t i = 0; i < k && i < text_.size(); ++i) {
      if (text_[i] == '\n') {
        ++p.line;
        line_start = i + 1;
      }
    }
    p.column = static_cast<uint32_t>(k - line_start);
    return p;
  }

  enum class Expect { TopValue, End, ArrayFirst, ArrayNext, ArrayValue, ObjectFirst, ObjectColon, ObjectValue, ObjectNext, ObjectKey };

  // nlohmann stopped at `position` (bytes read including the failing one).
  // Our own state says what was expected there, which fixes the text.
  void diagnose(size_t position, std::string_view what, int id) {
    const size_t n = text_.size();
    const bool eof = position > n;
    const size_t bad = eof ? n : (position == 0 ? 0 : position - 1);
    if (id == 406) {
      fail("number out of range", pos_of(std::min(position, n)));
      return;
    }
    Expect e = Expect::TopValue;
    if (stack_.empty()) {
      e = root_ ? Expect::End : Expect::TopValue;
    } else {
      const Frame& top = stack_.back();
      if (top.v.is_array()) {
        e = top.count == 0 ? Expect::ArrayFirst : Expect::ArrayNext;
      } else {
        e = top.has_key ? Expect::ObjectColon : (top.count == 0 ? Expect::ObjectFirst : Expect::ObjectNext);
      }
    }
    size_t i = skip_ws(last_end_);
    auto consumed = [&](char sep) { return i < n && text_[i] == sep && bad > i; };
    if (e == Expect::ArrayNext && consumed(',')) {
      e = Expect::ArrayValue;
      i = skip_ws(i + 1);
    } else if (e == Expect::ObjectNext && consumed(',')) {
      e = Expect::ObjectKey;
      i = skip_ws(i + 1);
    } else if (e == Expect::ObjectColon && consumed(':')) {
      e = Expect::ObjectValue;
      i = skip_ws(i + 1);
    }

    // "01": the lexer took "0" as a whole number.
    if (last_was_number_ && i == last_end_ && i < n && is_digit(text_[i])) {
      fail("invalid number", pos_of(i + 1));
      return;
    }
    if (i >= n) {
      switch (e) {
        case Expect::ArrayFirst:
        case Expect::ArrayNext: fail("EOF while parsing a list", pos_of(n)); return;
        case Expect::ObjectFirst:
        case Expect::ObjectColon:
        case Expect::ObjectNext: fail("EOF while parsing an object", pos_of(n)); return;
        case Expect::End: fail("trailing characters", pos_of(n)); return;
        default: fail("EOF while parsing a value", pos_of(n)); return;
      }
    }
    const char c = text_[i];
    const Position here = pos_of(i + 1);
    switch (e) {
      case Expect::End: fail("trailing characters", here); return;
      case Expect::ArrayNext: fail("expected `,` or `]`", here); return;
      case Expect::ObjectNext: fail("expected `,` or `}`", here); return;
      case Expect::ObjectColon: fail("expected `:`", here); return;
      case Expect::ObjectFirst:
      case Expect::ObjectKey:
        if (c == '}') {
          fail("trailing comma", here);
        } else if (c != '"') {
          fail("key must be a string", here);
        } else {
          string_error(what, eof, bad);
        }
        return;
      default: break;
    }
    if (c == ']' && e == Expect::ArrayValue) {
      fail("trailing comma", here);
    } else if (c == '"') {
      string_error(what, eof, bad);
    } else if (c == '-' || is_digit(c)) {
      if (eof) {
        fail(what.find("exponent") != std::string_view::npos ? "invalid number" : "EOF while parsing a value", pos_of(n));
      } else {
        fail("invalid number", pos_of(bad + 1));
      }
    } else if (c == 't' || c == 'f' || c == 'n') {
      fail(eof ? "EOF while parsing a value" : "expected ident", pos_of(eof ? n : bad + 1));
    } else {
      fail("expected value", here);
    }
  }

  void string_error(std::string_view what, bool eof, size_t bad) {
    auto has = [&](std::string_view s) { return what.find(s) != std::string_view::npos; };
    const Position p = pos_of(bad + 1);
    if (eof) {
      fail("EOF while parsing a string", pos_of(text_.size()));
    } else if (has("control character")) {
      fail("control character (\\u0000-\\u001F) found while parsing a string", p);
    } else if (has("UTF-8")) {
      fail("invalid unicode code point", p);
    } else if (has("must follow U+D800")) {
      fail("lone leading surrogate in hex escape", p);
    } else if (has("must be followed by U+DC00")) {
      // Bad second escape "\uXXXX" versus no second escape at all.
      bool second_escape = bad >= 5 && text_[bad - 5] == '\\' && text_[bad - 4] == 'u';
      fail(second_escape ? "lone leading surrogate in hex escape" : "unexpected end of hex escape", p);
    } else {
      fail("invalid escape", p);
    }
  }

  std::string_view text_;
  const Cursor& cur_;
  uint32_t max_depth_;
  std::vector<Frame> stack_;
  std::optional<Value> root_;
  size_t last_end_ = 0;  // offset after the last token that made an event
  bool last_was_number_ = false;
  Error error_;
};

constexpr std::string_view kBom = "\xEF\xBB\xBF";

}  // namespace

Result<Value> parse(std::string_view text, ParseOptions options) {
  if (options.skip_bom) {
    while (text.starts_with(kBom)) text.remove_prefix(kBom.size());
  } else if (text.starts_with(kBom)) {
    return Err(Error(at("expected value", {1, 1})));
  }
  Cursor cur;
  Builder builder(text, cur, options.max_depth);
  CountingIterator first(text.data(), &cur);
  CountingIterator last(text.data() + text.size(), &cur);
  bool ok = nl::sax_parse(first, last, &builder, nl::input_format_t::json, /*strict=*/true,
                          /*ignore_comments=*/false);
  if (!ok || !builder.check_end()) return Err(builder.take_error());
  return builder.take_root();
}

}  // namespace player::json
