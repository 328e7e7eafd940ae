// libFuzzer target for the update feed, the version text and the mirror list.
// Properties: no body crashes, leaks or runs away; every entry a feed yields
// keeps the invariants later steps rely on (plain file name, bounded size,
// lower-case 64-digit hash, 64-byte signature), its version prints back to a
// text that reads as the same version, and a mirror base is https without a
// trailing "/".
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "update/feed.h"

namespace {
void check(bool ok) {
  if (!ok) std::abort();
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  if (auto v = update::parse_version(body)) check(update::parse_version(v->text()) == v);
  if (auto feed = update::read_feed(body); feed.ok()) {
    for (const auto& r : feed.value()) {
      check(update::valid_file_name(r.file));
      check(r.size > 0 && r.size <= update::kMaxPackageBytes);
      check(r.sha256.size() == 64 && r.sig.size() == 64);
      for (char c : r.sha256) check((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'));
      check(update::parse_version(r.version.text()) == r.version);
      check(update::file_url("https://h", r.file).find('/', 10) == std::string::npos);
    }
  }
  if (auto m = update::read_mirror(body); m.ok()) {
    check(update::is_https(m.value().base));
    check(m.value().base.empty() || m.value().base.back() != '/');
  }
  return 0;
}
