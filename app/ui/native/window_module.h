// The "Quellmont" QML module: the markup, the Root, I18n and PartyUi
// singletons and the native items, all registered through the module so
// tools that read its type information (qmllint) see every name.
//
// Thread: event-loop thread only.
#pragma once

class QQmlEngine;

namespace ui {

// Registers the module's types once per process and lets `engine` import it
// from the resources. Before anything is loaded into `engine`.
void prepare_engine(QQmlEngine& engine);

}  // namespace ui
