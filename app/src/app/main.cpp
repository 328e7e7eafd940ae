#include <cstdio>

#include "app/startup.h"
#include "utils/memory.h"

int main(int argc, char** argv) {
  // Process-wide, while this is the only thread: how freed memory goes back.
  player::memory::settle_allocator();
  // Before anything else: no thread may start while the password is readable.
  startup::take_password_env();
  const startup::Outcome outcome = startup::run(argc, argv);
  if (outcome) return 0;
  std::fprintf(stderr, "%s\n", startup::failure_text(outcome.error()).c_str());
  return 1;
}
