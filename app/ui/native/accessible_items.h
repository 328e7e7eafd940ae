// What assistive technology is told of the markup's items: the toolkit's own
// account, and an item that is not enabled (or sits in one that is not) is
// reported as not enabled, which the toolkit of 6.4 leaves out.
//
// Thread: event-loop thread only.
#pragma once

namespace ui {

// Once per process, after the toolkit's own accessibility has loaded.
void install_accessible_items();

}  // namespace ui
