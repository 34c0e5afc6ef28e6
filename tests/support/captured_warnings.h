#pragma once
// The warnings logged while one lives, each as "target: message", in the order they came.

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "common/log.h"

namespace norvu_test {

class CapturedWarnings {
 public:
  CapturedWarnings() {
    norvu_lib::log::set_capture(
        [this](norvu_lib::log::Level level, std::string_view target, std::string_view msg) {
          if (level != norvu_lib::log::Level::Warn) return;
          std::lock_guard lock(mu_);
          lines_.push_back(std::string(target) + ": " + std::string(msg));
        });
  }
  ~CapturedWarnings() { norvu_lib::log::set_capture(nullptr); }
  CapturedWarnings(const CapturedWarnings&) = delete;
  CapturedWarnings& operator=(const CapturedWarnings&) = delete;

  std::vector<std::string> lines() {
    std::lock_guard lock(mu_);
    return lines_;
  }

  // Exactly one warning came, and it begins with `prefix` (the system's reason may follow).
  ::testing::AssertionResult just_one_starting_with(std::string_view prefix) {
    const auto got = lines();
    if (got.size() == 1 && got[0].starts_with(prefix)) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "wanted one warning starting with \"" << prefix
                                         << "\", got " << ::testing::PrintToString(got);
  }

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;
};

}  // namespace norvu_test
