// A blocking libcurl client for the service tests: trusts only the test CA.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace localsvc::testing {

struct Call {
  std::string method = "GET";
  std::vector<std::string> headers;  // "Name: value", sent in this order
  std::string body;                  // sent with POST
  long timeout_ms = 10000;
  long connect_timeout_ms = 5000;
  bool verify = true;
  std::string from;                  // the client's own address ("" the system's choice)
};

struct Answer {
  int curl_code = 0;       // CURLcode
  std::string curl_error;
  long status = 0;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  std::vector<std::string> status_lines;  // every answer head, 100 Continue included
  std::chrono::milliseconds elapsed{0};
  std::chrono::milliseconds first_byte{0};  // start to the first byte of the answer

  std::string header(std::string_view name) const;  // "" when absent
};

Answer fetch(const std::string& url, const Call& call = {});
// Several GETs over one connection; every answer's local port is in `ports`.
std::vector<Answer> fetch_reusing(const std::vector<std::string>& urls, std::vector<long>* ports);

}  // namespace localsvc::testing
