// Keeps the desktop entry "quellmont-desktop.desktop" and its 512x512 icon
// in the user's home current, so the desktop's menus can start the program.
// The icon is read from the window markup's resources (app/ui), which the
// executable links.
//
// Thread: main thread at start-up, before other application threads exist.
#pragma once

#include <string>
#include <string_view>

namespace desktop_integration {

// The whole text the entry should have for this executable path.
std::string entry_text(std::string_view exec_path);

// The Exec value: the path as one quoted argument, escaped by the rules of
// the desktop-entry format so spaces, quotes, '$', '\' and '%' survive.
std::string quote_exec_argument(std::string_view path);

// Writes entry and icon under `home` when the entry is missing or differs.
// Returns true when the entry was written. Never fails loudly: folder and
// icon failures are ignored, a failed entry write returns false silently.
bool install_into(const std::string& home, std::string_view exec_path);

// Start-up step: reads HOME, APPIMAGE and the running executable's path;
// does nothing when HOME is unset.
void install();

}  // namespace desktop_integration
