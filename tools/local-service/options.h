// Command line of the local service. Pure parsing; no I/O.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "faults.h"
#include "utils/result.h"

namespace localsvc::server {

struct ServiceOptions {
  std::vector<std::string> addresses;   // TLS listeners; 127.0.0.1 when none given
  uint16_t port = 8443;                 // 0: a free port usable on every address
  std::string cert_file;                // PEM chain
  std::string key_file;                 // PEM key
  std::optional<uint16_t> admin_port;   // plain HTTP on 127.0.0.1; 0 picks one
  std::optional<std::string> media_dir;
  std::string media_prefix = "/media/";
  std::optional<std::string> catalogue_file;  // scripts/gen-catalogue's data set
  std::vector<std::string> lipsync_titles;    // title keys ("movie:1001") played as media_dir's lipsync/
  std::optional<std::string> images_dir;      // scripts/gen-images' pictures, under /img/
  std::vector<std::string> dead_addresses;    // listen, never accept, backlog full
  std::vector<std::string> silent_addresses;  // accept, never answer
  std::vector<Fault> faults;
  int64_t access_lifetime = 300;        // identity server: "expires_in" of new access tokens
  int64_t refresh_lifetime = 1800;      // "refresh_expires_in"; 0: refresh tokens never expire
  std::optional<std::string> state_dir;  // identity server: sessions kept here across restarts
  bool log_requests = false;            // one stderr line per request
  bool exit_on_stdin_eof = false;
  bool help = false;
};

// Parses argv[1..]; default_pki_dir gives the cert and key defaults
// ("server.pem", "server.key" in it).
player::Result<ServiceOptions> parse_options(const std::vector<std::string>& args,
                                             const std::string& default_pki_dir);
const char* usage_text();

}  // namespace localsvc::server
