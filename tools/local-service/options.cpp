/*
 * Turns the argument list into a ServiceOptions in one pass from left to right. Defaults are
 * filled in first and flags overwrite them, so the last use of a single-value flag wins, while the
 * list flags add up. The small value parsers refuse text with anything left over after the number.
 * The first bad argument ends the parse with an error that names it.
 */
#include "options.h"

#include <cerrno>
#include <charconv>
#include <cstdlib>

#include "catalogue.h"

namespace localsvc::server {
using player::Err;
using player::Error;
using player::Result;

namespace {

// Parsed into a wider type so that 65536 is seen and refused instead of wrapping to 0. from_chars
// takes no sign for an unsigned value and fails on empty text, and the pointer check refuses
// "80x".
Result<uint16_t> port_value(const std::string& flag, const std::string& text) {
  unsigned v = 0;
  auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || p != text.data() + text.size() || v > 65535)
    return Err(Error::format("{}: not a port number: {}", flag, text));
  return static_cast<uint16_t>(v);
}

// "movie/1001" as the catalogue's key "movie:1001".
Result<std::string> title_value(const std::string& flag, const std::string& text) {
  const size_t slash = text.find('/');
  int32_t id = 0;
  const char* end = text.data() + text.size();
  // The kind must be one or more lowercase letters before the first slash, so "/5" and "Movie/5"
  // are refused.
  bool kind_ok = slash != std::string::npos && slash > 0;
  for (size_t i = 0; kind_ok && i < slash; ++i) kind_ok = text[i] >= 'a' && text[i] <= 'z';
  if (kind_ok) {
    auto [p, ec] = std::from_chars(text.data() + slash + 1, end, id);
    // The number must reach the end of the text: "movie/1001" passes, while "movie/", "movie/12x"
    // and an id too large for 32 bits do not.
    if (ec == std::errc() && p == end && p != text.data() + slash + 1) return title_key(text.substr(0, slash), id);
  }
  return Err(Error::format("{}: not KIND/ID: {}", flag, text));
}

}  // namespace

const char* usage_text() {
  return "usage: local-service [--addr A]... [--port N] [--cert FILE] [--key FILE]\n"
         "                     [--admin-port N] [--media-dir DIR] [--media-prefix /media/]\n"
         "                     [--dead-addr A]... [--silent-addr A]... [--fault JSON]...\n"
         "                     [--catalogue FILE] [--lipsync-title KIND/ID]... [--images-dir DIR]\n"
         "                     [--log-requests] [--exit-on-stdin-eof]\n"
         "                     [--access-lifetime SECS] [--refresh-lifetime SECS] [--state-dir DIR]\n";
}

Result<ServiceOptions> parse_options(const std::vector<std::string>& args,
                                     const std::string& default_pki_dir) {
  ServiceOptions o;
  o.cert_file = default_pki_dir + "/server.pem";
  o.key_file = default_pki_dir + "/server.key";
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    // Takes the next argument and moves i past it, so the loop does not read the value as a flag.
    // The value is not inspected: "--cert --key" makes "--key" the file name.
    auto value = [&]() -> Result<std::string> {
      if (i + 1 >= args.size()) return Err(Error::format("{} needs a value", a));
      return args[++i];
    };
    if (a == "--help" || a == "-h") {
      // Parsing goes on after this, so a bad argument later in the line still gives an error
      // instead of the help.
      o.help = true;
    } else if (a == "--log-requests") {
      o.log_requests = true;
    } else if (a == "--exit-on-stdin-eof") {
      o.exit_on_stdin_eof = true;
    } else if (a == "--addr") {
      QM_TRY(auto v, value());
      o.addresses.push_back(v);
    } else if (a == "--dead-addr") {
      QM_TRY(auto v, value());
      o.dead_addresses.push_back(v);
    } else if (a == "--silent-addr") {
      QM_TRY(auto v, value());
      o.silent_addresses.push_back(v);
    } else if (a == "--port") {
      QM_TRY(auto v, value());
      QM_TRY(o.port, port_value(a, v));
    } else if (a == "--admin-port") {
      QM_TRY(auto v, value());
      QM_TRY(auto p, port_value(a, v));
      o.admin_port = p;
    } else if (a == "--cert") {
      QM_TRY(o.cert_file, value());
    } else if (a == "--key") {
      QM_TRY(o.key_file, value());
    } else if (a == "--media-dir") {
      QM_TRY(auto v, value());
      o.media_dir = v;
    } else if (a == "--media-prefix") {
      QM_TRY(auto v, value());
      if (v.empty() || v.front() != '/') return Err(Error::format("--media-prefix must start with '/': {}", v));
      // The prefix is kept with both slashes, so "/m" becomes "/m/".
      if (v.back() != '/') v += '/';
      o.media_prefix = v;
    } else if (a == "--images-dir") {
      QM_TRY(auto v, value());
      o.images_dir = v;
    } else if (a == "--state-dir") {
      QM_TRY(auto v, value());
      if (v.empty()) return Err(Error::format("{} needs a folder", a));
      o.state_dir = v;
    } else if (a == "--catalogue") {
      QM_TRY(auto v, value());
      o.catalogue_file = v;
    } else if (a == "--lipsync-title") {
      QM_TRY(auto v, value());
      QM_TRY(auto key, title_value(a, v));
      o.lipsync_titles.push_back(std::move(key));
    } else if (a == "--access-lifetime" || a == "--refresh-lifetime") {
      QM_TRY(auto v, value());
      char* end = nullptr;
      // strtoll reports overflow through errno and does not clear it on success, so an older value
      // would look like a failure.
      errno = 0;
      const long long secs = std::strtoll(v.c_str(), &end, 10);
      // Empty text needs its own test: strtoll leaves end at the start, where *end is already the
      // terminator.
      if (v.empty() || *end != '\0' || errno != 0 || secs < 0) return Err(Error::format("{}: not a number of seconds: {}", a, v));
      (a == "--access-lifetime" ? o.access_lifetime : o.refresh_lifetime) = secs;
    } else if (a == "--fault") {
      QM_TRY(auto v, value());
      auto faults = faults_from_json_text(v);
      if (!faults.ok()) return Err(std::move(faults).error().context("--fault"));
      // One --fault may hold several faults; they are appended in the order given.
      for (auto& f : *faults) o.faults.push_back(std::move(f));
    } else {
      return Err(Error::format("unknown argument: {}", a));
    }
  }
  if (o.addresses.empty()) o.addresses.push_back("127.0.0.1");
  return o;
}

}  // namespace localsvc::server
