// Logging facade first, then Qt.
#include "utils/log.h"

#include "shell/desktop_integration.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <system_error>

#include <QFile>

#include "utils/utf8.h"

namespace desktop_integration {

namespace {

namespace fs = std::filesystem;

// The leading ":/" makes this a path into Qt's compiled-in resources, so it opens through QFile
// and not through read_file.
constexpr const char* kIconResource = ":/qt/qml/Quellmont/assets/logo.png";

// False when the file cannot be opened or the stream breaks; install_into treats both like an
// outdated entry and goes on to write.
bool read_file(const fs::path& path, std::string& out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  out.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  return !in.bad();
}

bool write_file(const fs::path& path, std::string_view data) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  if (!out) return false;
  out.write(data.data(), static_cast<std::streamsize>(data.size()));
  // Closing before the check flushes the buffer, so an error that appears only when the last bytes
  // go out still counts as a failed write.
  out.close();
  return !out.fail();
}

std::string icon_bytes() {
  QFile f(QString::fromLatin1(kIconResource));
  if (!f.open(QIODevice::ReadOnly)) return {};
  const QByteArray data = f.readAll();
  return std::string(data.constData(), static_cast<std::size_t>(data.size()));
}

}  // namespace

// Traced for /opt/a$b: the first pass gives "/opt/a\$b", the second "/opt/a\\$b", both with their
// double quotes.
std::string quote_exec_argument(std::string_view path) {
  // Inside the quotes '"', '`', '$' and '\' take a backslash; then the string
  // escapes of the value apply on top (so a backslash ends up as four).
  std::string quoted = "\"";
  for (char c : path) {
    if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += '\\';
    quoted += c;
  }
  quoted += '"';
  std::string value;
  // This pass has to come second, since it must also double the backslashes the first pass put in.
  for (char c : quoted) {
    switch (c) {
      case '\\': value += "\\\\"; break;
      case '\n': value += "\\n"; break;
      case '\t': value += "\\t"; break;
      case '\r': value += "\\r"; break;
      case '%': value += "%%"; break;  // not a field code
      default: value += c;
    }
  }
  return value;
}

std::string entry_text(std::string_view exec_path) {
  std::string t;
  t += "[Desktop Entry]\n";
  t += "Type=Application\n";
  t += "Name=Quellmont\n";
  t += "Comment=Films and series, whenever you like\n";
  t += "Exec=" + quote_exec_argument(exec_path) + "\n";
  t += "Icon=quellmont-desktop\n";
  t += "Terminal=false\n";
  t += "Categories=AudioVideo;Video;Player;\n";
  t += "StartupWMClass=quellmont-desktop\n";
  return t;
}

bool install_into(const std::string& home, std::string_view exec_path) {
  const fs::path icon_dir = fs::path(home) / ".local/share/icons/hicolor/512x512/apps";
  const fs::path entry_dir = fs::path(home) / ".local/share/applications";
  const fs::path entry_file = entry_dir / "quellmont-desktop.desktop";
  const std::string expected = entry_text(exec_path);

  std::string current;
  // The whole text is compared, so a moved executable or a hand-edited entry leads to a rewrite. A
  // matching entry ends the call before the icon or any folder is touched.
  if (read_file(entry_file, current) && current == expected) return false;

  std::error_code ec;
  // Both calls share an error code nobody reads: a folder that could not be made shows up as a
  // failed write below.
  fs::create_directories(icon_dir, ec);
  fs::create_directories(entry_dir, ec);
  const std::string icon = icon_bytes();
  // An icon that cannot be read or written does not hold back the entry.
  if (!icon.empty()) (void)write_file(icon_dir / "quellmont-desktop.png", icon);
  if (!write_file(entry_file, expected)) return false;
  QM_INFO("quellmont_desktop", "desktop integration installed ({})", entry_file.string());
  return true;
}

void install() {
  const char* home = std::getenv("HOME");
  if (home == nullptr || !player::utf8::valid(home)) return;
  std::string exec;
  const char* appimage = std::getenv("APPIMAGE");
  // APPIMAGE goes first because inside an AppImage /proc/self/exe points into a mount that
  // disappears when the program ends, while the variable names the image file itself.
  if (appimage != nullptr && player::utf8::valid(appimage)) {
    exec = appimage;
  } else {
    std::error_code ec;
    const fs::path self = fs::read_symlink("/proc/self/exe", ec);
    if (ec) return;
    exec = player::utf8::lossy(self.string());
  }
  (void)install_into(home, exec);
}

}  // namespace desktop_integration
