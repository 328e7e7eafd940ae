/*
 * Works out how this installation presents itself to servers: host name, identifying request
 * headers, client id and update feed address. Environment variables come first, then system files
 * or built-in values. Text that is not UTF-8 counts as absent, so the next source is tried.
 */
#include "shell/config.h"

#include <cstdlib>
#include <fstream>
#include <optional>
#include <sstream>

#include <QString>
#include <QStringDecoder>

#include "shell/build_config.h"
#include "utils/base64.h"

namespace config {
namespace {

// Decodes strictly; nullopt for bytes that are not UTF-8.
std::optional<QString> decode_utf8(std::string_view raw) {
  // Stateless makes a sequence cut off at the end an error instead of input held for a next call.
  QStringDecoder dec(QStringDecoder::Utf8, QStringConverter::Flag::ConvertInitialBom |
                                               QStringConverter::Flag::Stateless);
  // The decoder call is lazy: converting to QString runs it, so hasError() means something only
  // afterwards.
  QString s = dec(QByteArrayView(raw.data(), static_cast<qsizetype>(raw.size())));
  if (dec.hasError()) return std::nullopt;
  return s;
}

// Gives the value untrimmed; a variable set to nothing yields an empty string, which still
// displaces the caller's default.
std::optional<std::string> env_utf8(const char* name) {
  const char* v = std::getenv(name);
  if (!v) return std::nullopt;
  if (!decode_utf8(v)) return std::nullopt;
  return std::string(v);
}

// Trimmed value of a variable, nullopt when unset, not UTF-8 or blank.
std::optional<std::string> env_name(const char* name) {
  const char* v = std::getenv(name);
  if (!v) return std::nullopt;
  auto s = decode_utf8(v);
  if (!s) return std::nullopt;
  QString t = s->trimmed();
  if (t.isEmpty()) return std::nullopt;
  return t.toStdString();
}

std::optional<std::string> read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream ss;
  ss << in.rdbuf();
  if (in.bad()) return std::nullopt;
  return ss.str();
}

}  // namespace

std::string resolve_hostname(const std::string& kernel_file, const std::string& etc_file) {
  if (auto v = env_name("COMPUTERNAME")) return *v;
  if (auto v = env_name("HOSTNAME")) return *v;
  std::optional<QString> text;
  if (auto raw = read_file(kernel_file)) text = decode_utf8(*raw);
  // A kernel file that is not UTF-8 counts as unreadable.
  if (!text) {
    if (auto raw = read_file(etc_file)) text = decode_utf8(*raw);
  }
  // A blank but readable kernel file also lands here: etc_file is not tried and the result is
  // "console".
  if (text) {
    QString t = text->trimmed();
    if (!t.isEmpty()) return t.toStdString();
  }
  return "console";
}

std::string resolve_hostname() { return resolve_hostname("/proc/sys/kernel/hostname", "/etc/hostname"); }

const std::string& hostname() {
  // Resolved on first use, thread-safely; later changes to the host name or environment go unseen
  // until restart.
  static const std::string name = resolve_hostname();
  return name;
}

// The host name is sent in base64 because it may hold non-ASCII characters, which header values do
// not carry reliably.
std::vector<Header> device_headers(std::string_view device_id) {
  return {
      {"Platform", "Linux"},
      {"Version", build_config::kVersion},
      {"X-Device-Id", std::string(device_id)},
      {"X-Device-Name", player::base64::encode(std::string_view(hostname()))},
      {"X-Platform", "linux"},
      {"X-Type", "pc"},
      {"X-Client", "desktop"},
  };
}

std::string client_id() { return env_utf8("QUELLMONT_CLIENT_ID").value_or("desktop-player"); }

std::string update_feed() {
  // The override replaces the whole address, and no trailing slash is added to it.
  if (auto v = env_utf8("QUELLMONT_UPDATE_URL")) return *v;
  return std::string("https://") + build_config::kUpdateHost + "/desktop/" + "linux" + "/";
}

}  // namespace config
