// Interning speed: lexicons against std::unordered_set<std::string>, for new
// texts, texts already present, and lookups of frozen texts from many threads.
#include <benchmark/benchmark.h>

#include <string>
#include <unordered_set>
#include <vector>

#include "kvda_rt.h"

namespace {

// Builds n distinct names from multiples of 7919: identifier_0, identifier_7919, identifier_15838
// and so on. The result depends on n alone, so separate calls give equal texts, which the lookup
// benchmarks rely on. The product is an int: at 100000 names the last is 99999 * 7919 = 791892081,
// but from i = 271182 on it would overflow.
std::vector<std::string> make_names(int n) {
  std::vector<std::string> names;
  names.reserve(n);
  for (int i = 0; i < n; ++i) names.push_back("identifier_" + std::to_string(i * 7919));
  return names;
}

void BM_LexiconInternNew(benchmark::State &state) {
  const auto names = make_names(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    // Creation and deletion both sit inside the timed loop, so each pass starts with an empty
    // lexicon and its cost includes setup and release.
    kvlexicon *lex = kvnewlexicon(0, nullptr);
    for (const auto &s : names) benchmark::DoNotOptimize(kvregstringl(lex, s.data(), s.size()));
    kvdellexicon(lex);
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_LexiconInternNew)->Arg(1000)->Arg(100000);

void BM_UnorderedSetInternNew(benchmark::State &state) {
  const auto names = make_names(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    // Declared inside the loop so that every pass inserts into an empty set; its destruction is
    // timed too, as the lexicon's deletion is above.
    std::unordered_set<std::string> set;
    for (const auto &s : names) benchmark::DoNotOptimize(set.insert(s).first->data());
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_UnorderedSetInternNew)->Arg(1000)->Arg(100000);

void BM_LexiconInternExisting(benchmark::State &state) {
  const auto names = make_names(10000);
  kvlexicon *lex = kvnewlexicon(0, nullptr);
  for (const auto &s : names) kvregstringl(lex, s.data(), s.size());
  if (state.range(0) != 0) kvlexsetpres(lex);  // frozen: found without the lock
  for (auto _ : state)
    for (const auto &s : names) benchmark::DoNotOptimize(kvregstringl(lex, s.data(), s.size()));
  state.SetItemsProcessed(state.iterations() * names.size());
  kvdellexicon(lex);
}
BENCHMARK(BM_LexiconInternExisting)->ArgName("frozen")->Arg(0)->Arg(1);

void BM_UnorderedSetFindExisting(benchmark::State &state) {
  const auto names = make_names(10000);
  std::unordered_set<std::string> set(names.begin(), names.end());
  for (auto _ : state)
    for (const auto &s : names) benchmark::DoNotOptimize(set.find(s));
  state.SetItemsProcessed(state.iterations() * names.size());
}
BENCHMARK(BM_UnorderedSetFindExisting);

// Many models looking up common names at once: frozen parent, one child each.
kvlexicon *shared_parent() {
  // A function-local static is initialised once even when several threads arrive together, so all
  // of them get the same filled and frozen lexicon. It is kept until the process ends, because
  // later runs use it again.
  static kvlexicon *parent = [] {
    kvlexicon *lex = kvnewlexicon(0, nullptr);
    for (const auto &s : make_names(10000)) kvregstringl(lex, s.data(), s.size());
    kvlexsetpres(lex);
    return lex;
  }();
  return parent;
}

void BM_FrozenLookupThreads(benchmark::State &state) {
  const auto names = make_names(10000);
  // Each thread owns its child and deletes it after the loop; only the parent is shared.
  kvlexicon *child = kvnewlexicon(0, shared_parent());
  for (auto _ : state)
    for (const auto &s : names) benchmark::DoNotOptimize(kvregstringl(child, s.data(), s.size()));
  state.SetItemsProcessed(state.iterations() * names.size());
  kvdellexicon(child);
}
BENCHMARK(BM_FrozenLookupThreads)->Threads(1)->Threads(8);

void BM_SharedLexiconInternThreads(benchmark::State &state) {
  // Static so that the other threads see the pointer set by thread 0. The benchmark library holds
  // all threads at the start and at the end of the loop, so none uses it before it is set or after
  // it is deleted.
  static kvlexicon *lex = nullptr;
  if (state.thread_index() == 0) lex = kvnewlexicon(0, nullptr);
  const auto names = make_names(2000);
  for (auto _ : state)
    for (const auto &s : names) benchmark::DoNotOptimize(kvregstringl(lex, s.data(), s.size()));
  state.SetItemsProcessed(state.iterations() * names.size());
  if (state.thread_index() == 0) kvdellexicon(lex);
}
BENCHMARK(BM_SharedLexiconInternThreads)->Threads(1)->Threads(8);

}  // namespace

BENCHMARK_MAIN();
