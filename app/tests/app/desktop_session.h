// What the start-up tests look at: one user's throwaway directories, the X
// screen, the program's window and its exit status.
#pragma once

#include <sys/wait.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <QColor>
#include <QImage>
#include <QRect>
#include <gtest/gtest.h>

#include "process.h"
#include "shell/build_config.h"

namespace startup_test {

// The line a run ends with when every thread it started has gone.
inline constexpr std::string_view kNoThreadLeft = "shutdown complete: no thread of the run left";

// The port of the built-in API host, which the whole-program tests serve.
inline uint16_t api_port() {
  const std::string host = build_config::kApiHost;
  return static_cast<uint16_t>(std::stoi(host.substr(host.rfind(':') + 1)));
}

// One user's directories; HOME is inside, so the desktop entry lands there too.
struct UserDirs {
  std::filesystem::path root;
  UserDirs(const std::filesystem::path& out, const std::string& name) : root(out / "homes" / name) {
    std::filesystem::remove_all(root);
    std::filesystem::create_directories(root);
  }
  EnvChanges env() const {
    return {{"HOME", root.string()},
            {"XDG_CONFIG_HOME", (root / "cfg").string()},
            {"XDG_DATA_HOME", (root / "data").string()},
            {"XDG_CACHE_HOME", (root / "cache").string()},
            {"APPIMAGE", std::nullopt},
            {"QUELLMONT_LOG", std::nullopt},
            {"QUELLMONT_USER", std::nullopt},
            {"QUELLMONT_PASS", std::nullopt}};
  }
  std::filesystem::path log() const { return root / "data/quellmont-desktop/logs/quellmont.log"; }
  std::filesystem::path prev_log() const { return root / "data/quellmont-desktop/logs/quellmont.prev.log"; }
  std::filesystem::path state() const { return root / "cfg/quellmont-desktop/state.json"; }
};

inline bool has_first_record(const std::filesystem::path& log) {
  return slurp(log).find("quellmont-desktop 0.3.21 — log file " + log.string()) != std::string::npos;
}

inline int count_near(const QImage& img, QColor want, int tol = 4) {
  int n = 0;
  for (int y = 0; y < img.height(); ++y) {
    for (int x = 0; x < img.width(); ++x) {
      const QColor c = img.pixelColor(x, y);
      if (std::abs(c.red() - want.red()) <= tol && std::abs(c.green() - want.green()) <= tol &&
          std::abs(c.blue() - want.blue()) <= tol) {
        ++n;
      }
    }
  }
  return n;
}

// Where the program's window is on the X screen (xwininfo), or an empty
// rectangle while it is not mapped.
inline QRect window_on_screen() {
  FILE* p = ::popen("xwininfo -name Quellmont 2>/dev/null", "r");
  if (p == nullptr) return {};
  int x = 0, y = 0, w = 0, h = 0;
  char line[256];
  while (std::fgets(line, sizeof line, p) != nullptr) {
    std::sscanf(line, " Absolute upper-left X: %d", &x);
    std::sscanf(line, " Absolute upper-left Y: %d", &y);
    std::sscanf(line, " Width: %d", &w);
    std::sscanf(line, " Height: %d", &h);
  }
  ::pclose(p);
  return QRect(x, y, w, h);
}

// The X screen as the user sees it (an outside grab, not the program's own),
// cut to the program's window where it is mapped (the screen is larger than
// the window). With no window manager the window sits at the screen's
// origin, so points in the grab are points on the screen.
inline QImage grab_screen(const std::filesystem::path& png) {
  std::filesystem::remove(png);
  const std::string cmd = "import -window root '" + png.string() + "' 2>/dev/null";
  if (std::system(cmd.c_str()) != 0) return {};
  QImage img(QString::fromStdString(png.string()));
  const QRect window = window_on_screen();
  if (img.isNull() || window.isEmpty() || window.topLeft() != QPoint(0, 0)) return img;
  img = img.copy(window.intersected(img.rect()));
  img.save(QString::fromStdString(png.string()));
  return img;
}

// The sign-in page: the two input fields (#1F222B, 320x44 each) and the red
// sign-in button on the page's dark gradient (#0B0B0F down to #16181F).
inline bool shows_sign_in(const QImage& img) {
  return !img.isNull() && count_near(img, QColor("#1F222B")) > 20000 && count_near(img, QColor("#E50914")) > 3000 &&
         count_near(img, QColor(17, 18, 23), 8) > img.width() * img.height() / 2;
}

// The program's top-level window is mapped on the X screen: from then on the
// event loop runs and a termination signal closes the window.
inline bool window_mapped() {
  return std::system("xwininfo -root -tree 2>/dev/null | grep -q '\"Quellmont\"'") == 0;
}

inline void expect_exit(std::optional<int> status, int code, const std::string& err) {
  ASSERT_TRUE(status.has_value()) << "still running; stderr:\n" << err;
  ASSERT_TRUE(WIFEXITED(*status)) << "ended by signal " << WTERMSIG(*status) << "; stderr:\n" << err;
  EXPECT_EQ(WEXITSTATUS(*status), code) << err;
}

}  // namespace startup_test
