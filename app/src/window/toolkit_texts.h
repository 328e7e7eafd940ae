// The toolkit's own texts (the buttons and labels of its dialogs, such as the
// subtitle file dialog) in the interface language: Qt's catalogues from the
// translations package, and the few lines of the Qt Quick file dialog the
// package has no Czech for.
//
// UI thread only.
#pragma once

#include <string_view>

namespace ui {

// "cs" installs the Czech texts; anything else goes back to the toolkit's
// English. Calling it again with the same language changes nothing. A
// catalogue that cannot be found is logged once; the texts stay English.
void use_toolkit_language(std::string_view lang);

}  // namespace ui
