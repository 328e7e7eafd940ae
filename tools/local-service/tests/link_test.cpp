#include <gtest/gtest.h>

#include "link_routes.h"

namespace localsvc::server {
namespace {

TEST(LinkRoutes, LookupPathsGiveTheReferenceKey) {
  struct Case {
    const char* rest;
    std::optional<std::string> key;
  } cases[] = {
      {"41/title-seg", "41:title-seg"},
      {"7/a%20b", "7:a b"},
      {"41/", std::nullopt},        // no reference
      {"/x", std::nullopt},         // no id
      {"4a/x", std::nullopt},       // id not decimal
      {"41/a%2Fb", std::nullopt},   // a slash inside the reference
      {"41/bad%zz", std::nullopt},  // broken escape
      {"41", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(link_key(c.rest), c.key) << c.rest;
}

}  // namespace
}  // namespace localsvc::server
