// Time limits as the library's waits use them and its messages name them.
#pragma once

#include <algorithm>
#include <chrono>
#include <climits>
#include <string>

namespace Velbrook {

// "2 s": a limit as people read it, in whole seconds rounded up, at least 1.
inline std::string SecondsText(std::chrono::milliseconds limit) {
  return std::to_string(std::max<long long>(1, (limit.count() + 999) / 1000)) + " s";
}

// The milliseconds poll(2) may wait for deadline; 0 once it has passed.
inline int PollWaitUntil(std::chrono::steady_clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
      deadline - std::chrono::steady_clock::now());
  return static_cast<int>(std::clamp<long long>(left.count(), 0, INT_MAX));
}

}  // namespace Velbrook
