// One local service for a test suite's cases: started before the first case,
// ended after the last, its fault table and request log emptied before each
// case so that no case sees another's.
//
//   class FaultTest : public localsvc::testing::ServiceSuite<FaultTest> {
//    protected:
//     static void SetUpTestSuite() { start_service({.addresses = {"127.0.0.1", "127.0.0.2"}}); }
//   };
//
// Each Suite has its own `svc`. A suite that overrides SetUp calls
// ServiceSuite::SetUp() first; one that overrides TearDownTestSuite calls
// stop_service().
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "tools/local-service/testing/local_service.h"

namespace localsvc::testing {

// Empties the fault table, the link shapes and the request log.
inline ::testing::AssertionResult reset(LocalService& svc) {
  if (auto s = svc.clear_faults(); !s.ok()) return ::testing::AssertionFailure() << s.error().full();
  if (auto s = svc.clear_links(); !s.ok()) return ::testing::AssertionFailure() << s.error().full();
  if (auto s = svc.clear_requests(); !s.ok()) return ::testing::AssertionFailure() << s.error().full();
  return ::testing::AssertionSuccess();
}

// The requests logged so far whose target starts with `prefix` (a failed
// read fails the case and gives none).
inline std::vector<LoggedRequest> logged(LocalService& svc, std::string_view prefix = {}) {
  auto r = svc.requests();
  EXPECT_TRUE(r.ok()) << r.error().full();
  std::vector<LoggedRequest> out;
  if (!r.ok()) return out;
  for (auto& q : *r) {
    if (q.target.starts_with(prefix)) out.push_back(std::move(q));
  }
  return out;
}

// The requests logged so far whose target is exactly `target`.
inline std::vector<LoggedRequest> logged_at(LocalService& svc, std::string_view target) {
  std::vector<LoggedRequest> out = logged(svc, target);
  std::erase_if(out, [&](const LoggedRequest& q) { return q.target != target; });
  return out;
}

// `o` over the generated catalogue ("--catalogue" before o's extra_args).
inline Options catalogue_service(Options o = {}) {
  o.extra_args.insert(o.extra_args.begin(), {"--catalogue", QM_TEST_CATALOGUE_FILE});
  return o;
}

template <class Suite>
class ServiceSuite : public ::testing::Test {
 protected:
  // Call from the suite's SetUpTestSuite.
  static void start_service(Options options = {}) {
    auto s = LocalService::start(std::move(options));
    ASSERT_TRUE(s.ok()) << s.error().full();
    svc = std::make_unique<LocalService>(std::move(s).value());
  }
  static void stop_service() { svc.reset(); }

  static void SetUpTestSuite() { start_service(); }
  static void TearDownTestSuite() { stop_service(); }
  void SetUp() override {
    ASSERT_TRUE(svc) << "the suite's service did not start";
    ASSERT_TRUE(reset(*svc));
  }

  static void set_fault(std::string_view prefix, const Fault& f) {
    auto s = svc->set_fault(prefix, f);
    ASSERT_TRUE(s.ok()) << s.error().full();
  }
  static std::vector<LoggedRequest> log(std::string_view prefix = {}) { return logged(*svc, prefix); }

  static inline std::unique_ptr<LocalService> svc;
};

}  // namespace localsvc::testing
