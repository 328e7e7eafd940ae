/*
 * Logs the program's version and exits with 0, ignoring its arguments.
 */
#include <cstdio>

#include "build_config.h"
#include "utils/log.h"

int main(int, char**) {
  QM_INFO("quellmont_desktop", "quellmont-desktop {} — log file {}", build_config::kVersion, "(none)");
  return 0;
}
