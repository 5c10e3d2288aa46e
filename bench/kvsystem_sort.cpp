// std::sort of the 1e6 reals that kvsystem_sort.kav sorts (bench/kvsystem_compare.sh):
// prints the time of the sort alone, then the same check of the order.
// Usage: kvsystem_sort [N, default 1000000]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <vector>

int main(int argc, char **argv) {
  const long n = argc > 1 ? std::atol(argv[1]) : 1000000;
  std::vector<double> r(static_cast<size_t>(n));
  for (long k = 1; k <= n; ++k)
    r[static_cast<size_t>(k - 1)] = static_cast<double>(((k % 1000) * 7919 + (k / 1000) * 104729) % 1000003) / 7;
  const auto start = std::chrono::steady_clock::now();
  std::sort(r.begin(), r.end());
  const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
  std::printf("seconds %g\n", took.count());
  std::printf("%.10g %.10g %.10g\n", r[0], r[static_cast<size_t>(n / 2 - 1)], r[static_cast<size_t>(n - 1)]);
}
