/*
 * Gives each playback command its lower-case word; a value outside the enumerators reads as
 * "play".
 */
#include "party/party.h"

namespace party {

std::string_view op_name(CmdOp op) {
  switch (op) {
    case CmdOp::Play:
      return "play";
    case CmdOp::Pause:
      return "pause";
    case CmdOp::Seek:
      return "seek";
  }
  return "play";
}

}  // namespace party
