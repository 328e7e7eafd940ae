/*
 * Chooses which injected fault, if any, applies to a request, and converts faults between JSON and
 * Fault values. On the way in, text is parsed and each object is checked and read by
 * fault_from_json, which stops at the first error. FaultTable keeps its faults in one vector whose
 * order is their precedence: set appends and take searches from the back. Counts are used up in
 * that same vector, so writing the table's faults out as JSON shows the uses left, not those first
 * given.
 */
#include "faults.h"

#include <algorithm>

#include "utils/json.h"
#include "utils/json_writer.h"

namespace localsvc::server {
namespace json = player::json;
using player::Err;
using player::Error;
using player::Result;

bool Fault::matches(const Request& r) const {
  // A match with a query compares the whole target ("/api/x?page=2").
  const std::string& against = match.find('?') == std::string::npos ? r.path : r.target;
  // A plain prefix test with no regard for path segments: "/api/x" also matches "/api/xyz", and
  // "/api/x?page=2" also matches "/api/x?page=20".
  if (!against.starts_with(match)) return false;
  if (method && *method != r.method) return false;
  if (address && *address != r.local_address) return false;
  return true;
}

void FaultTable::set(Fault fault) {
  // Erasing and appending, rather than overwriting in place, moves a replaced fault to the back,
  // so it takes precedence over faults set since its first version.
  std::erase_if(faults_, [&](const Fault& f) {
    return f.match == fault.match && f.method == fault.method && f.address == fault.address;
  });
  // The old fault with the same match, method and address is already gone here, so setting one
  // with times 0 removes a single fault without clearing the table.
  if (fault.times && *fault.times == 0) return;  // a spent fault is no fault
  faults_.push_back(std::move(fault));
}

std::optional<Fault> FaultTable::take(const Request& request) {
  for (auto it = faults_.rbegin(); it != faults_.rend(); ++it) {
    if (!it->matches(request)) continue;
    // Copied before the count drops, because the erase below may destroy the element. The copy's
    // times therefore still includes this request.
    Fault out = *it;
    // A reverse iterator's base() is one past its element, so next(it).base() is the forward
    // iterator to the element itself. With times 2, the first match leaves 1 and the second
    // reaches 0 and erases. The erase invalidates the loop's iterators, which is harmless only
    // because the function returns at once.
    if (it->times && --*it->times == 0) faults_.erase(std::next(it).base());
    return out;
  }
  return std::nullopt;
}

namespace {

bool header_text_ok(std::string_view s) {
  // A CR or LF inside a name or value would end the header line early and let the rest be read as
  // further headers or body.
  return std::none_of(s.begin(), s.end(), [](char c) { return c == '\r' || c == '\n' || c == '\0'; });
}

Result<std::string> header_text(const json::Value& v, std::string_view what) {
  QM_TRY(std::string s, json::read_string(v));
  if (!header_text_ok(s)) return Err(Error::format("{} holds a line break", what));
  return s;
}

Result<Headers> read_headers(const json::Value& v) {
  Headers out;
  if (v.is_object()) {
    for (const auto& [k, val] : v.as_object()) {
      if (k.empty() || !header_text_ok(k)) return Err(Error("bad header name"));
      QM_TRY(std::string s, header_text(val, "header value"));
      out.emplace_back(k, std::move(s));
    }
    return out;
  }
  // The array form keeps the given order and lets a name occur more than once, as Set-Cookie may
  // need.
  if (!v.is_array()) return Err(json::invalid_type(v, "an object or array of headers"));
  for (const auto& pair : v.as_array()) {
    if (!pair.is_array() || pair.as_array().size() != 2)
      return Err(json::invalid_type(pair, "a [name, value] pair"));
    QM_TRY(std::string k, header_text(pair.as_array()[0], "header name"));
    QM_TRY(std::string s, header_text(pair.as_array()[1], "header value"));
    if (k.empty()) return Err(Error("bad header name"));
    out.emplace_back(std::move(k), std::move(s));
  }
  return out;
}

// An absent member and an explicit null both give nullopt, while a value that can't be read as T
// is an error rather than a default.
template <typename T>
Result<std::optional<T>> opt(const json::Value& obj, std::string_view key) {
  const json::Value* m = obj.find(key);
  if (!m || m->is_null()) return std::optional<T>{};
  QM_TRY(T t, json::read_as<T>(*m));
  return std::optional<T>(std::move(t));
}

// Must stay in step with the members fault_from_json reads and write_fault writes: one missing
// here is refused as unknown before it is ever read.
constexpr std::string_view kKeys[] = {
    "match", "route", "method", "address", "status", "body", "headers", "retry_after",
    "pad_bytes", "delay_ms", "trickle_bps", "close_after_bytes", "ignore_range", "short_body_bytes",
    "drop", "hang", "times"};

}  // namespace

Result<Fault> fault_from_json(const json::Value& v) {
  if (!v.is_object()) return Err(json::invalid_type(v, "a fault object"));
  for (const auto& [k, _] : v.as_object()) {
    if (std::find(std::begin(kKeys), std::end(kKeys), k) == std::end(kKeys))
      return Err(Error::format("unknown fault member `{}`", k));
  }
  Fault f;
  QM_TRY(auto match, opt<std::string>(v, "match"));
  QM_TRY(auto route, opt<std::string>(v, "route"));
  if (match && route) return Err(Error("give either `match` or `route`, not both"));
  // With neither member given the prefix is empty, so the fault applies to every path.
  f.match = match ? *match : route.value_or("");
  QM_TRY(f.method, opt<std::string>(v, "method"));
  QM_TRY(f.address, opt<std::string>(v, "address"));
  QM_TRY(auto status, opt<uint32_t>(v, "status"));
  if (status && (*status < 100 || *status > 999))
    return Err(Error::format("status {} is not a three-digit code", *status));
  f.status = status;
  QM_TRY(auto body, opt<std::string>(v, "body"));
  f.body = body.value_or("");
  QM_TRY(auto pad, opt<uint64_t>(v, "pad_bytes"));
  f.pad_bytes = pad.value_or(0);
  if (const auto* h = v.find("headers"); h && !h->is_null()) {
    QM_TRY(f.headers, read_headers(*h));
  }
  if (const auto* ra = v.find("retry_after"); ra && !ra->is_null()) {
    // The number 120 is stored as the text "120", so both forms end up as one string and
    // write_fault always writes a string.
    if (ra->is_integer()) {
      QM_TRY(uint64_t secs, json::read_u64(*ra));
      f.retry_after = std::to_string(secs);
    } else {
      QM_TRY(f.retry_after, header_text(*ra, "retry_after"));
    }
  }
  QM_TRY(auto delay, opt<uint64_t>(v, "delay_ms"));
  f.delay_ms = delay.value_or(0);
  QM_TRY(auto bps, opt<uint64_t>(v, "trickle_bps"));
  f.trickle_bps = bps.value_or(0);
  QM_TRY(f.close_after_bytes, opt<uint64_t>(v, "close_after_bytes"));
  QM_TRY(auto ir, opt<bool>(v, "ignore_range"));
  f.ignore_range = ir.value_or(false);
  QM_TRY(f.short_body_bytes, opt<uint64_t>(v, "short_body_bytes"));
  QM_TRY(auto drop, opt<bool>(v, "drop"));
  f.drop = drop.value_or(false);
  QM_TRY(auto hang, opt<bool>(v, "hang"));
  f.hang = hang.value_or(false);
  QM_TRY(f.times, opt<uint64_t>(v, "times"));
  return f;
}

Result<std::vector<Fault>> faults_from_json_text(std::string_view text) {
  QM_TRY(json::Value v, json::parse(text));
  std::vector<Fault> out;
  if (v.is_array()) {
    // One bad element fails the whole list, so a caller never gets part of it; an empty array
    // gives an empty list, not an error.
    for (const auto& e : v.as_array()) {
      QM_TRY(Fault f, fault_from_json(e));
      out.push_back(std::move(f));
    }
  } else {
    QM_TRY(Fault f, fault_from_json(v));
    out.push_back(std::move(f));
  }
  return out;
}

namespace {

// Members at their default are left out, which reads back the same because fault_from_json fills
// in those defaults.
void write_fault(json::Writer& w, const Fault& f) {
  w.begin_object();
  w.key("match").write_string(f.match);
  if (f.method) w.key("method").write_string(*f.method);
  if (f.address) w.key("address").write_string(*f.address);
  if (f.status) w.key("status").write_u64(*f.status);
  if (!f.body.empty()) w.key("body").write_string(f.body);
  if (f.pad_bytes) w.key("pad_bytes").write_u64(f.pad_bytes);
  if (!f.headers.empty()) {
    w.key("headers").begin_array();
    for (const auto& [k, val] : f.headers) w.begin_array().write_string(k).write_string(val).end_array();
    w.end_array();
  }
  if (f.retry_after) w.key("retry_after").write_string(*f.retry_after);
  if (f.delay_ms) w.key("delay_ms").write_u64(f.delay_ms);
  if (f.trickle_bps) w.key("trickle_bps").write_u64(f.trickle_bps);
  // Tests presence, not value: a limit of 0 differs from no limit and has to be written, unlike a
  // delay_ms of 0.
  if (f.close_after_bytes) w.key("close_after_bytes").write_u64(*f.close_after_bytes);
  if (f.ignore_range) w.key("ignore_range").write_bool(true);
  if (f.short_body_bytes) w.key("short_body_bytes").write_u64(*f.short_body_bytes);
  if (f.drop) w.key("drop").write_bool(true);
  if (f.hang) w.key("hang").write_bool(true);
  if (f.times) w.key("times").write_u64(*f.times);
  w.end_object();
}

}  // namespace

std::string fault_to_json(const Fault& fault) {
  json::Writer w;
  write_fault(w, fault);
  return w.take();
}

std::string faults_to_json(const std::vector<Fault>& faults) {
  json::Writer w;
  w.begin_array();
  for (const auto& f : faults) write_fault(w, f);
  w.end_array();
  return w.take();
}

}  // namespace localsvc::server
