#include <cstdio>

#include "app/startup.h"

int main(int argc, char** argv) {
  const startup::Outcome outcome = startup::run(argc, argv);
  if (outcome) return 0;
  std::fprintf(stderr, "%s\n", startup::failure_text(outcome.error()).c_str());
  return 1;
}
