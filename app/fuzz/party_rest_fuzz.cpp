// libFuzzer target for the party's REST answers: the first byte chooses the
// reader (even: Room, odd: Ticket), the rest is the answer body.
// Properties: no crash, leak or runaway; errors are one line; a ticket
// string sent never shows in a Ticket error.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "party/rest_answers.h"
#include "utils/json.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  std::string_view body(reinterpret_cast<const char*>(data) + 1, size - 1);
  if (data[0] % 2 == 0) {
    auto room = party::read_room(body);
    if (!room.ok() && room.error().what().find('\n') != std::string::npos) std::abort();
  } else {
    auto ticket = party::read_ticket(body);
    if (ticket.ok()) return 0;
    const std::string& e = ticket.error().what();
    if (e.find('\n') != std::string::npos) std::abort();
    // A ticket string that was sent is never quoted in the error.
    auto v = player::json::parse(body);
    const player::json::Value* t = v.ok() ? v->find("ticket") : nullptr;
    if (t && t->is_string() && e.find('"' + t->as_string() + '"') != std::string::npos) std::abort();
  }
  return 0;
}
