/*
 * Runs HTTP requests through libcurl's blocking easy interface and gathers the results in an
 * Answer. setup() points the handle at the Answer, the two callbacks fill it while
 * curl_easy_perform runs, and finish() adds the result code, status and times. The Answer, the
 * Call and the header list must therefore outlive the transfer. fetch() uses a new handle for each
 * request, while fetch_reusing() keeps one handle so that its connection can be reused.
 */
#include "http_client.h"

#include <cctype>

#include <curl/curl.h>

#include "local_service.h"

namespace localsvc::testing {
namespace {

// libcurl may call this many times for one body, so it appends. It must return the number of bytes
// it was given; a different number aborts the transfer.
size_t on_body(char* data, size_t size, size_t n, void* out) {
  static_cast<Answer*>(out)->body.append(data, size * n);
  return size * n;
}

size_t on_header(char* data, size_t size, size_t n, void* out) {
  std::string line(data, size * n);
  auto colon = line.find(':');
  // The first colon splits name from value, so a value such as a URL keeps its own colons.
  if (colon != std::string::npos) {
    std::string value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ')) value.erase(0, 1);
    while (!value.empty() && (value.back() == '\r' || value.back() == '\n')) value.pop_back();
    static_cast<Answer*>(out)->headers.emplace_back(line.substr(0, colon), value);
  } else if (line.starts_with("HTTP/")) {
    auto* a = static_cast<Answer*>(out);
    a->headers.clear();  // a new answer (after 100 Continue)
    while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.pop_back();
    // Unlike the headers, the status lines are not cleared, so a 100 Continue stays listed before
    // the final answer.
    a->status_lines.push_back(line);
  }
  return size * n;
}

void setup(CURL* c, const std::string& url, const Call& call, Answer& a, curl_slist** hdrs) {
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  // Turns proxies off for all hosts, including one set in the environment.
  curl_easy_setopt(c, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(c, CURLOPT_CAINFO, LocalService::ca_file().c_str());
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, call.verify ? 1L : 0L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, call.verify ? 2L : 0L);
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, call.timeout_ms);
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, call.connect_timeout_ms);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &a);
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &a);
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  // The "host!" prefix makes libcurl read the rest as an address or host name, not as an interface
  // name. libcurl copies this string, so a local is enough.
  const std::string from = "host!" + call.from;
  if (!call.from.empty()) curl_easy_setopt(c, CURLOPT_INTERFACE, from.c_str());
  for (const auto& h : call.headers) *hdrs = curl_slist_append(*hdrs, h.c_str());
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, *hdrs);
  if (call.method == "HEAD") {
    curl_easy_setopt(c, CURLOPT_NOBODY, 1L);
  } else if (call.method == "POST") {
    // libcurl keeps this pointer without copying the data, so call.body has to live until the
    // transfer ends. The explicit size lets a body contain zero bytes.
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, call.body.c_str());
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE, static_cast<long>(call.body.size()));
  } else if (call.method != "GET") {
    // POSTFIELDS turns the request into a POST; CUSTOMREQUEST below then replaces just the method
    // word. With an empty body the request is sent like a GET under the other name.
    if (!call.body.empty()) {  // a PUT's body
      curl_easy_setopt(c, CURLOPT_POSTFIELDS, call.body.c_str());
      curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE, static_cast<long>(call.body.size()));
    }
    curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, call.method.c_str());
  }
}

void finish(CURL* c, CURLcode rc, Answer& a) {
  a.curl_code = rc;
  if (rc != CURLE_OK) a.curl_error = curl_easy_strerror(rc);
  // The status stays 0 when no answer arrived.
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &a.status);
  curl_off_t total = 0, first = 0;
  curl_easy_getinfo(c, CURLINFO_TOTAL_TIME_T, &total);
  curl_easy_getinfo(c, CURLINFO_STARTTRANSFER_TIME_T, &first);
  // libcurl counts these times in microseconds; 1234567 becomes 1234 ms, rounded down.
  a.elapsed = std::chrono::milliseconds(total / 1000);
  a.first_byte = std::chrono::milliseconds(first / 1000);
}

}  // namespace

// Names compare without regard to case and the first match wins. The size check comes first
// because std::equal would otherwise read past a shorter name.
std::string Answer::header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (k.size() == name.size() &&
        std::equal(k.begin(), k.end(), name.begin(), [](char x, char y) {
          return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
        }))
      return v;
  }
  return "";
}

Answer fetch(const std::string& url, const Call& call) {
  Answer a;
  CURL* c = curl_easy_init();
  curl_slist* hdrs = nullptr;
  setup(c, url, call, a, &hdrs);
  finish(c, curl_easy_perform(c), a);
  curl_slist_free_all(hdrs);
  curl_easy_cleanup(c);
  return a;
}

std::vector<Answer> fetch_reusing(const std::vector<std::string>& urls, std::vector<long>* ports) {
  std::vector<Answer> out;
  CURL* c = curl_easy_init();
  for (const auto& url : urls) {
    // The handle points at the newest Answer only during its own transfer. Growing the vector may
    // move earlier ones, and setup() sets the pointers again before the next perform.
    out.emplace_back();
    curl_slist* hdrs = nullptr;
    setup(c, url, Call{}, out.back(), &hdrs);
    finish(c, curl_easy_perform(c), out.back());
    // Equal local ports in two answers show that they shared a connection.
    long port = 0;
    curl_easy_getinfo(c, CURLINFO_LOCAL_PORT, &port);
    if (ports) ports->push_back(port);
    curl_slist_free_all(hdrs);
  }
  curl_easy_cleanup(c);
  return out;
}

}  // namespace localsvc::testing
