// The player request URL rules on arbitrary text: link references round
// trip through their key, the origin is a prefix of its base, the manifest
// query keeps the path, and the log form is idempotent and shows no query.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "playback/link_urls.h"

namespace urls = playback::urls;

namespace {
void check(bool ok) {
  if (!ok) std::abort();
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view all(reinterpret_cast<const char*>(data), size);
  // "base\nurl" when there is a line break, else the same text for both.
  auto nl = all.find('\n');
  std::string_view base = nl == std::string_view::npos ? all : all.substr(0, nl);
  std::string_view url = nl == std::string_view::npos ? all : all.substr(nl + 1);

  if (auto ref = urls::parse_link_ref(url)) {
    const std::string key = urls::link_key(ref->id, ref->rest);
    auto again = urls::parse_link_ref(key);
    check(again && again->id == ref->id && again->rest == ref->rest);
  }

  std::string_view origin = urls::origin_of(base);
  check(base.starts_with(origin));
  auto c = urls::classify(url, origin);
  if (c.route == urls::Route::Link) check(!c.link.rest.empty());
  if (c.route == urls::Route::Api) check(!origin.empty() && url.starts_with(origin));

  if (urls::wants_manifest_query(url)) {
    std::string q = urls::with_manifest_query(url, true, false);
    check(urls::path_part(q) == urls::path_part(url));
    check(q.find("dolbyVision=false") != std::string::npos);
    check(urls::wants_manifest_query(q));
  }

  for (std::string_view u : {url, base}) {
    std::string once = urls::log_form(u);
    check(once.find('?') == std::string::npos && once.find('#') == std::string::npos);
    check(urls::log_form(once) == once);
  }
  if (auto ref = urls::parse_link_ref(url)) {
    std::string red = urls::redact_ref(base, ref->id, ref->rest);
    // (A reference that is the start of "…" itself reads on in its replacement.)
    if (!std::string_view("…").starts_with(ref->rest)) check(red.find(urls::link_key(ref->id, ref->rest)) == std::string::npos);
  }

  (void)urls::is_fetchable_link(url, false);
  if (urls::checked_title_kind(base).ok()) {
    auto m = urls::manifest_url("https://h/api/", base, 1);
    check(m.ok() && urls::wants_manifest_query(*m) && m->find_first_of("?#%.") == std::string::npos);
  }
  return 0;
}
