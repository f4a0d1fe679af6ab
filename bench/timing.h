// Timing shared by the benchmarks that compare contenders in one run.
#pragma once

#include <algorithm>
#include <chrono>
#include <functional>
#include <vector>

namespace velmoor::bench {

// Best time in seconds of `rounds` runs of each contender, the contenders
// interleaved so that a change in the machine's speed hits them alike.
inline std::vector<double> best_seconds(const std::vector<std::function<void()>>& runs, int rounds) {
  using Clock = std::chrono::steady_clock;
  std::vector<double> best(runs.size(), 1e30);
  for (int r = 0; r < rounds; ++r) {
    for (size_t i = 0; i < runs.size(); ++i) {
      auto t0 = Clock::now();
      runs[i]();
      best[i] = std::min(best[i], std::chrono::duration<double>(Clock::now() - t0).count());
    }
  }
  return best;
}

}  // namespace velmoor::bench
