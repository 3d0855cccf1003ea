#pragma once

#include <chrono>

#include <spdlog/spdlog.h>

namespace kavri {

// One step of a stop that may wait: logged when it begins and, with the time it took, when
// it ends, so that a slow stop shows in the log where its time went.
class StopStep {
 public:
  explicit StopStep(const char* what) : what_(what), start_(std::chrono::steady_clock::now()) {
    spdlog::info("Stop: {}", what_);
  }
  ~StopStep() {
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start_);
    spdlog::info("Stop: {}: done in {} ms", what_, took.count());
  }
  StopStep(const StopStep&) = delete;
  StopStep& operator=(const StopStep&) = delete;

 private:
  const char* what_;
  std::chrono::steady_clock::time_point start_;
};

}  // namespace kavri
