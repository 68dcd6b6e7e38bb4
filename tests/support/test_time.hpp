#pragma once
// How long the tests wait for a state. Every wait polls for the state it needs up to a limit; on a slow
// or busy machine the limits stretch by one factor: BRENLOW_TEST_TIME_SCALE (a positive number, default
// 1), which the processes a test starts inherit (tests/support/atspi_driver.py scales its waits by it).
#include <chrono>
#include <cstdlib>
#include <thread>

namespace brenlow::test {

inline constexpr const char* test_time_scale_variable = "BRENLOW_TEST_TIME_SCALE";

inline double test_time_scale() {
  static const double scale = [] {
    const char* text = std::getenv(test_time_scale_variable);
    const double value = text != nullptr ? std::strtod(text, nullptr) : 1.0;
    return value > 0.0 ? value : 1.0;
  }();
  return scale;
}

// A wait's limit on this machine.
template <class Rep, class Period>
std::chrono::milliseconds scaled(std::chrono::duration<Rep, Period> limit) {
  return std::chrono::milliseconds(static_cast<long long>(
      static_cast<double>(std::chrono::duration_cast<std::chrono::milliseconds>(limit).count()) * test_time_scale()));
}

// Looks whether `done` holds every `step` until it does or `limit` (scaled) has passed; whether it held.
template <class Done>
bool eventually(Done done, std::chrono::milliseconds limit = std::chrono::seconds(10),
                std::chrono::milliseconds step = std::chrono::milliseconds(20)) {
  const auto deadline = std::chrono::steady_clock::now() + scaled(limit);
  for (;;) {
    if (done()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(step);
  }
}

}  // namespace brenlow::test
