// The causes the application words itself (failed and timed-out requests,
// HTTP statuses, unreadable answers, requests the guard held back, an
// update that cannot be installed), as the window shows them.
//
// Errors carry their English text, which the log keeps. A cause is read back
// from that text as a kind with its parameters (each kind has one fixed
// English form, made in one place) and worded again in the interface's
// language; a text of no known kind, such as a server's own message, is
// shown as it came. What a user should not read (an answer's body, a URL,
// a parser position, retry counters, an internal name) stays in the log:
// the window's form of a kind leaves it out, in either language. A context around a cause ("detail: {}", "HTTP request
// failed: {}") is worded with the cause inside it.
//
// Pure functions; any thread.
#pragma once

#include <string>
#include <string_view>

namespace text {

// The text as the window shows it: every known cause in its window form,
// in Czech when `cs`.
std::string cause_text(std::string_view english, bool cs);

}  // namespace text
