// local-service: the TLS stand-in for the service's hosts that tests and
// scripts/run talk to. See docs/local-service.md.
#include <cstdio>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "options.h"
#include "service.h"

#ifndef QM_DEFAULT_PKI_DIR
#define QM_DEFAULT_PKI_DIR "build-pki"
#endif

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  auto options = localsvc::server::parse_options(args, QM_DEFAULT_PKI_DIR);
  if (!options.ok()) {
    fmt::print(stderr, "local-service: {}\n{}", options.error().full(), localsvc::server::usage_text());
    return 2;
  }
  if (options->help) {
    std::fputs(localsvc::server::usage_text(), stdout);
    return 0;
  }
  return localsvc::server::run_service(*options);
}
