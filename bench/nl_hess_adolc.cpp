// ADOL-C on the functions of bench/nl_hess_bench.cpp: the gradient and the Hessian-vector
// product of f = Σ x_i²·sin(x_{i+1}) at n = 10^6, and the sparse Hessian of the same terms
// weighted by multipliers (the Lagrangian of n-1 rows) at n = 10^5, each from a tape made
// once. Prints "name milliseconds" per line for bench/nl_hess_compare.sh.
#include <adolc/adolc.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <vector>

namespace {

// Milliseconds per call of fn, the best of a few repetitions.
template <class F>
double best(F fn, int repeats = 5) {
  double ms = 1e300;
  for (int r = 0; r < repeats; ++r) {
    const auto start = std::chrono::steady_clock::now();
    fn();
    const std::chrono::duration<double, std::milli> spent = std::chrono::steady_clock::now() - start;
    if (spent.count() < ms) ms = spent.count();
  }
  return ms;
}

void point(std::vector<double> &x, std::vector<double> &d) {
  for (size_t i = 0; i < x.size(); ++i) {
    x[i] = 0.5 + 0.001 * static_cast<double>(i % 1000);
    d[i] = 1.0 - 0.0005 * static_cast<double>(i % 1000);
  }
}

// The tape of Σ w_i x_i²·sin(x_{i+1}) (w = 1 without multipliers).
void tape(short tag, const std::vector<double> &x, const std::vector<double> *w) {
  const size_t n = x.size();
  trace_on(tag);
  std::vector<adouble> ax(n);
  for (size_t i = 0; i < n; ++i) ax[i] <<= x[i];
  adouble f = 0.0;
  for (size_t i = 0; i + 1 < n; ++i) f += (w ? (*w)[i] : 1.0) * ax[i] * ax[i] * sin(ax[i + 1]);
  double y = 0.0;
  f >>= y;
  trace_off();
}

}  // namespace

int main() {
  const int big = 1000000, small = 100000;
  {
    std::vector<double> x(big), d(big), g(big), out(big);
    point(x, d);
    tape(1, x, nullptr);
    std::printf("adolc_gradient %.3f\n", best([&] { gradient(1, big, x.data(), g.data()); }));
    std::printf("adolc_hessvec %.3f\n", best([&] { hess_vec(1, big, x.data(), d.data(), out.data()); }));
  }
  {
    std::vector<double> x(small), d(small), lambda(small, 1.0);
    point(x, d);
    tape(2, x, &lambda);
    // Debian's ADOL-C comes without ColPack, so sparse_hess is not available: the
    // tridiagonal Hessian is compressed by hand into 3 columns (column j in group j mod 3)
    // and recovered from the products with that seed, as sparse_hess would do.
    double **seed = myalloc2(small, 3), **h = myalloc2(small, 3);
    for (int i = 0; i < small; ++i)
      for (int k = 0; k < 3; ++k) seed[i][k] = i % 3 == k ? 1.0 : 0.0;
    std::vector<double> values(2 * static_cast<size_t>(small));
    std::printf("adolc_sparsehess %.3f\n", best([&] {
                  hess_mat(2, small, 3, x.data(), seed, h);
                  for (int i = 0; i < small; ++i) {
                    values[2 * static_cast<size_t>(i)] = h[i][i % 3];
                    if (i + 1 < small) values[2 * static_cast<size_t>(i) + 1] = h[i][(i + 1) % 3];
                  }
                }));
    myfree2(seed);
    myfree2(h);
  }
  return 0;
}
