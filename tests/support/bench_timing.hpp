#pragma once
// Timing for the hand-run benchmarks: milliseconds on the steady clock and the median of runs.

#include <algorithm>
#include <chrono>
#include <vector>

namespace brimlow::test {

// Milliseconds from `start` until now.
inline double since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
      .count();
}

// The middle value (the upper one of an even count); -1 when there is none.
inline double median(std::vector<double> values) {
  if (values.empty()) return -1;
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

}  // namespace brimlow::test
