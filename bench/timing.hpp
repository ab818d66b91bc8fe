#pragma once
// What the store benchmarks share: the "--runs N" option and the median and
// slowest time of a step run that many times.
#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <vector>

namespace gym::bench {

struct Timing {
  double median;
  double slowest;
};

inline Timing time(int runs, const std::function<void()>& fn) {
  std::vector<double> ms;
  for (int i = 0; i < runs; ++i) {
    const auto start = std::chrono::steady_clock::now();
    fn();
    ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
  }
  std::sort(ms.begin(), ms.end());
  return {ms[ms.size() / 2], ms.back()};
}

// The value of "--runs N" (at least 1), else `fallback`.
inline int runsOption(int argc, char** argv, int fallback) {
  int runs = fallback;
  for (int i = 1; i + 1 < argc; ++i)
    if (std::strcmp(argv[i], "--runs") == 0) runs = std::max(1, std::atoi(argv[i + 1]));
  return runs;
}

}  // namespace gym::bench
