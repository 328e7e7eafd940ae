// Lines of one kind bounded per window of time: the first `lines` of a
// window are logged, the rest only counted, and the first line after the
// window says how many were left out. A window opens at its first line. The
// caller passes the time, so a flood costs a few lines per window however
// many messages it brings.
//
// Plain value of one owner; no lock.
#pragma once

#include <cstdint>
#include <utility>

#include "party/sat.h"

namespace party {

class LogWindow {
 public:
  constexpr LogWindow(std::uint32_t lines, std::int64_t window_ms) : lines_(lines), window_ms_(window_ms) {}

  struct Pass {
    bool log = false;            // log this line
    std::uint64_t left_out = 0;  // lines of the window just closed that were not logged
  };

  // One line at now_ms (any monotonic millisecond clock).
  Pass pass(std::int64_t now_ms) {
    Pass p;
    if (logged_ > 0 && sat::sub(now_ms, from_ms_) >= window_ms_) {
      p.left_out = std::exchange(unlogged_, 0);
      logged_ = 0;
    }
    if (logged_ == 0) from_ms_ = now_ms;
    if (logged_ < lines_) {
      ++logged_;
      p.log = true;
    } else {
      ++unlogged_;
    }
    return p;
  }

 private:
  std::uint32_t lines_;
  std::int64_t window_ms_;
  std::int64_t from_ms_ = 0;
  std::uint32_t logged_ = 0;    // in the window
  std::uint64_t unlogged_ = 0;  // in the window, past lines_
};

}  // namespace party
