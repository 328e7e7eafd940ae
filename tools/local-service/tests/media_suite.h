// The service tests' suites: one service on two addresses over a MediaDir,
// for the suite's cases (ServiceSuite), the folder removed after the last.
#pragma once

#include <memory>

#include "media_dir.h"
#include "service_suite.h"

namespace localsvc::testing {

template <class Suite>
class MediaSuite : public ServiceSuite<Suite> {
 protected:
  static void SetUpTestSuite() {
    media_ = std::make_unique<MediaDir>();
    ServiceSuite<Suite>::start_service({.addresses = {"127.0.0.1", "127.0.0.2"}, .media_dir = media_->path()});
  }
  static void TearDownTestSuite() {
    ServiceSuite<Suite>::stop_service();
    media_.reset();
  }

  static inline std::unique_ptr<MediaDir> media_;
};

}  // namespace localsvc::testing
