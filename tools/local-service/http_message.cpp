/*
 * Helpers for HTTP messages: header lookup, ready-made text and JSON answers, and the text of a
 * response head. json_response goes through text_response, which fills a Response; serialize_head
 * turns the status and headers of one into wire text, with the phrase taken from reason_phrase.
 * The body is not part of that text, and no state is kept between calls.
 */
#include "http_message.h"

#include <cctype>

#include <fmt/format.h>

namespace localsvc::server {

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    // std::tolower is undefined for negative values, which a plain char above 0x7F can be, so both
    // sides are cast first.
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(b[i])))
      return false;
  }
  return true;
}

std::optional<std::string_view> find_header(const Headers& headers, std::string_view name) {
  for (const auto& [k, v] : headers) {
    // The view points into the matching element, so it is good only while headers is neither
    // changed nor destroyed.
    if (iequals(k, name)) return std::string_view(v);
  }
  return std::nullopt;
}

std::string_view reason_phrase(unsigned status) {
  switch (status) {
    case 101: return "Switching Protocols";
    case 200: return "OK";
    case 201: return "Created";
    case 204: return "No Content";
    case 206: return "Partial Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 304: return "Not Modified";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 402: return "Payment Required";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 413: return "Content Too Large";
    case 416: return "Range Not Satisfiable";
    case 425: return "Too Early";
    case 429: return "Too Many Requests";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    // An unlisted status still gets a complete status line: 418 gives "HTTP/1.1 418 Status".
    default: return "Status";
  }
}

Response text_response(unsigned status, std::string body, std::string content_type) {
  Response r;
  r.status = status;
  r.header("Content-Type", std::move(content_type));
  r.body = std::move(body);
  return r;
}

Response json_response(unsigned status, std::string json_text) {
  return text_response(status, std::move(json_text), "application/json");
}

std::string serialize_head(const Response& response, const Headers& extra) {
  std::string out = fmt::format("HTTP/1.1 {} {}\r\n", response.status, reason_phrase(response.status));
  auto put = [&out](const auto& k, const auto& v) {
    out += k;
    out += ": ";
    out += v;
    out += "\r\n";
  };
  for (const auto& [k, v] : response.headers) put(k, v);
  // A name present in both lists is written twice, the response's own first.
  for (const auto& [k, v] : extra) put(k, v);
  out += "\r\n";
  return out;
}

}  // namespace localsvc::server
