// Message lookups: a binary search over a catalog of 2048 keys, and the English path that
// needs no catalog at all.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>
#include <vector>

#include "kvnls.h"
#include "nls/catalog.h"

namespace {

constexpr int kKeys = 2048;

void BM_CatalogFind(benchmark::State &state) {
  std::vector<std::string> keys;
  for (int i = 0; i < kKeys; ++i) {
    char key[48];
    std::snprintf(key, sizeof key, "Message number %05d with a common prefix", i);
    keys.emplace_back(key);
  }
  kvnls::Catalog catalog;
  for (const std::string &key : keys) {
    catalog.keys.push_back(key.c_str());
    catalog.translations.push_back(key.c_str());
  }
  std::size_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(catalog.find(keys[i].c_str()));
    i = (i + 7919) % keys.size();
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_CatalogFind);

void BM_GettextEnglish(benchmark::State &state) {
  QNLSinit();
  QNLSsetlang("en");
  QNLSdomain *domain = QNLSopenmsgdom("bench", "/dev/null/none");
  for (auto _ : state) benchmark::DoNotOptimize(QNLSgettext(domain, "Not enough memory"));
  state.SetItemsProcessed(state.iterations());
  QNLSclosemsgdom(domain);
  QNLSfinish();
}
BENCHMARK(BM_GettextEnglish);

}  // namespace

BENCHMARK_MAIN();
